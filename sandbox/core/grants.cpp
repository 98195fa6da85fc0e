// ACL grants for the run's AppContainer SID: vetting, journaling, adding and revoking them.

#include "core/grants.hpp"

#include <algorithm>
#include <numeric>
#include <optional>
#include <vector>

#include "core/acl.hpp"
#include "core/security_descriptor.hpp"
#include "core/sid.hpp"
#include "core/state.hpp"
#include "core/wide_text.hpp"
#include "core/win_path.hpp"

namespace kavor::sandbox {

namespace {

constexpr std::uint32_t kShareReadWrite = kFileShareRead | kFileShareWrite;
constexpr std::uint32_t kMaxFinalPathLength = 32'767;

// Simple lower-case mapping of one code point (ASCII, Latin-1, Latin Extended-A, Greek,
// Cyrillic).
char32_t to_lower(char32_t c) {
  if ((c >= U'A' && c <= U'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;
  if (c >= 0x100 && c <= 0x137 && c % 2 == 0) return c + 1;
  if (c >= 0x139 && c <= 0x148 && c % 2 == 1) return c + 1;
  if (c >= 0x14A && c <= 0x177 && c % 2 == 0) return c + 1;
  if (c == 0x178) return 0xFF;
  if (c >= 0x179 && c <= 0x17E && c % 2 == 1) return c + 1;
  if ((c >= 0x391 && c <= 0x3AB && c != 0x3A2) || (c >= 0x410 && c <= 0x42F)) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}

std::string lower_case(std::string_view text) {
  std::u16string wide = to_wide(text);
  std::u16string lowered;
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const char16_t unit = wide[i];
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      lowered.push_back(unit);
      continue;
    }
    lowered.push_back(static_cast<char16_t>(to_lower(unit)));
  }
  return from_wide(lowered);
}

// The final path of an open handle; nullopt when the call fails or the path is too long.
std::optional<std::string> final_path_of(Platform& platform, Handle handle) {
  std::u16string buffer(kFinalPathBufferUnits, u'\0');
  const auto length = platform.get_final_path_name_by_handle(handle, buffer, 0);
  if (!length || *length < 1 || *length > kMaxFinalPathLength) return std::nullopt;
  buffer.resize(*length);
  return from_wide(buffer);
}

// Opens a path following links and reads its final path.
std::optional<std::string> canonical_path(Platform& platform, std::string_view path) {
  const auto handle = platform.create_file(to_wide_nul(path), kFileReadAttributes, kShareAll,
                                           kOpenExisting, kFileFlagBackupSemantics);
  if (!handle) return std::nullopt;
  auto final_path = final_path_of(platform, *handle);
  (void)platform.close_handle(*handle);
  return final_path;
}

// The path of the object a drive path names as written: its drive resolved (a substituted or
// mapped drive names its target), every further component taken as it is.
std::optional<std::string> written_path(Platform& platform, std::string_view path) {
  auto root = canonical_path(platform, path.substr(0, 3));
  if (!root) return std::nullopt;
  if (root->ends_with('\\')) root->pop_back();
  return *root + "\\" + std::string(path.substr(3));
}

std::string_view without_long_prefix(std::string_view path) {
  if (path.size() >= 4 && path.starts_with("\\\\?\\")) path.remove_prefix(4);
  return path;
}

Identity identity_of(const FileInformation& info) {
  return {info.volume_serial, info.index_high, info.index_low,
          static_cast<std::uint32_t>(info.creation_time >> 32),
          static_cast<std::uint32_t>(info.creation_time)};
}

std::vector<std::string> component_keys(std::string_view path) {
  std::vector<std::string> keys;
  for (const auto component : path_components(path)) keys.push_back(path_compare_key(component));
  return keys;
}

// Whether the object's final path lies in the state root and is not this run's scratch
// directory, compared component by component.
bool inside_state(const std::vector<std::string>& object, const std::vector<std::string>& root,
                  const std::optional<std::vector<std::string>>& scratch) {
  if (object.size() < root.size() || !std::equal(root.begin(), root.end(), object.begin())) {
    return false;
  }
  return !(scratch && object == *scratch);
}

// A recursive grant on a directory reaches what is below through inheritance, so its DACL is
// written with the call that re-applies it there; every other DACL is written on the one object,
// so nothing below changes.
WinStatus write_dacl(Platform& platform, Handle object, std::span<const std::uint8_t> dacl,
                     bool propagating) {
  if (propagating) {
    return platform.set_security_info(object, kSeFileObject, kDaclSecurityInformation, dacl);
  }
  return platform.set_kernel_object_security(object, kDaclSecurityInformation, dacl);
}

struct Dacl {
  Bytes descriptor;
  AclEntries entries;
};

SandboxExpected<Dacl> read_dacl(Platform& platform, Handle object) {
  Dacl dacl;
  auto descriptor = platform.get_security_info(object, kSeFileObject, kDaclSecurityInformation);
  if (!descriptor) return fail(SandboxErrorCode::AclReadFailed);
  dacl.descriptor = std::move(*descriptor);
  const auto view = parse_security_descriptor(dacl.descriptor);
  if (!view) return fail(SandboxErrorCode::AclReadFailed);
  if (!view->dacl) return fail(SandboxErrorCode::UnrestrictedDacl);
  const auto entries = AclEntries::of(*view->dacl);
  if (!entries) return fail(SandboxErrorCode::AclReadFailed);
  dacl.entries = *entries;
  return dacl;
}

// The DACL without the SID's entries; nullopt when it holds none.
SandboxExpected<std::optional<Bytes>> acl_without(Platform& platform, Handle object,
                                                  std::span<const std::uint8_t> sid) {
  const auto dacl = read_dacl(platform, object);
  if (!dacl) return fail(dacl.error());
  auto builder = AclBuilder::initialize(dacl->entries.info().bytes_in_use, kAclRevisionDs);
  if (!builder) return fail(SandboxErrorCode::AclCleanupFailed);
  bool removed = false;
  for (const auto ace : dacl->entries) {
    const auto ace_owner = ace_sid(ace);
    if (ace_owner && equal_sid(*ace_owner, sid)) {
      removed = true;
      continue;
    }
    if (!builder->add_ace(ace)) return fail(SandboxErrorCode::AclCleanupFailed);
  }
  if (!removed) return std::optional<Bytes>{};
  const auto bytes = builder->bytes();
  return std::optional<Bytes>{Bytes(bytes.begin(), bytes.end())};
}

constexpr std::uint32_t kWalkReadAccess = kReadControl | kFileReadAttributes;
constexpr std::uint32_t kWalkListAccess = kWalkReadAccess | kFileListDirectory | kSynchronize;

// The revocation below a journaled directory, by handle: whatever the handler made there,
// without the path rules. A child is opened for READ_CONTROL only and reopened for WRITE_DAC
// when it holds an entry of the SID; a child that refuses the sandbox's user is skipped (once
// the profile is gone an entry left there grants nothing). No size limit: the handler may put
// any number of objects below a write entry, and a revocation that gave up would stop every
// later run of the user. `directory` is a listing handle.
SandboxStatus revoke_below(Platform& platform, Handle directory,
                           std::span<const std::uint8_t> sid) {
  struct Level {
    Handle directory;
    std::vector<FindData> entries;
    std::size_t next = 0;
  };
  std::vector<Level> stack;
  const auto descend = [&](Handle listed) -> SandboxStatus {
    auto entries = list_directory_handle(platform, listed);
    if (!entries) {
      (void)platform.close_handle(listed);
      return fail(SandboxErrorCode::AclCleanupFailed);
    }
    stack.push_back({listed, std::move(*entries)});
    return {};
  };
  const auto revoke_child = [&](Handle child, const FileInformation& info) -> SandboxStatus {
    const auto without = acl_without(platform, child, sid);
    if (!without && without.error() != SandboxErrorCode::UnrestrictedDacl) {
      return fail(without.error());
    }
    if (without && *without) {
      const auto writable =
          platform.reopen_file(child, kReadControl | kWriteDac, kShareAll, kObjectOpenFlags);
      if (writable) {
        // The walk reaches every object below itself: each write changes its one object.
        const bool set = write_dacl(platform, *writable, **without, false).has_value();
        (void)platform.close_handle(*writable);
        if (!set) return fail(SandboxErrorCode::AclCleanupFailed);
      } else if (writable.error() != kErrorAccessDenied) {
        return fail(SandboxErrorCode::AclCleanupFailed);
      }
    }
    if ((info.attributes & kFileAttributeDirectory) == 0) return {};
    const auto listed = platform.reopen_file(child, kWalkListAccess, kShareAll, kObjectOpenFlags);
    if (!listed) {
      if (listed.error() == kErrorAccessDenied) return {};
      return fail(SandboxErrorCode::AclCleanupFailed);
    }
    return descend(*listed);
  };
  SandboxStatus status = descend(directory);
  while (status && !stack.empty()) {
    Level& top = stack.back();
    if (top.next == top.entries.size()) {
      (void)platform.close_handle(top.directory);
      stack.pop_back();
      continue;
    }
    const auto child = platform.open_relative(top.directory, top.entries[top.next++].name,
                                              kWalkReadAccess, kShareAll);
    if (!child) {
      if (child.error() != kErrorAccessDenied) status = fail(SandboxErrorCode::AclCleanupFailed);
      continue;
    }
    const auto info = platform.get_file_information_by_handle(*child);
    if (!info) {
      status = fail(SandboxErrorCode::AclCleanupFailed);
    } else if ((info->attributes & kFileAttributeReparsePoint) == 0) {
      status = revoke_child(*child, *info);
    }
    (void)platform.close_handle(*child);
  }
  for (const auto& level : stack) (void)platform.close_handle(level.directory);
  return status;
}

}  // namespace

std::optional<std::vector<FindData>> list_directory(Platform& platform,
                                                    std::u16string_view pattern_nul) {
  auto first = platform.find_first_file(pattern_nul);
  if (!first) return std::nullopt;
  std::vector<FindData> entries;
  entries.push_back(std::move(first->data));
  bool ok = true;
  while (true) {
    auto next = platform.find_next_file(first->search);
    if (!next) {
      ok = next.error() == kErrorNoMoreFiles;
      break;
    }
    entries.push_back(std::move(*next));
  }
  (void)platform.find_close(first->search);
  if (!ok) return std::nullopt;
  std::erase_if(entries, [](const FindData& e) { return e.name == u"." || e.name == u".."; });
  return entries;
}

std::optional<std::vector<FindData>> list_directory_handle(Platform& platform, Handle directory) {
  auto entries = platform.list_directory_by_handle(directory);
  if (!entries) return std::nullopt;
  std::erase_if(*entries, [](const FindData& e) { return e.name == u"." || e.name == u".."; });
  return std::move(*entries);
}

WinStatus delete_by_handle(Platform& platform, Handle object) {
  return platform.set_file_disposition(object, kDeleteDisposition);
}

bool same_path(Platform& platform, std::string_view first, std::string_view second) {
  const auto equal = platform.compare_string_ordinal(to_wide(without_long_prefix(first)),
                                                     to_wide(without_long_prefix(second)), true);
  return equal && *equal;
}

std::string path_compare_key(std::string_view path) {
  return lower_case(without_long_prefix(path));
}

bool is_device_name(std::string_view component) {
  std::string base(component.substr(0, component.find('.')));
  while (!base.empty() && (base.back() == ' ')) base.pop_back();
  for (auto& c : base) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (const std::string_view name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (base == name) return true;
  }
  if (base.size() < 4 || (!base.starts_with("COM") && !base.starts_with("LPT"))) return false;
  const std::string_view digit = std::string_view(base).substr(3);
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  // Superscript one, two and three.
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

SandboxExpected<ObjectHandle> open_file_identity(Platform& platform, std::string_view path,
                                                 bool no_delete_sharing) {
  const auto invalid = fail(SandboxErrorCode::PathInvalid);
  if (!is_valid_utf8(path) || !is_valid_drive_path(path)) return invalid;
  std::optional<std::string> current{std::string(path)};
  while (current) {
    const auto parent = parent_path(*current);
    if (!parent) break;  // the drive root is not examined
    const auto attributes = platform.get_file_attributes(to_wide_nul(*current));
    if (!attributes || (*attributes & kFileAttributeReparsePoint) != 0) return invalid;
    current = parent;
  }
  const auto handle = platform.create_file(to_wide_nul(path), kObjectHandleAccess,
                                           no_delete_sharing ? kShareReadWrite : kShareAll,
                                           kOpenExisting, kObjectOpenFlags);
  if (!handle) return fail(SandboxErrorCode::AclUnavailable);
  const auto close_and_fail = [&] {
    (void)platform.close_handle(*handle);
    return invalid;
  };
  const auto info = platform.get_file_information_by_handle(*handle);
  if (!info || (info->attributes & kFileAttributeReparsePoint) != 0 || info->links > 1) {
    return close_and_fail();
  }
  // The object opened must be the one the path names as written: an ancestor checked above may
  // have been replaced by a link since, and resolving the path again would follow it too.
  auto final_path = final_path_of(platform, *handle);
  const auto requested = written_path(platform, path);
  if (!final_path || !requested || !same_path(platform, *final_path, *requested)) {
    return close_and_fail();
  }
  const auto components = path_components(*final_path);
  if (std::any_of(components.begin() + (components.empty() ? 0 : 1), components.end(),
                  [](std::string_view c) { return is_device_name(c); })) {
    return close_and_fail();
  }
  return ObjectHandle{*handle, identity_of(*info),
                      (info->attributes & kFileAttributeDirectory) != 0, std::move(*final_path)};
}

SandboxStatus check_grant_scope(Platform& platform, std::string_view path) {
  // By handle, like the removal and the revocation: a stack of open directories with their
  // listings, so the handles held grow with the depth of the tree, never with its width. Each
  // child is opened relative to its directory under the name the listing gave, without following
  // a link, so every name the platform can list can be vetted, whatever its spelling.
  struct Level {
    Handle directory;
    std::vector<FindData> entries;
    std::size_t next = 0;
  };
  std::vector<Level> stack;
  std::size_t visited = 0;
  // Vets one open object and closes it; a directory's listing goes on the stack.
  const auto vet = [&](Handle object) -> SandboxStatus {
    const auto outcome = [&]() -> SandboxStatus {
      const auto info = platform.get_file_information_by_handle(object);
      if (!info || (info->attributes & kFileAttributeReparsePoint) != 0 || info->links > 1) {
        return fail(SandboxErrorCode::PathInvalid);
      }
      if (const auto dacl = read_dacl(platform, object); !dacl) return fail(dacl.error());
      ++visited;
      if ((info->attributes & kFileAttributeDirectory) == 0) return {};
      const auto listed =
          platform.reopen_file(object, kWalkListAccess, kShareAll, kObjectOpenFlags);
      if (!listed) return fail(SandboxErrorCode::PathInvalid);
      auto children = list_directory_handle(platform, *listed);
      if (!children) {
        (void)platform.close_handle(*listed);
        return fail(SandboxErrorCode::PathInvalid);
      }
      stack.push_back({*listed, std::move(*children)});
      return {};
    }();
    (void)platform.close_handle(object);
    return outcome;
  };
  auto start = open_file_identity(platform, path, false);
  if (!start) return fail(start.error());
  SandboxStatus status = vet(start->handle);
  while (status && !stack.empty()) {
    Level& top = stack.back();
    if (top.next == top.entries.size()) {
      (void)platform.close_handle(top.directory);
      stack.pop_back();
      continue;
    }
    if (visited >= kGrantScopeMaxObjects) {
      status = fail(SandboxErrorCode::ScopeTooLarge);
      break;
    }
    const auto child = platform.open_relative(top.directory, top.entries[top.next++].name,
                                              kObjectHandleAccess, kShareAll);
    if (!child) {
      // A child that refuses the user its DACL is refused as the open of a path would be.
      status = fail(child.error() == kErrorAccessDenied ? SandboxErrorCode::AclUnavailable
                                                        : SandboxErrorCode::PathInvalid);
      break;
    }
    status = vet(*child);
  }
  for (const auto& level : stack) (void)platform.close_handle(level.directory);
  return status;
}

namespace {

// The final paths of the state root, of this run's scratch directory and of the discard
// folder, by component keys.
struct StateScope {
  std::vector<std::string> root;
  std::optional<std::vector<std::string>> scratch;
  // None while the folder does not exist: then no path can name it.
  std::optional<std::vector<std::string>> discard;
};

SandboxExpected<StateScope> state_scope(Platform& platform, const SandboxLease& lease) {
  const auto state_root = parent_path(lease.run_directory);
  if (!state_root) return fail(SandboxErrorCode::StateInvalid);
  const auto root_final = canonical_path(platform, *state_root);
  if (!root_final) return fail(SandboxErrorCode::StateInvalid);
  StateScope scope{component_keys(*root_final), std::nullopt, std::nullopt};
  if (const auto scratch_final = canonical_path(platform, lease.scratch_path)) {
    scope.scratch = component_keys(*scratch_final);
  }
  const auto discard = discard_folder_path(*state_root);
  if (!discard) return fail(SandboxErrorCode::StateInvalid);
  if (const auto discard_final = canonical_path(platform, *discard)) {
    scope.discard = component_keys(*discard_final);
  }
  return scope;
}

SandboxStatus add_grant_in_scope(Platform& platform, SandboxLease& lease, const StateScope& scope,
                                 std::string_view path, std::uint32_t mask, bool recursive) {
  const auto state_root = parent_path(lease.run_directory);
  if (!state_root) return fail(SandboxErrorCode::StateInvalid);
  const bool is_scratch = path_components(path) == path_components(lease.scratch_path);
  if (lower_case(path).starts_with(lower_case(*state_root)) && !is_scratch) {
    return fail(SandboxErrorCode::StateScopeForbidden);
  }
  auto object = open_file_identity(platform, path, true);
  if (!object) return fail(object.error());
  const auto close_and_fail = [&](SandboxErrorCode code) {
    (void)platform.close_handle(object->handle);
    return fail(code);
  };
  // The same rule on the object itself, whatever spelling reached it.
  const auto object_keys = component_keys(object->final_path);
  if (inside_state(object_keys, scope.root, scope.scratch) ||
      (scope.discard && inside_state(object_keys, *scope.discard, std::nullopt))) {
    return close_and_fail(SandboxErrorCode::StateScopeForbidden);
  }
  // Nor a right to delete or move an ancestor of the state root (or anything in it).
  if ((mask & (kDelete | kFileDeleteChild)) != 0 && object_keys.size() < scope.root.size() &&
      std::equal(object_keys.begin(), object_keys.end(), scope.root.begin())) {
    return close_and_fail(SandboxErrorCode::StateScopeForbidden);
  }
  if (recursive && object->is_directory) {
    if (const auto checked = check_grant_scope(platform, path); !checked) {
      return close_and_fail(checked.error());
    }
  } else if ((object->is_directory && mask == kCodeGrantMask && !recursive) ||
             (!object->is_directory && mask == kCodeParentGrantMask)) {
    return close_and_fail(SandboxErrorCode::PathInvalid);
  }
  merge_journal_entry(lease.journal, path, object->identity, recursive);
  for (auto& grant : lease.grants) {
    if (grant.identity == object->identity && grant.recursive == recursive) {
      grant.mask |= mask;
      (void)platform.close_handle(object->handle);
      return {};
    }
  }
  lease.grants.push_back({object->handle, object->identity, object->is_directory, mask, recursive});
  return {};
}

}  // namespace

SandboxStatus add_grant(Platform& platform, SandboxLease& lease, std::string_view path,
                        std::uint32_t mask, bool recursive) {
  const auto scope = state_scope(platform, lease);
  if (!scope) return fail(scope.error());
  return add_grant_in_scope(platform, lease, *scope, path, mask, recursive);
}

SandboxStatus apply_policy_grants(Platform& platform, SandboxLease& lease, const Policy& policy) {
  const auto scope = state_scope(platform, lease);
  if (!scope) return fail(scope.error());
  const auto add = [&](std::string_view path, std::uint32_t mask, bool recursive) {
    return add_grant_in_scope(platform, lease, *scope, path, mask, recursive);
  };
  if (auto s = add(policy.cwd, kCwdGrantMask, false); !s) return s;
  const std::string scratch = lease.scratch_path;
  if (auto s = add(scratch, kScratchGrantMask, true); !s) return s;
  for (const auto& code : policy.code) {
    if (auto s = add(code, kCodeGrantMask, false); !s) return s;
    const auto parent = parent_path(code);
    if (!parent) return fail(SandboxErrorCode::PathInvalid);
    if (auto s = add(*parent, kCodeParentGrantMask, false); !s) return s;
  }
  for (const auto& path : policy.read) {
    if (auto s = add(path, kReadGrantMask, true); !s) return s;
  }
  for (const auto& path : policy.write) {
    if (auto s = add(path, kWriteGrantMask, true); !s) return s;
  }
  // A journal the recovery could not read back would make a crashed run unrecoverable.
  if (lease.journal.entries.size() > kJournalMaxEntries)
    return fail(SandboxErrorCode::StateInvalid);
  if (auto s = write_journal(platform, lease.run_directory, lease.journal); !s) return s;
  for (const auto& grant : lease.grants) {
    if (auto s = grant_ace(platform, grant, lease.profile_sid, grant.mask, grant.recursive); !s) {
      return s;
    }
  }
  return {};
}

SandboxStatus grant_ace(Platform& platform, const AclGrant& grant,
                        std::span<const std::uint8_t> sid, std::uint32_t mask, bool recursive) {
  const auto dacl = read_dacl(platform, grant.handle);
  if (!dacl) return fail(dacl.error());
  auto builder =
      AclBuilder::initialize(dacl->entries.info().bytes_in_use + sid.size() + 8, kAclRevisionDs);
  if (!builder) return fail(SandboxErrorCode::AclMergeFailed);
  const std::uint8_t flags =
      recursive && grant.is_directory ? kObjectInheritAce | kContainerInheritAce : 0;
  bool added = false;
  for (const auto ace : dacl->entries) {
    if (!added && (ace_flags(ace) & kInheritedAce) != 0) {
      if (!builder->add_access_allowed_ace_ex(flags, mask, sid)) {
        return fail(SandboxErrorCode::AclMergeFailed);
      }
      added = true;
    }
    if (!builder->add_ace(ace)) return fail(SandboxErrorCode::AclMergeFailed);
  }
  if (!added && !builder->add_access_allowed_ace_ex(flags, mask, sid)) {
    return fail(SandboxErrorCode::AclMergeFailed);
  }
  if (!write_dacl(platform, grant.handle, builder->bytes(), recursive && grant.is_directory)) {
    return fail(SandboxErrorCode::AclGrantFailed);
  }
  return {};
}

SandboxStatus revoke_aces(Platform& platform, Handle object, std::span<const std::uint8_t> sid) {
  const auto without = acl_without(platform, object, sid);
  if (!without) return fail(without.error());
  // One object only: below a recursive entry the walk takes the SID's entries away itself, so
  // nothing depends on how a propagating write treats a child that refuses the user.
  if (*without && !write_dacl(platform, object, **without, false)) {
    return fail(SandboxErrorCode::AclCleanupFailed);
  }
  return {};
}

SandboxStatus revoke_journal_entries(Platform& platform, std::span<const Entry> entries,
                                     std::span<const std::uint8_t> sid, std::string_view scratch,
                                     ScratchEntry scratch_entry) {
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return path_components(entries[a].path).size() < path_components(entries[b].path).size();
  });
  for (const std::size_t index : order) {
    const Entry& entry = entries[index];
    if (scratch_entry == ScratchEntry::KeepForRecovery && entry.recursive &&
        same_path(platform, entry.path, scratch)) {
      continue;
    }
    const auto object = open_file_identity(platform, entry.path, false);
    if (!object) return fail(object.error());
    SandboxStatus status;
    if (object->identity != entry.identity) {
      status = fail(SandboxErrorCode::StateObjectChanged);
    } else {
      status = revoke_aces(platform, object->handle, sid);
    }
    // Scratch is emptied before its entry is revoked and removed whole afterwards; what went to
    // the discard folder keeps every entry the handler put on it (also for SIDs that later runs
    // have), under a random name no later handler can find.
    if (status && object->is_directory && entry.recursive &&
        !same_path(platform, entry.path, scratch)) {
      const auto listed =
          platform.reopen_file(object->handle, kWalkListAccess, kShareAll, kObjectOpenFlags);
      status =
          listed ? revoke_below(platform, *listed, sid) : fail(SandboxErrorCode::AclCleanupFailed);
    }
    (void)platform.close_handle(object->handle);
    if (!status) return status;
  }
  return {};
}

}  // namespace kavor::sandbox
