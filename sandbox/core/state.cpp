// The sandbox's state directory: the ACL lock, creating runs, recovering stale ones, removal.

#include "core/state.hpp"

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "core/acl.hpp"
#include "core/grants.hpp"
#include "core/handle_io.hpp"
#include "core/journal.hpp"
#include "core/launch.hpp"
#include "core/security.hpp"
#include "core/security_descriptor.hpp"
#include "core/sid.hpp"
#include "core/wide_text.hpp"
#include "core/win_path.hpp"

namespace kavor::sandbox {

std::optional<std::string> discard_folder_path(std::string_view state_root) {
  const auto parent = parent_path(state_root);
  if (!parent) return std::nullopt;
  return join_path(*parent, kDiscardName);
}

namespace {

constexpr std::uint32_t kJobQueryAndTerminate = kJobObjectQuery | kJobObjectTerminate;

std::optional<std::vector<FindData>> list_entries(Platform& platform, std::string_view directory) {
  return list_directory(platform, to_wide_nul(join_path(directory, "*")));
}

// Makes the state root or the discard folder with its protected DACL in the one call, unless
// it exists.
SandboxStatus create_state_directory(Platform& platform, std::string_view path,
                                     std::span<const std::uint8_t> descriptor) {
  const auto created = platform.create_directory(to_wide_nul(path), descriptor);
  if (created || created.error() == kErrorFileExists || created.error() == kErrorAlreadyExists) {
    return {};
  }
  return fail(SandboxErrorCode::StateUnavailable);
}

// Opens the object without delete sharing (which refuses links and junctions), closes it and
// checks its DACL.
SandboxStatus verify_state_object(Platform& platform, std::string_view path) {
  auto object = open_file_identity(platform, path, true);
  if (!object) return std::unexpected(object.error());
  (void)platform.close_handle(object->handle);
  return verify_state_directory_acl(platform, path);
}

// The discard folder, where it stands as a directory, must hold the state directories' DACL and
// inherit nothing: the user's files it keeps would otherwise take the entries of a grant on a
// folder above it. Only its DACL is read. A link or a file in its place is refused when a run
// needs the folder.
SandboxStatus verify_discard_folder(Platform& platform, std::string_view state_root) {
  const auto path = discard_folder_path(state_root);
  if (!path) return fail(SandboxErrorCode::StateInvalid);
  const auto attributes = platform.get_file_attributes(to_wide_nul(*path));
  if (!attributes) {
    if (attributes.error() == kErrorFileNotFound || attributes.error() == kErrorPathNotFound) {
      return {};
    }
    return fail(SandboxErrorCode::StateAclInvalid);
  }
  if ((*attributes & kFileAttributeDirectory) == 0 ||
      (*attributes & kFileAttributeReparsePoint) != 0) {
    return {};
  }
  return verify_state_directory_acl(platform, *path, StateInheritance::Refused);
}

// Where what the removal may not delete goes: the discard folder beside the state root, opened
// on first use.
struct Discard {
  Discard(Platform& owner, std::string_view state_root)
      : platform(owner),
        path(discard_folder_path(state_root).value_or(join_path(state_root, kDiscardName))) {}
  Discard(const Discard&) = delete;
  Discard& operator=(const Discard&) = delete;
  ~Discard() { close_if_real(platform, directory); }
  Platform& platform;
  std::string path;
  Handle directory = kNullHandle;
};

// In a run directory the handler's objects begin below scratch: a directory at this depth of a
// removal (the run directory is 0) is one the handler made at the top of its tree.
constexpr std::size_t kHandlerTopDepth = 2;
// Scratch, opened to remove what is below it: listing and DACL, no DELETE (its grant's handle
// shares no deletion).
constexpr std::uint32_t kScratchListAccess =
    kFileListDirectory | kReadControl | kFileReadAttributes | kSynchronize;

// Moves the object (a handle with DELETE) into the discard folder under a random name, which
// no handler can learn or guess. The folder lies beside the state root on the same volume and
// is made with the state directories' protected DACL.
bool discard_object(Platform& platform, Discard& discard, Handle object) {
  if (!is_real_handle(discard.directory)) {
    const auto descriptor = state_directory_descriptor(platform);
    if (!descriptor || !create_state_directory(platform, discard.path, *descriptor)) return false;
    auto opened = open_file_identity(platform, discard.path, true);
    if (!opened) return false;
    const auto added =
        platform.reopen_file(opened->handle, kFileAddFile | kFileAddSubdirectory | kSynchronize,
                             kShareAll, kObjectOpenFlags);
    (void)platform.close_handle(opened->handle);
    if (!added) return false;
    discard.directory = *added;
  }
  const auto name = random_hex_name(platform);
  return name && platform.rename_by_handle(object, discard.directory, to_wide(*name)).has_value();
}

// The descriptor of an object (a handle with READ_CONTROL) as an access check needs it: owner,
// group and DACL; nullopt when it cannot be read.
std::optional<Bytes> read_descriptor(Platform& platform, Handle object) {
  auto descriptor = platform.get_security_info(
      object, kSeFileObject,
      kOwnerSecurityInformation | kGroupSecurityInformation | kDaclSecurityInformation);
  if (!descriptor) return std::nullopt;
  return std::move(*descriptor);
}

// Whether one path of the handler's access check grants `right` through `descriptor` (that of
// the object, or of its directory): the path is one whole check of the handler's token, so its
// user half (the user's own token) and its AppContainer half must both pass on it. A descriptor
// that could not be read, or does not parse, refuses.
bool handler_path_allows(Platform& platform, const std::optional<Bytes>& descriptor,
                         std::span<const std::uint8_t> sid, std::uint32_t right) {
  if (!descriptor) return false;
  const auto view = parse_security_descriptor(*descriptor);
  if (!view || !appcontainer_allows(view->dacl, sid, right)) return false;
  const auto user = platform.access_check(*descriptor, right);
  return user && *user;
}

// Which objects of a removal are the handler's, and what the handler could delete of them.
struct HandlerScope {
  // Depth of the handler's objects at the top of their branches (the removed directory is 0).
  std::size_t top_depth;
  // The run's AppContainer SID; without it nothing there counts as deletable by the handler.
  std::optional<std::span<const std::uint8_t>> sid;
};

// Removes what lies below the open directory `root` (a handle with a listing, and DELETE
// unless `keep_root`; READ_CONTROL when its children are the handler's) and, unless
// `keep_root`, the directory itself. By handle, iteratively: a stack of open directories with
// their listings. Each child is opened relative to its directory under the name the listing gave
// (never through a path, never following a link), so no name is re-encoded and nothing can be
// swapped in between. It acts with the user's rights on the handler's behalf and deletes of the
// handler's objects only what the handler itself could have deleted: Windows gives DELETE
// through one of two paths, the object's DACL (DELETE) or its directory's (FILE_DELETE_CHILD),
// each one whole access check whose user and AppContainer halves must both pass. A directory
// that grants the handler FILE_DELETE_CHILD decides for all its children at once. Each
// object's descriptor is read once. An object that fails this, or refuses the user its DELETE
// open, its descriptor or its listing, sends the handler's object at the top of its branch into
// `discard` as it is. No DACL is ever written.
bool remove_below(Platform& platform, Handle root, bool keep_root, const HandlerScope& scope,
                  Discard& discard) {
  struct Level {
    Handle directory;
    std::vector<FindData> entries;
    std::size_t next = 0;
    // The handler could delete each child through this directory.
    bool handler_deletes_children = false;
  };
  std::vector<Level> stack;
  // Whether objects at `depth` are the handler's, and whether its rights there are known.
  const auto handlers_at = [&](std::size_t depth) { return depth >= scope.top_depth; };
  const auto judged = [&](std::size_t depth) { return scope.sid && handlers_at(depth); };
  // Lists the directory; `descriptor` is its descriptor when already read.
  const auto descend = [&](Handle directory, std::optional<Bytes> descriptor) {
    auto entries = list_directory_handle(platform, directory);
    if (!entries) {
      (void)platform.close_handle(directory);
      return false;
    }
    const bool children_judged = judged(stack.size() + 1);
    if (children_judged && !descriptor) descriptor = read_descriptor(platform, directory);
    const bool through_directory =
        children_judged && handler_path_allows(platform, descriptor, *scope.sid, kFileDeleteChild);
    stack.push_back({directory, std::move(*entries), 0, through_directory});
    return true;
  };
  // Moves the directory at `depth` of the stack into `discard` with all it holds; the handles
  // below it are closed first (Windows renames no directory with an open handle inside).
  const auto discard_branch = [&](std::size_t depth) {
    while (stack.size() > depth + 1) {
      (void)platform.close_handle(stack.back().directory);
      stack.pop_back();
    }
    const Handle branch = stack.back().directory;
    const bool moved = discard_object(platform, discard, branch);
    (void)platform.close_handle(branch);
    stack.pop_back();
    return moved;
  };
  // Sends the branch of a child that is not to be deleted aside: the child itself (a handle
  // with DELETE, or none when its open was refused) at the top, else the directory at the top.
  const auto keep_branch = [&](std::optional<Handle> child) {
    if (stack.size() > scope.top_depth) {
      if (child) (void)platform.close_handle(*child);
      return discard_branch(scope.top_depth);
    }
    const bool moved = child && discard_object(platform, discard, *child);
    if (child) (void)platform.close_handle(*child);
    return moved;
  };
  // The first object that can be neither removed nor moved aside ends the removal, which fails.
  if (!descend(root, std::nullopt)) return false;
  bool removed = false;
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next == top.entries.size()) {
      const bool last = stack.size() == 1;
      const bool gone =
          (last && keep_root) || delete_by_handle(platform, top.directory).has_value();
      (void)platform.close_handle(top.directory);
      stack.pop_back();
      if (last) removed = gone;
      if (!gone) break;
      continue;
    }
    const std::size_t depth = stack.size();
    const bool handlers = handlers_at(depth);
    const bool through_directory = top.handler_deletes_children;
    const Handle directory = top.directory;
    const std::u16string& name = top.entries[top.next++].name;
    const std::uint32_t access =
        kTreeChildAccess | (judged(depth) && !through_directory ? kReadControl : 0);
    auto child = platform.open_relative(directory, name, access, kShareAll);
    bool done = false;
    // The child's descriptor, once its own path was judged.
    std::optional<Bytes> descriptor;
    const auto own_path_refuses = [&] {
      if (!scope.sid) return true;
      descriptor = read_descriptor(platform, *child);
      return !handler_path_allows(platform, descriptor, *scope.sid, kDelete);
    };
    if (!child) {
      done = handlers && child.error() == kErrorAccessDenied && keep_branch(std::nullopt);
    } else if (const auto info = platform.get_file_information_by_handle(*child); !info) {
      (void)platform.close_handle(*child);
    } else if (handlers && !through_directory && own_path_refuses()) {
      done = keep_branch(*child);
    } else if ((info->attributes & kFileAttributeDirectory) != 0 &&
               (info->attributes & kFileAttributeReparsePoint) == 0) {
      const bool read_here = judged(depth + 1) && !descriptor;
      const std::uint32_t listing = kTreeDirectoryAccess | (read_here ? kReadControl : 0);
      auto listed = platform.reopen_file(*child, listing, kShareAll, kObjectOpenFlags);
      if (listed) {
        (void)platform.close_handle(*child);
        if (descend(*listed, std::move(descriptor))) continue;
      } else if (handlers && listed.error() == kErrorAccessDenied) {
        // Gone when empty (the handler could have deleted it), else aside whole.
        done = delete_by_handle(platform, *child).has_value() || keep_branch(*child);
      } else {
        (void)platform.close_handle(*child);
      }
    } else {
      // Files, and links or junctions themselves.
      done = delete_by_handle(platform, *child).has_value();
      (void)platform.close_handle(*child);
    }
    if (!done) break;
  }
  for (const auto& level : stack) (void)platform.close_handle(level.directory);
  return removed;
}

// Removes what the handler left in its scratch directory (scratch stays), deciding with the
// DACLs as they stand: called before scratch's own entry is revoked.
bool remove_handler_objects(Platform& platform, std::string_view scratch,
                            std::span<const std::uint8_t> sid, Discard& discard) {
  const auto root = platform.create_file(to_wide_nul(scratch), kScratchListAccess, kShareAll,
                                         kOpenExisting, kObjectOpenFlags);
  if (!root) return false;
  return remove_below(platform, *root, true, {1, sid}, discard);
}

// Removes a run directory; what lies below its scratch directory is kept for the discard folder,
// as no handler's rights are known by then.
bool remove_directory_tree(Platform& platform, std::string_view path, Discard& discard) {
  const auto root = platform.create_file(to_wide_nul(path), kTreeDirectoryAccess, kShareAll,
                                         kOpenExisting, kObjectOpenFlags);
  if (!root) return false;
  return remove_below(platform, *root, false, {kHandlerTopDepth, std::nullopt}, discard);
}

constexpr std::size_t kProcessRecordMaxBytes = 1 << 20;
constexpr std::uint32_t kLeftProcessAccess =
    kProcessTerminate | kSynchronize | kProcessQueryLimitedInformation;

std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The record of a run whose job did not drain; empty when there is none.
SandboxExpected<std::vector<LeftProcess>> read_process_record(Platform& platform,
                                                              std::string_view run_directory) {
  const std::u16string path = to_wide_nul(join_path(run_directory, kProcessRecordName));
  if (!platform.get_file_attributes(path)) return std::vector<LeftProcess>{};
  const auto invalid = fail(SandboxErrorCode::StateInvalid);
  const auto file = platform.create_file(path, kGenericRead, kFileShareRead, kOpenExisting, 0);
  if (!file) return invalid;
  const auto bytes = read_up_to(platform, *file, kProcessRecordMaxBytes + 1);
  (void)platform.close_handle(*file);
  if (!bytes || bytes->size() > kProcessRecordMaxBytes) return invalid;
  std::vector<LeftProcess> processes;
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return invalid;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const auto space = line.find(' ');
    const auto id = space == std::string_view::npos ? std::nullopt : decimal(line.substr(0, space));
    const auto created =
        space == std::string_view::npos ? std::nullopt : decimal(line.substr(space + 1));
    if (!id || *id > 0xFFFFFFFF || !created) return invalid;
    processes.push_back({static_cast<std::uint32_t>(*id), *created});
  }
  return processes;
}

// Ends the processes a run's job kept, those and no others: a process whose id now names
// another creation time, or that the user may not open, is someone else's.
SandboxStatus end_left_processes(Platform& platform, std::string_view run_directory) {
  const auto processes = read_process_record(platform, run_directory);
  if (!processes) return std::unexpected(processes.error());
  for (const auto& left : *processes) {
    const auto process = platform.open_process(kLeftProcessAccess, left.id);
    if (!process) {
      // No such process any more, or one the user may not open (the System process, another
      // user's or an elevated one): either way not one the run created.
      if (process.error() == kErrorInvalidParameter || process.error() == kErrorAccessDenied) {
        continue;
      }
      return fail(SandboxErrorCode::JobRecoveryFailed);
    }
    const auto created = platform.get_process_creation_time(*process);
    SandboxStatus status;
    if (!created) {
      status = fail(SandboxErrorCode::JobRecoveryFailed);
    } else if (*created == left.created) {
      // It may end by itself in between: only the wait decides.
      (void)platform.terminate_process(*process, kJobTerminateExitCode);
      const auto waited = platform.wait_for_single_object(*process, kAssignFailureWaitMilliseconds);
      if (!waited || *waited != kWaitObject0) status = fail(SandboxErrorCode::JobTeardownFailed);
    }
    (void)platform.close_handle(*process);
    if (!status) return status;
  }
  return {};
}

// Undoes a stale run's job, handler's objects, ACL entries and profile from its journal.
SandboxStatus recover_journaled_run(Platform& platform, std::string_view run_directory,
                                    std::string_view name, Discard& discard) {
  auto journal = read_journal(platform, run_directory, name);
  if (!journal) return std::unexpected(journal.error());
  Handle job = kNullHandle;
  const auto opened = platform.open_job_object(kJobQueryAndTerminate, false,
                                               to_wide_nul("Global\\" + std::string(name)));
  if (opened) {
    job = *opened;
  } else if (opened.error() != kErrorFileNotFound) {
    return fail(SandboxErrorCode::JobRecoveryFailed);
  }
  const auto undo = [&]() -> SandboxStatus {
    if (is_real_handle(job)) {
      if (!platform.terminate_job_object(job, kJobTerminateExitCode)) {
        return fail(SandboxErrorCode::JobTeardownFailed);
      }
      if (auto drained = wait_job_empty(platform, job); !drained) return drained;
    }
    // A job whose name went with its last handle may still have had processes then.
    if (auto ended = end_left_processes(platform, run_directory); !ended) return ended;
    auto sid = derive_profile_sid(platform, name);
    if (!sid) return std::unexpected(sid.error());
    // Decided before scratch's own entry goes, which takes the SID off all that inherited it.
    const std::string scratch = join_path(run_directory, kScratchName);
    if (!remove_handler_objects(platform, scratch, *sid, discard)) {
      return fail(SandboxErrorCode::StateCleanupFailed);
    }
    if (auto revoked = revoke_journal_entries(platform, journal->entries, *sid, scratch);
        !revoked) {
      return revoked;
    }
    return delete_profile(platform, name);
  }();
  close_if_real(platform, job);
  return undo;
}

SandboxStatus recover_run(Platform& platform, std::string_view state_root, const FindData& entry) {
  const std::string name = from_wide(entry.name);
  if (has_unpaired_surrogate(entry.name) || !is_profile_name(name)) {
    return fail(SandboxErrorCode::StateInvalid);
  }
  const std::string run_directory = join_path(state_root, name);
  if (auto verified = verify_state_object(platform, run_directory); !verified) return verified;
  auto marker = platform.create_file(to_wide_nul(join_path(run_directory, kLiveMarkerName)),
                                     kGenericWrite, 0, kOpenAlways, 0);
  if (!marker) {
    if (marker.error() == kErrorSharingViolation) return {};
    return fail(SandboxErrorCode::StateUnavailable);
  }
  Handle live = *marker;
  Discard discard(platform, state_root);
  if (platform.get_file_attributes(to_wide_nul(join_path(run_directory, kJournalFileName)))) {
    if (auto recovered = recover_journaled_run(platform, run_directory, name, discard);
        !recovered) {
      close_if_real(platform, live);
      return recovered;
    }
  }
  close_if_real(platform, live);
  if (!remove_directory_tree(platform, run_directory, discard)) {
    return fail(SandboxErrorCode::StateCleanupFailed);
  }
  return {};
}

// Steps of a new run from its directory, made with `descriptor`, to its profile; the live marker
// lands in `lease`.
SandboxStatus create_run(Platform& platform, std::string_view state_root,
                         std::span<const std::uint8_t> descriptor, SandboxLease& lease) {
  auto name = new_profile_name(platform);
  if (!name) return std::unexpected(name.error());
  lease.profile_name = *name;
  lease.run_directory = join_path(state_root, *name);
  lease.scratch_path = join_path(lease.run_directory, kScratchName);
  if (!platform.create_directory(to_wide_nul(lease.run_directory), descriptor)) {
    return fail(SandboxErrorCode::StateUnavailable);
  }
  auto live = platform.create_file(to_wide_nul(join_path(lease.run_directory, kLiveMarkerName)),
                                   kGenericWrite, 0, kCreateNew, 0);
  if (!live) return fail(SandboxErrorCode::StateUnavailable);
  lease.live_marker = *live;
  if (!platform.create_directory(to_wide_nul(lease.scratch_path), {})) {
    return fail(SandboxErrorCode::StateUnavailable);
  }
  lease.journal = Journal{std::string(kJournalProtocol), *name, {}};
  if (auto written = write_journal(platform, lease.run_directory, lease.journal); !written) {
    return written;
  }
  auto sid = create_profile(platform, *name);
  if (!sid) return std::unexpected(sid.error());
  lease.profile_sid = std::move(*sid);
  return {};
}

// Everything of `prepare_state` that runs under the lock, up to the grants.
SandboxStatus prepare_locked(Platform& platform, SandboxLease& lease) {
  const auto local = platform.get_environment_variable(to_wide_nul("LOCALAPPDATA"));
  if (!local) return fail(SandboxErrorCode::EnvironmentInvalid);
  const std::string local_app_data = from_wide(*local);
  if (has_unpaired_surrogate(*local) || !is_valid_drive_path(local_app_data)) {
    return fail(SandboxErrorCode::PathInvalid);
  }
  const std::string state_root = join_path(local_app_data, kStateRootName);
  const auto descriptor = state_directory_descriptor(platform);
  if (!descriptor) return std::unexpected(descriptor.error());
  if (auto created = create_state_directory(platform, state_root, *descriptor); !created) {
    return created;
  }
  if (auto verified = verify_state_object(platform, state_root); !verified) return verified;
  if (auto verified = verify_discard_folder(platform, state_root); !verified) return verified;
  const auto entries = list_entries(platform, state_root);
  if (!entries) return fail(SandboxErrorCode::StateUnavailable);
  for (const auto& entry : *entries) {
    if (auto recovered = recover_run(platform, state_root, entry); !recovered) return recovered;
  }
  return create_run(platform, state_root, *descriptor, lease);
}

}  // namespace

SandboxExpected<AclLock> acquire_acl_lock(Platform& platform) {
  auto user = current_user_sid_string(platform);
  if (!user) return std::unexpected(user.error());
  // The boundary carries an integrity label too, so that no process of the user below medium
  // can create the namespace first; never one above medium, so that an elevated run and a
  // normal one meet in the same namespace. Its DACL lets either open what the other created.
  const auto own = current_integrity_label(platform);
  if (!own) return std::unexpected(own.error());
  const auto label = lock_integrity_label(*own);
  if (!label) return fail(SandboxErrorCode::TokenInvalid);
  const auto sid = sid_from_string(*user);
  if (!sid) return fail(SandboxErrorCode::UserSidFailed);
  const std::string alias = "KavorAcl-" + *user;
  AclLock lock;
  const auto space =
      platform.create_private_namespace(to_wide_nul(alias), *label, lock_namespace_dacl(*sid));
  if (!space || !is_real_handle(*space)) return fail(SandboxErrorCode::AclLockFailed);
  lock.private_namespace = *space;
  const auto mutex = platform.create_mutex(to_wide_nul(alias + "\\" + alias));
  if (!mutex || !is_real_handle(*mutex)) {
    (void)platform.close_private_namespace(lock.private_namespace);
    return fail(SandboxErrorCode::AclLockFailed);
  }
  lock.mutex = *mutex;
  const auto waited = platform.wait_for_single_object(lock.mutex, kAclLockWaitMilliseconds);
  if (!waited || (*waited != kWaitObject0 && *waited != kWaitAbandoned)) {
    (void)platform.close_handle(lock.mutex);
    (void)platform.close_private_namespace(lock.private_namespace);
    return fail(SandboxErrorCode::AclLockFailed);
  }
  return lock;
}

void release_acl_lock(Platform& platform, const AclLock& lock) {
  (void)platform.release_mutex(lock.mutex);
  (void)platform.close_handle(lock.mutex);
  (void)platform.close_private_namespace(lock.private_namespace);
}

SandboxExpected<SandboxLease> prepare_state(Platform& platform, const Policy& policy) {
  auto lock = acquire_acl_lock(platform);
  if (!lock) return std::unexpected(lock.error());
  SandboxLease lease;
  if (auto prepared = prepare_locked(platform, lease); !prepared) {
    // The half-made run directory stays; a later recovery removes it.
    close_if_real(platform, lease.live_marker);
    release_acl_lock(platform, *lock);
    return std::unexpected(prepared.error());
  }
  const auto granted = apply_policy_grants(platform, lease, policy);
  release_acl_lock(platform, *lock);
  if (!granted) {
    drop_sandbox_lease(platform, std::move(lease));
    return std::unexpected(granted.error());
  }
  return lease;
}

SandboxStatus cleanup_state(Platform& platform, SandboxLease& lease) {
  if (lease.cleaned) return {};
  auto lock = acquire_acl_lock(platform);
  if (!lock) return std::unexpected(lock.error());
  const auto cleaned = [&]() -> SandboxStatus {
    const auto state_root = parent_path(lease.run_directory);
    if (!state_root) return fail(SandboxErrorCode::StateCleanupFailed);
    Discard discard(platform, *state_root);
    // What the handler left is judged by the DACLs as they stood when it ended, so before
    // scratch's own entry goes. Processes of a job that did not drain may still write there:
    // scratch, with its entry, waits for the recovery that ends them.
    const bool handler_ended = !lease.job_left_running;
    if (handler_ended &&
        !remove_handler_objects(platform, lease.scratch_path, lease.profile_sid, discard)) {
      return fail(SandboxErrorCode::StateCleanupFailed);
    }
    const ScratchEntry scratch_entry =
        handler_ended ? ScratchEntry::Revoke : ScratchEntry::KeepForRecovery;
    if (auto revoked = revoke_journal_entries(platform, lease.journal.entries, lease.profile_sid,
                                              lease.scratch_path, scratch_entry);
        !revoked) {
      return revoked;
    }
    if (auto deleted = delete_profile(platform, lease.profile_name); !deleted) return deleted;
    for (auto& grant : lease.grants) close_if_real(platform, grant.handle);
    lease.grants.clear();
    if (!handler_ended) {
      // Written before the job's handle closed; once more when that failed.
      if (!lease.left_recorded) {
        if (auto recorded = write_process_record(platform, lease); !recorded) return recorded;
        lease.left_recorded = true;
      }
    } else {
      close_if_real(platform, lease.live_marker);
      if (!remove_directory_tree(platform, lease.run_directory, discard)) {
        return fail(SandboxErrorCode::StateCleanupFailed);
      }
    }
    lease.cleaned = true;
    return {};
  }();
  // The lock is released on every path, the failed removal included.
  release_acl_lock(platform, *lock);
  return cleaned;
}

void drop_sandbox_lease(Platform& platform, SandboxLease lease) {
  if (!lease.cleaned) (void)cleanup_state(platform, lease);
  for (auto& grant : lease.grants) close_if_real(platform, grant.handle);
  close_if_real(platform, lease.live_marker);
}

}  // namespace kavor::sandbox
