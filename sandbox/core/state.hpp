#pragma once
// The per-user lock, the state root under LOCALAPPDATA, the recovery of stale runs, the
// preparation of a new run and its cleanup.

#include <string>
#include <string_view>

#include "core/error_code.hpp"
#include "core/lease.hpp"
#include "core/policy.hpp"
#include "platform/platform.hpp"

namespace kavor::sandbox {

inline constexpr std::uint32_t kAclLockWaitMilliseconds = 30'000;
inline constexpr std::string_view kStateRootName = "KavorSandbox";
inline constexpr std::string_view kLiveMarkerName = "live";
inline constexpr std::string_view kScratchName = "scratch";
// Beside the state root: what the user can neither list nor re-DACL goes there.
inline constexpr std::string_view kDiscardName = "KavorSandboxDiscarded";

// The per-user lock: a mutex in a private namespace bound to the user's SID, so that no other
// user can create or hold it first.
struct AclLock {
  Handle private_namespace = kNullHandle;
  Handle mutex = kNullHandle;
};

// The owned per-user lock; the caller releases it.
SandboxExpected<AclLock> acquire_acl_lock(Platform& platform);
void release_acl_lock(Platform& platform, const AclLock& lock);

// The discard folder of a state root: its sibling kDiscardName.
std::string discard_directory_of(std::string_view state_root);
// Removes a run directory and everything in it; links and junctions inside are removed
// themselves, never followed. A directory inside that the user can neither list nor re-DACL is
// moved into `discard` (made when needed) when it is not empty; so is the handler's directory
// at the top of a branch (a child of scratch) holding an object that refuses its DELETE open
// even after its own directory was given the state directories' DACL.
bool remove_directory_tree(Platform& platform, std::string_view path, std::string_view discard);
// Removes what it can of the discard folder's content; never fails.
void empty_discard_directory(Platform& platform, std::string_view discard);

SandboxExpected<SandboxLease> prepare_state(Platform& platform, const Policy& policy);
SandboxStatus cleanup_state(Platform& platform, SandboxLease& lease);
// Releases the lease: one more cleanup when it is not cleaned (outcome ignored), then its
// handles.
void drop_sandbox_lease(Platform& platform, SandboxLease lease);

}  // namespace kavor::sandbox
