// kavor_sandbox: runs one tool handler in a Windows AppContainer under a job object.

#include <string_view>
#include <vector>

#include "core/main_flow.hpp"
#include "core/run_stages.hpp"

#ifdef _WIN32
#include "platform/windows/windows_platform.hpp"
#else
#include <cstdio>

#include "platform/linux/simulation_platform.hpp"
#endif

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv, argv + argc);
#ifdef _WIN32
  kavor::sandbox::WindowsPlatform platform;
#else
  // Nothing is isolated on Linux: without the explicit switch this build must not be taken for a
  // sandbox, neither by the probe nor by a run.
  if (!kavor::sandbox::simulation_enabled()) {
    std::fputs(
        "kavor_sandbox: this Linux build isolates nothing and only simulates the Windows "
        "sandbox; set KAVOR_SANDBOX_SIMULATION=1 to run the simulation\n",
        stderr);
    return kavor::sandbox::kSandboxFailureStatus;
  }
  kavor::sandbox::SimulationPlatform platform;
#endif
  kavor::sandbox::SystemRunStages stages(platform);
  return kavor::sandbox::sandbox_main(platform, stages, args);
}
