#pragma once
// Program entry of the sandbox: the probe, the result and policy channels from the inherited
// descriptor block, the run's stages, the result and the exit status.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error_code.hpp"
#include "core/run_stages.hpp"
#include "platform/platform.hpp"

namespace kavor::sandbox {

// Compared in UTF-16, so that no look-alike survives a code-page conversion.
inline constexpr std::u16string_view kProbeSwitch = u"--probe-child";
inline constexpr std::string_view kProbeReply =
    "{\"available\":true,\"mechanism\":\"windows-lpac-job\",\"version\":\"1\"}\n";
inline constexpr std::string_view kResultProtocol = "kavor-windows-sandbox-result-v1";
inline constexpr std::uint32_t kResultDescriptor = 4;
inline constexpr std::uint32_t kPolicyDescriptor = 5;
// One byte past the policy limit, so that an over-long policy is rejected by its parser.
inline constexpr std::size_t kPolicyReadLimit = kPolicyMaxBytes + 1;
inline constexpr int kSandboxFailureStatus = 125;

std::string failure_result_text(SandboxErrorCode code);
std::string success_result_text(std::uint32_t exit_code);

// Reads until the end of the data, never more than kPolicyReadLimit bytes.
SandboxExpected<std::vector<std::uint8_t>> read_policy_bytes(Platform& platform, Handle handle);

// `args` holds the program name first. Ends the process itself after a successful run whose
// exit code is not 0.
SandboxStatus run_sandbox(Platform& platform, RunStages& stages,
                          std::span<const std::u16string_view> args);

// Runs the sandbox and returns the exit status; a failure's code goes to standard error.
int sandbox_main(Platform& platform, RunStages& stages, std::span<const std::u16string_view> args);

}  // namespace kavor::sandbox
