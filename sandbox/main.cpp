// kavor_sandbox: runs one tool handler in a Windows AppContainer under a job object.

#include <string>
#include <string_view>
#include <vector>

#include "core/main_flow.hpp"
#include "core/run_stages.hpp"

#ifdef _WIN32
#include "backends/windows/windows_platform.hpp"

// UTF-16 entry (-municode): the arguments are compared as Windows passes them.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::u16string_view> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(reinterpret_cast<const char16_t*>(argv[i]));
  kavor::sandbox::WindowsPlatform platform;
  kavor::sandbox::SystemRunStages stages(platform);
  return kavor::sandbox::sandbox_main(platform, stages, args);
}

#else
#include <cstdio>

#include "backends/simulation/simulation_platform.hpp"
#include "core/wide_text.hpp"
#include "platform/fault_injection.hpp"

int main(int argc, char** argv) {
  // Nothing is isolated on Linux: without the explicit switch this build must not be taken for a
  // sandbox, neither by the probe nor by a run.
  if (!kavor::sandbox::simulation_enabled()) {
    std::fputs(
        "kavor_sandbox: this Linux build isolates nothing and only simulates the Windows "
        "sandbox; set KAVOR_SANDBOX_SIMULATION=1 to run the simulation\n",
        stderr);
    return kavor::sandbox::kSandboxFailureStatus;
  }
  auto simulation = kavor::sandbox::SimulationPlatform::from_environment();
  if (!simulation) {
    std::fprintf(stderr, "kavor_sandbox: %s\n", simulation.error().c_str());
    return kavor::sandbox::kSandboxFailureStatus;
  }
  auto platform = kavor::sandbox::FaultInjectingPlatform::from_environment(**simulation);
  if (!platform) {
    std::fprintf(stderr, "kavor_sandbox: %s\n", platform.error().c_str());
    return kavor::sandbox::kSandboxFailureStatus;
  }
  std::vector<std::u16string> wide_args;
  for (int i = 0; i < argc; ++i) wide_args.push_back(kavor::sandbox::to_wide(argv[i]));
  const std::vector<std::u16string_view> args(wide_args.begin(), wide_args.end());
  kavor::sandbox::SystemRunStages stages(**platform);
  return kavor::sandbox::sandbox_main(**platform, stages, args);
}
#endif
