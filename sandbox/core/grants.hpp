#pragma once
// ACL grants for the run's AppContainer SID: opening objects by identity, keeping grants out of
// the sandbox's own state, vetting recursive grants, planning with the merge into the lease
// journal, adding the entries, and revoking them with an identity re-check.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error_code.hpp"
#include "core/journal.hpp"
#include "core/lease.hpp"
#include "core/policy.hpp"
#include "platform/platform.hpp"

namespace kavor::sandbox {

// Access masks of the six kinds of grant.
inline constexpr std::uint32_t kCwdGrantMask = 0x1000A0;
inline constexpr std::uint32_t kScratchGrantMask = 0x1301DF;
inline constexpr std::uint32_t kCodeGrantMask = 0x1200A9;
inline constexpr std::uint32_t kCodeParentGrantMask = 0x1000A1;
inline constexpr std::uint32_t kReadGrantMask = 0x120089;
inline constexpr std::uint32_t kWriteGrantMask = 0x1301D6;

// READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES.
inline constexpr std::uint32_t kObjectHandleAccess = 0x60080;
inline constexpr std::uint32_t kObjectOpenFlags =
    kFileFlagBackupSemantics | kFileFlagOpenReparsePoint;
inline constexpr std::uint32_t kShareAll = kFileShareRead | kFileShareWrite | kFileShareDelete;
// The removal below a directory: a child is first opened for DELETE and its attributes only
// (rights its directory can give), a directory then reopened for its listing.
inline constexpr std::uint32_t kTreeChildAccess = kDelete | kFileReadAttributes;
inline constexpr std::uint32_t kTreeDirectoryAccess =
    kTreeChildAccess | kFileListDirectory | kSynchronize;
// Deletion by handle: the name goes at once, also for a read-only file.
inline constexpr std::uint32_t kDeleteDisposition = kFileDispositionDelete |
                                                    kFileDispositionPosixSemantics |
                                                    kFileDispositionIgnoreReadonlyAttribute;
inline constexpr std::size_t kGrantScopeMaxObjects = 100'000;
inline constexpr std::size_t kFinalPathBufferUnits = 32'768;

struct ObjectHandle {
  Handle handle = kNullHandle;
  Identity identity;
  bool is_directory = false;
  // The object's final path ("\\?\C:\..."), as read from the handle.
  std::string final_path;
};

std::string path_compare_key(std::string_view path);
// Whether two paths name the same object by the platform's ordinal comparison ignoring case
// (what the file system applies to names), after a leading "\\?\" on either.
bool same_path(Platform& platform, std::string_view first, std::string_view second);
// The entries of a listing ("<directory>\\*"), without "." and ".."; nullopt when it fails.
std::optional<std::vector<FindData>> list_directory(Platform& platform,
                                                    std::u16string_view pattern_nul);

// The entries of a directory opened for listing, without "." and ".."; nullopt when it fails.
std::optional<std::vector<FindData>> list_directory_handle(Platform& platform, Handle directory);
// Deletes the object behind a handle opened with DELETE.
WinStatus delete_by_handle(Platform& platform, Handle object);

// True for a name Windows takes for a device, also in the forms the drive-path rule lets
// through: superscript digits (COM¹), CONIN$ and CONOUT$, spaces before the extension (NUL .txt).
bool is_device_name(std::string_view component);

SandboxExpected<ObjectHandle> open_file_identity(Platform& platform, std::string_view path,
                                                 bool no_delete_sharing);
SandboxStatus check_grant_scope(Platform& platform, std::string_view path);
SandboxStatus add_grant(Platform& platform, SandboxLease& lease, std::string_view path,
                        std::uint32_t mask, bool recursive);
SandboxStatus apply_policy_grants(Platform& platform, SandboxLease& lease, const Policy& policy);
SandboxStatus grant_ace(Platform& platform, const AclGrant& grant,
                        std::span<const std::uint8_t> sid, std::uint32_t mask, bool recursive);
// Written with SetKernelObjectSecurity: the one object changes, nothing below it.
SandboxStatus revoke_aces(Platform& platform, Handle object, std::span<const std::uint8_t> sid);
// What happens to the entry of the run's scratch directory, below which nothing is walked (it is
// removed whole): revoked, or kept while processes of the run may still use scratch, for the
// recovery that ends them.
enum class ScratchEntry { Revoke, KeepForRecovery };
// Revokes each entry, and below each recursive directory entry but `scratch` everything the walk
// reaches, however much it is.
SandboxStatus revoke_journal_entries(Platform& platform, std::span<const Entry> entries,
                                     std::span<const std::uint8_t> sid, std::string_view scratch,
                                     ScratchEntry scratch_entry = ScratchEntry::Revoke);

}  // namespace kavor::sandbox
