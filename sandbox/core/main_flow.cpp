// The sandbox's main flow: probe, policy and result channels, and the run stages in order.

#include "core/main_flow.hpp"

#include <algorithm>
#include <optional>

#include "core/descriptor_block.hpp"
#include "core/handle_io.hpp"
#include "core/json_text.hpp"
#include "core/policy.hpp"

namespace kavor::sandbox {

namespace {

// Copies the inherited handle within this process with the same access, and leaves the inherited
// handle open. A failed call and a result that is not a real handle both become
// ProtocolDuplicateFailed.
SandboxExpected<Handle> duplicate_private(Platform& platform, Handle handle) {
  const Handle self = platform.get_current_process();
  auto duplicate = platform.duplicate_handle(self, handle, self, 0, false, kDuplicateSameAccess);
  if (!duplicate || !is_real_handle(*duplicate)) {
    return fail(SandboxErrorCode::ProtocolDuplicateFailed);
  }
  return *duplicate;
}

// Steps after the result channel exists: the outcome is either the handler's exit code or the
// code that ends up in the failure result.
SandboxExpected<std::uint32_t> run_with_result_channel(Platform& platform, RunStages& stages) {
  // The policy comes from the block's policy descriptor. The steps are read, parse, prepare, run
  // and clean, and any failure before prepare_state leaves nothing to clean up.
  const auto inherited = inherited_descriptor_handle(platform, kPolicyDescriptor);
  if (!inherited) return fail(inherited.error());
  const auto policy_handle = duplicate_private(platform, *inherited);
  if (!policy_handle) return fail(policy_handle.error());

  auto bytes = read_policy_bytes(platform, *policy_handle);
  (void)platform.close_handle(*policy_handle);
  if (!bytes) return fail(bytes.error());

  auto policy = parse_policy(*bytes);
  if (!policy) return fail(policy.error());

  auto lease = stages.prepare_state(*policy);
  if (!lease) return fail(lease.error());

  auto outcome = stages.run_sandboxed_process(*policy, *lease);
  // Cleanup runs whatever the outcome was. Its failure replaces even a successful exit code, so a
  // run whose state could not be cleaned never reports success.
  if (const auto cleanup = stages.cleanup_state(*lease); !cleanup) {
    outcome = fail(cleanup.error());
  }
  // The lease goes first; the policy and then its bytes follow as the scope ends.
  stages.drop_sandbox_lease(std::move(*lease));
  return outcome;
}

}  // namespace

std::string failure_result_text(SandboxErrorCode code) {
  CompactObject result;
  result.set_string("protocol", kResultProtocol);
  result.set_bool("ok", false);
  result.set_string("code", error_code_name(code));
  return result.text();
}

std::string success_result_text(std::uint32_t exit_code) {
  CompactObject result;
  result.set_string("protocol", kResultProtocol);
  result.set_bool("ok", true);
  result.set_unsigned("exit_code", exit_code);
  return result.text();
}

SandboxExpected<std::vector<std::uint8_t>> read_policy_bytes(Platform& platform, Handle handle) {
  auto bytes = read_up_to(platform, handle, kPolicyReadLimit);
  if (!bytes) return fail(SandboxErrorCode::PolicyReadFailed);
  return std::move(*bytes);
}

SandboxStatus run_sandbox(Platform& platform, RunStages& stages,
                          std::span<const std::u16string_view> args) {
  // The probe answers on standard output and succeeds without reading any descriptor. A missing
  // output handle is ignored.
  if (args.size() >= 2 && args[1] == kProbeSwitch) {
    const auto output = platform.get_std_handle(kStdOutputHandle);
    if (output && is_real_handle(*output)) (void)write_all(platform, *output, kProbeReply);
    return {};
  }

  // The result channel is opened before the policy is read, so that a failure to read or parse the
  // policy can still be reported on it.
  const auto inherited = inherited_descriptor_handle(platform, kResultDescriptor);
  if (!inherited) return fail(inherited.error());
  const auto result_handle = duplicate_private(platform, *inherited);
  if (!result_handle) return fail(result_handle.error());

  const auto outcome = run_with_result_channel(platform, stages);
  const std::string text =
      outcome ? success_result_text(*outcome) : failure_result_text(outcome.error());
  // The result text is written whatever the outcome, and a failed write takes precedence over the
  // outcome's own error code.
  const bool written = write_all(platform, *result_handle, text);
  (void)platform.close_handle(*result_handle);
  if (!written) return fail(SandboxErrorCode::ResultWriteFailed);
  if (!outcome) return fail(outcome.error());
  // For example, a handler that exits with 3 makes this process exit with 3 after the result is
  // written; exit code 0 returns to sandbox_main, which returns 0.
  if (*outcome != 0) platform.exit_process(*outcome);
  return {};
}

int sandbox_main(Platform& platform, RunStages& stages, std::span<const std::u16string_view> args) {
  const auto status = run_sandbox(platform, stages, args);
  if (status) return 0;
  std::string line(error_code_name(status.error()));
  line.push_back('\n');
  const auto error_output = platform.get_std_handle(kStdErrorHandle);
  if (error_output && is_real_handle(*error_output)) (void)write_all(platform, *error_output, line);
  // Every failure, whatever its code, gives the same exit status. Only the error name on standard
  // error tells the failures apart.
  return kSandboxFailureStatus;
}

}  // namespace kavor::sandbox
