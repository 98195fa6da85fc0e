#pragma once
// The per-user lock, the state root under LOCALAPPDATA, the recovery of stale runs, the
// preparation of a new run and its cleanup.

#include <optional>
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
// Beside the state root: what a run's removal may not delete goes there, under random names.
inline constexpr std::string_view kDiscardName = "KavorSandboxDiscarded";

// The discard folder's path, beside the state root; nullopt when the root has no parent.
std::optional<std::string> discard_folder_path(std::string_view state_root);

// The per-user lock: a mutex in a private namespace bound to the user's SID, so that no other
// user can create or hold it first.
struct AclLock {
  Handle private_namespace = kNullHandle;
  Handle mutex = kNullHandle;
};

// The owned per-user lock; the caller releases it.
SandboxExpected<AclLock> acquire_acl_lock(Platform& platform);
void release_acl_lock(Platform& platform, const AclLock& lock);

SandboxExpected<SandboxLease> prepare_state(Platform& platform, const Policy& policy);
SandboxStatus cleanup_state(Platform& platform, SandboxLease& lease);
// Releases the lease: one more cleanup when it is not cleaned (outcome ignored), then its
// handles.
void drop_sandbox_lease(Platform& platform, SandboxLease lease);

}  // namespace kavor::sandbox
