#pragma once
// The three stages of a run after the policy is valid: state preparation, the sandboxed run of
// the handler and cleanup.

#include <cstdint>
#include <string>

#include "core/error_code.hpp"
#include "core/lease.hpp"
#include "core/policy.hpp"
#include "platform/platform.hpp"

namespace kavor::sandbox {

class RunStages {
 public:
  virtual ~RunStages() = default;
  virtual SandboxExpected<SandboxLease> prepare_state(const Policy& policy) = 0;
  // The handler's exit code.
  virtual SandboxExpected<std::uint32_t> run_sandboxed_process(const Policy& policy,
                                                               SandboxLease& lease) = 0;
  // Does nothing for a lease that is already cleaned.
  virtual SandboxStatus cleanup_state(SandboxLease& lease) = 0;
  // Releases the lease; a lease that is not cleaned gets one more cleanup attempt first, whose
  // outcome is ignored.
  virtual void drop_sandbox_lease(SandboxLease lease) = 0;
};

// The stages on the host system.
class SystemRunStages final : public RunStages {
 public:
  explicit SystemRunStages(Platform& platform) : platform_(platform) {}

  SandboxExpected<SandboxLease> prepare_state(const Policy& policy) override;
  SandboxExpected<std::uint32_t> run_sandboxed_process(const Policy& policy,
                                                       SandboxLease& lease) override;
  SandboxStatus cleanup_state(SandboxLease& lease) override;
  void drop_sandbox_lease(SandboxLease lease) override;

 private:
  Platform& platform_;
};

}  // namespace kavor::sandbox
