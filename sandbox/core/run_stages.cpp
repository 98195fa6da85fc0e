// The run stages on a real platform: state preparation, the sandboxed process, and cleanup.

#include "core/run_stages.hpp"

#include "core/launch.hpp"
#include "core/state.hpp"

namespace kavor::sandbox {

SandboxExpected<SandboxLease> SystemRunStages::prepare_state(const Policy& policy) {
  return kavor::sandbox::prepare_state(platform_, policy);
}

SandboxExpected<std::uint32_t> SystemRunStages::run_sandboxed_process(const Policy& policy,
                                                                      SandboxLease& lease) {
  return kavor::sandbox::run_sandboxed_process(platform_, policy, lease);
}

SandboxStatus SystemRunStages::cleanup_state(SandboxLease& lease) {
  return kavor::sandbox::cleanup_state(platform_, lease);
}

void SystemRunStages::drop_sandbox_lease(SandboxLease lease) {
  kavor::sandbox::drop_sandbox_lease(platform_, std::move(lease));
}

}  // namespace kavor::sandbox
