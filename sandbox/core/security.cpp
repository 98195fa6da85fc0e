// AppContainer profiles, token information, and the private DACL of the sandbox's state directory.

#include "core/security.hpp"

#include <algorithm>
#include <array>

#include "core/acl.hpp"
#include "core/byte_order.hpp"
#include "core/security_descriptor.hpp"
#include "core/sid.hpp"
#include "core/wide_text.hpp"

namespace kavor::sandbox {

namespace {

// Sixteen random bytes give 32 hex digits; with the six-character prefix that makes the 38
// characters that kProfileNameLength and is_profile_name require.
constexpr std::size_t kProfileRandomBytes = 16;

// Only the top bit is tested, so any value with bit 31 set counts as a failure, while zero or
// positive results such as 1 do not.
bool is_failure_hresult(std::uint32_t result) {
  return (result & 0x80000000U) != 0;
}

// The current process token's user SID.
// One information class of the current process's token.
SandboxExpected<TokenInformation> own_token_information(Platform& platform,
                                                        std::uint32_t information_class) {
  // The token is opened only for query, and is closed whether or not the query that follows
  // succeeds.
  const auto token = platform.open_process_token(platform.get_current_process(), kTokenQuery);
  if (!token) return fail(SandboxErrorCode::TokenOpenFailed);
  auto information = query_token_information(platform, *token, information_class);
  (void)platform.close_handle(*token);
  return information;
}

// A token that cannot be opened or queried keeps its own error; only a TOKEN_USER buffer whose
// pointer does not lead to a SID becomes UserSidFailed.
SandboxExpected<Bytes> current_user_sid(Platform& platform) {
  auto information = own_token_information(platform, kTokenUser);
  if (!information) return fail(information.error());
  auto sid = token_user_sid(*information);
  if (!sid) return fail(SandboxErrorCode::UserSidFailed);
  return std::move(*sid);
}

}  // namespace

// The high nibble comes first, so the byte 0x3c becomes "3c"; an empty span gives an empty string.
std::string lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (const auto byte : bytes) {
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 0xF]);
  }
  return text;
}

SandboxExpected<std::string> random_hex_name(Platform& platform) {
  std::array<std::uint8_t, kProfileRandomBytes> random{};
  if (!platform.bcrypt_gen_random(random, kBcryptUseSystemPreferredRng)) {
    return fail(SandboxErrorCode::RandomFailed);
  }
  return lower_hex(random);
}

// The result has the prefix and 32 lower-case digits, so it always passes is_profile_name.
SandboxExpected<std::string> new_profile_name(Platform& platform) {
  auto random = random_hex_name(platform);
  if (!random) return random;
  return std::string(kProfileNamePrefix) + *random;
}

// Upper-case digits are refused, so a name must match byte for byte what new_profile_name makes
// before any profile call is made with it.
bool is_profile_name(std::string_view text) {
  if (text.size() != kProfileNameLength || !text.starts_with(kProfileNamePrefix)) return false;
  for (const char c : text.substr(kProfileNamePrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The validated name is passed as all three string arguments of the profile creation.
SandboxExpected<Bytes> create_profile(Platform& platform, std::string_view name) {
  if (!is_profile_name(name)) return fail(SandboxErrorCode::StateInvalid);
  const auto wide = to_wide_nul(name);
  auto sid = platform.create_app_container_profile(wide, wide, wide);
  if (!sid) return fail(SandboxErrorCode::ProfileCreateFailed);
  return std::move(*sid);
}

SandboxExpected<Bytes> derive_profile_sid(Platform& platform, std::string_view name) {
  if (!is_profile_name(name)) return fail(SandboxErrorCode::StateInvalid);
  auto sid = platform.derive_app_container_sid_from_app_container_name(to_wide_nul(name));
  if (!sid) return fail(SandboxErrorCode::ProfileSidFailed);
  return std::move(*sid);
}

SandboxStatus delete_profile(Platform& platform, std::string_view name) {
  if (!is_profile_name(name)) return fail(SandboxErrorCode::StateInvalid);
  const auto deleted = platform.delete_app_container_profile(to_wide_nul(name));
  // Success also covers a result without the failure bit and a profile that is already gone, so
  // cleanup and recovery can delete the same profile more than once.
  if (!deleted && is_failure_hresult(deleted.error()) && deleted.error() != kHresultFileNotFound) {
    return fail(SandboxErrorCode::ProfileCleanupFailed);
  }
  return {};
}

// The first call, with an empty buffer, is made only to learn the size; its own result is ignored
// and the size is then bounded.
SandboxExpected<TokenInformation> query_token_information(Platform& platform, Handle token,
                                                          std::uint32_t information_class) {
  std::uint32_t size = 0;
  (void)platform.get_token_information(token, information_class, {}, size);
  // A reported size below 4 or above 0x10000 bytes is refused before anything is allocated.
  if (size < kTokenInformationMinSize || size > kTokenInformationMaxSize) {
    return fail(SandboxErrorCode::TokenInvalid);
  }
  TokenInformation information;
  // The buffer is rounded up to whole 8-byte words so the pointers inside it are aligned, e.g. a
  // size of 44 gives 6 words (48 bytes), while `size` keeps 44 for bytes().
  information.words.assign((size + 7) / 8, 0);
  information.size = size;
  std::uint32_t written = 0;
  const std::span<std::uint8_t> buffer(reinterpret_cast<std::uint8_t*>(information.words.data()),
                                       size);
  if (!platform.get_token_information(token, information_class, buffer, written)) {
    return fail(SandboxErrorCode::TokenQueryFailed);
  }
  return information;
}

// The buffer holds absolute 64-bit pointers into itself, so each pointer is turned back into an
// offset from words.data(); the check only holds while the bytes stay where the query wrote them.
std::optional<Bytes> token_sid_at(const TokenInformation& information, std::size_t offset) {
  const auto bytes = information.bytes();
  // The size test comes first so that `bytes.size() - 8` cannot wrap around.
  if (bytes.size() < 8 || offset > bytes.size() - 8) return std::nullopt;
  const std::uint64_t pointer = load_le64(bytes.data() + offset);
  const auto base = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(bytes.data()));
  // A null pointer fails as lying below the base; e.g. base 0x1000 and pointer 0x1010 give the SID
  // at offset 16.
  if (pointer < base || pointer - base >= bytes.size()) return std::nullopt;
  const auto rest = bytes.subspan(static_cast<std::size_t>(pointer - base));
  // sid_length makes sure the whole SID, not only its header, lies inside the buffer.
  const auto length = sid_length(rest);
  if (!length) return std::nullopt;
  return Bytes(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(*length));
}

std::optional<Bytes> token_user_sid(const TokenInformation& information) {
  return token_sid_at(information, 0);
}

// The integrity-level buffer also begins with a pointer to its SID, so offset 0 is read as for the
// user.
SandboxExpected<Bytes> current_integrity_label(Platform& platform) {
  const auto information = own_token_information(platform, kTokenIntegrityLevel);
  if (!information) return fail(information.error());
  auto sid = token_sid_at(*information, 0);
  if (!sid || !is_valid_sid(*sid)) return fail(SandboxErrorCode::TokenInvalid);
  return std::move(*sid);
}

// Example: a high label S-1-16-12288 (0x3000) gives medium S-1-16-8192, while a low label 0x1000
// is returned unchanged.
std::optional<Bytes> lock_integrity_label(std::span<const std::uint8_t> own) {
  const auto label = [](std::uint32_t level) {
    return make_sid(kSecurityMandatoryLabelAuthority, std::array<std::uint32_t, 1>{level});
  };
  // The count is checked before sub-authority 0 is read, so that read stays inside the SID.
  if (!is_valid_sid(own) || sid_sub_authority_count(own) != 1) return std::nullopt;
  const std::uint32_t level = sid_sub_authority(own, 0);
  // Rebuilding the label from its level and comparing refuses any SID whose authority is not 16.
  if (!equal_sid(own, label(level))) return std::nullopt;  // another authority
  return label(std::min(level, kSecurityMandatoryMediumRid));
}

// One allow entry of GENERIC_ALL for the user, inherited by objects and containers.
Bytes lock_namespace_dacl(std::span<const std::uint8_t> user_sid) {
  const Bytes aces[] = {make_ace(kAccessAllowedAceType, kObjectInheritAce | kContainerInheritAce,
                                 kGenericAll, user_sid)};
  return make_acl(aces);
}

SandboxExpected<std::string> current_user_sid_string(Platform& platform) {
  const auto sid = current_user_sid(platform);
  if (!sid) return fail(sid.error());
  return sid_to_string(*sid);
}

Bytes state_directory_dacl(std::span<const std::uint8_t> user_sid) {
  const std::uint8_t inherit = kObjectInheritAce | kContainerInheritAce;
  const Bytes aces[] = {
      make_ace(kAccessAllowedAceType, inherit, kFileAllAccess, user_sid),
      make_ace(kAccessAllowedAceType, inherit, kFileAllAccess, local_system_sid())};
  // The user entry comes before LocalSystem, each with full file access and inheritance.
  return make_acl(aces);
}

// The user SID goes through its string form and back, so the DACL is built from bytes that
// make_sid produced; a string that does not parse fails with StateAclFailed.
SandboxExpected<Bytes> state_directory_descriptor(Platform& platform) {
  const auto user = current_user_sid_string(platform);
  if (!user) return fail(user.error());
  const auto sid = sid_from_string(*user);
  if (!sid) return fail(SandboxErrorCode::StateAclFailed);
  const Bytes dacl = state_directory_dacl(*sid);
  // With no owner or group, the DACL sits at offset 20 and the protected bit stops entries from
  // being inherited.
  return make_security_descriptor(std::span<const std::uint8_t>(dacl), kSeDaclProtected);
}

SandboxStatus verify_state_directory_acl(Platform& platform, std::string_view path,
                                         StateInheritance inheritance) {
  const auto user = current_user_sid(platform);
  if (!user) {
    // A SID that cannot be read from the token is an invalid token here.
    return fail(user.error() == SandboxErrorCode::UserSidFailed ? SandboxErrorCode::TokenInvalid
                                                                : user.error());
  }
  // Only the DACL is requested, so the descriptor carries no owner or group.
  const auto descriptor =
      platform.get_named_security_info(to_wide_nul(path), kSeFileObject, kDaclSecurityInformation);
  if (!descriptor) return fail(SandboxErrorCode::StateAclInvalid);
  const auto view = parse_security_descriptor(*descriptor);
  if (!view || !view->dacl) return fail(SandboxErrorCode::StateAclInvalid);
  // With Allowed, inherited entries pass as long as they are allow entries of the user or
  // LocalSystem.
  if (inheritance == StateInheritance::Refused && (view->control & kSeDaclProtected) == 0) {
    return fail(SandboxErrorCode::StateAclInvalid);
  }
  const auto entries = AclEntries::of(*view->dacl);
  if (!entries) return fail(SandboxErrorCode::StateAclInvalid);
  // A DACL with no entries passes this loop; any deny, audit or other entry type fails.
  for (const auto ace : *entries) {
    if (ace_type(ace) != kAccessAllowedAceType) return fail(SandboxErrorCode::StateAclInvalid);
    const auto sid = ace_sid(ace);
    if (!sid || !(equal_sid(*sid, *user) || is_local_system_sid(*sid))) {
      return fail(SandboxErrorCode::StateAclInvalid);
    }
  }
  return {};
}

bool find_enabled_capability(std::span<const SidAndAttributes> entries,
                             std::span<const std::uint8_t> sid) {
  for (const auto& entry : entries) {
    // The attributes must equal the enabled flag exactly, so an entry with any further flag set
    // does not match.
    if (equal_sid(entry.sid, sid) && entry.attributes == kSeGroupEnabled) return true;
  }
  return false;
}

}  // namespace kavor::sandbox
