#include "core/run_stages.hpp"

namespace kavor::sandbox {

SandboxExpected<SandboxLease> SystemRunStages::prepare_state(const Policy& /*policy*/) {
  return fail(SandboxErrorCode::StateUnavailable);
}

SandboxExpected<std::uint32_t> SystemRunStages::run_sandboxed_process(
    const Policy& /*policy*/, const SandboxLease& /*lease*/) {
  return fail(SandboxErrorCode::ProcessCreateFailed);
}

SandboxStatus SystemRunStages::cleanup_state(SandboxLease& lease) {
  if (lease.cleaned) return {};
  if (is_real_handle(lease.live_marker)) (void)platform_.close_handle(lease.live_marker);
  lease.live_marker = kNullHandle;
  lease.cleaned = true;
  return {};
}

void SystemRunStages::drop_sandbox_lease(SandboxLease lease) {
  if (!lease.cleaned) (void)cleanup_state(lease);
  for (const auto& grant : lease.grants) {
    if (is_real_handle(grant.handle)) (void)platform_.close_handle(grant.handle);
  }
  if (is_real_handle(lease.live_marker)) (void)platform_.close_handle(lease.live_marker);
}

}  // namespace kavor::sandbox
