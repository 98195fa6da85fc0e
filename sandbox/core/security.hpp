#pragma once
// The sandbox's layer over the Windows security, AppContainer profile and random-number
// services: profile names, profiles, token information, the user's SID string and the
// protected DACL of the state directories.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error_code.hpp"
#include "platform/platform.hpp"

namespace kavor::sandbox {

inline constexpr std::string_view kProfileNamePrefix = "kavor-";
inline constexpr std::size_t kProfileNameLength = 38;
inline constexpr std::uint32_t kTokenInformationMinSize = 4;
inline constexpr std::uint32_t kTokenInformationMaxSize = 0x10000;
inline constexpr std::uint32_t kFileAllAccess = 0x1F01FF;
inline constexpr std::uint32_t kSeGroupEnabled = 0x4;
inline constexpr std::uint32_t kGenericAll = 0x10000000;
inline constexpr std::uint64_t kSecurityMandatoryLabelAuthority = 16;
inline constexpr std::uint32_t kSecurityMandatoryMediumRid = 0x2000;

// What GetTokenInformation returned: 8-byte units, `size` of the bytes reported by Windows.
struct TokenInformation {
  std::vector<std::uint64_t> words;
  std::size_t size = 0;

  std::span<const std::uint8_t> bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(words.data()), size};
  }
};

struct SidAndAttributes {
  Bytes sid;
  std::uint32_t attributes = 0;
};

// Two lower-case hexadecimal digits a byte.
std::string lower_hex(std::span<const std::uint8_t> bytes);
// 32 lower-case hexadecimal digits of 16 bytes from the system's preferred random source.
SandboxExpected<std::string> random_hex_name(Platform& platform);
SandboxExpected<std::string> new_profile_name(Platform& platform);
bool is_profile_name(std::string_view text);
SandboxExpected<Bytes> create_profile(Platform& platform, std::string_view name);
SandboxExpected<Bytes> derive_profile_sid(Platform& platform, std::string_view name);
SandboxStatus delete_profile(Platform& platform, std::string_view name);

SandboxExpected<TokenInformation> query_token_information(Platform& platform, Handle token,
                                                          std::uint32_t information_class);
// The SID that the pointer at `offset` of a token information buffer points to; nullopt when
// the pointer is null or the pointer or the SID lies outside the buffer.
std::optional<Bytes> token_sid_at(const TokenInformation& information, std::size_t offset);
// The SID a TOKEN_USER buffer points to.
std::optional<Bytes> token_user_sid(const TokenInformation& information);

SandboxExpected<std::string> current_user_sid_string(Platform& platform);
// The integrity-level SID of the current process's token (S-1-16-...).
SandboxExpected<Bytes> current_integrity_label(Platform& platform);
// The integrity label of the per-user lock's boundary for a caller whose own label is `own`:
// the lower of its own and medium, so that every run of the user at medium or above (an
// elevated one too) meets the same namespace, and no process of the user below medium can
// create it. nullopt when `own` is not a mandatory label (S-1-16-<level>).
std::optional<Bytes> lock_integrity_label(std::span<const std::uint8_t> own);
// The DACL of the per-user lock's namespace: the user, inherited by the objects made in it, so
// that a normal and an elevated run can each open what the other created.
Bytes lock_namespace_dacl(std::span<const std::uint8_t> user_sid);

// The protected DACL of the state directories: full access, inherited by files and
// directories, for the user and for LocalSystem ("D:P(A;OICI;FA;;;<user>)(A;OICI;FA;;;SY)").
Bytes state_directory_dacl(std::span<const std::uint8_t> user_sid);
// The self-relative descriptor a state directory is made with: that DACL, protected.
SandboxExpected<Bytes> state_directory_descriptor(Platform& platform);
// Whether a state directory may inherit entries from above, where its own are the right ones.
enum class StateInheritance { Allowed, Refused };
// Fails with HandlerSandboxStateAclInvalid unless the DACL of `path` can be read and holds only
// allow entries of the user and LocalSystem, and, with StateInheritance::Refused, is protected.
SandboxStatus verify_state_directory_acl(Platform& platform, std::string_view path,
                                         StateInheritance inheritance = StateInheritance::Allowed);

bool find_enabled_capability(std::span<const SidAndAttributes> entries,
                             std::span<const std::uint8_t> sid);

}  // namespace kavor::sandbox
