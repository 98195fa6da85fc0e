#pragma once
// Linux simulation of the sandbox's Windows calls. Real descriptors, pipes and files stand in
// where Linux has them; what only Windows has is simulated:
// - the C-runtime descriptor block of the start-up information comes, as its exact bytes in
//   hexadecimal, from the environment variable KAVOR_SANDBOX_SIM_DESCRIPTOR_BLOCK;
// - a handle value names the Linux descriptor handle / 4 - 1 (descriptor 4 is handle 20);
// - the current-process pseudo handle is -1, as on Windows.
// The simulation isolates nothing. The program refuses to run on it unless
// KAVOR_SANDBOX_SIMULATION is set to 1.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace kavor::sandbox {

inline constexpr const char* kSimulationEnableVariable = "KAVOR_SANDBOX_SIMULATION";
inline constexpr const char* kSimulationDescriptorBlockVariable =
    "KAVOR_SANDBOX_SIM_DESCRIPTOR_BLOCK";

constexpr Handle simulated_handle_for_descriptor(int descriptor) {
  return 4 * (static_cast<Handle>(descriptor) + 1);
}
std::optional<int> simulated_descriptor_for_handle(Handle handle);

// True when KAVOR_SANDBOX_SIMULATION is exactly "1".
bool simulation_enabled();

// Bytes of a hexadecimal text (either case, two digits a byte); nullopt when it is malformed.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view hex);

class SimulationPlatform final : public Platform {
 public:
  // Ignores SIGPIPE, so that writing to a pipe without reader fails instead of killing us.
  SimulationPlatform();

  StartupReserved get_startup_info() override;
  Handle get_current_process() override;
  WinResult<Handle> duplicate_handle(Handle source_process, Handle source, Handle target_process,
                                     std::uint32_t desired_access, bool inherit,
                                     std::uint32_t options) override;
  WinResult<std::uint32_t> read_file(Handle file, std::span<std::uint8_t> buffer) override;
  WinResult<std::uint32_t> write_file(Handle file, std::span<const std::uint8_t> bytes) override;
  bool close_handle(Handle handle) override;
  Handle get_std_handle(std::uint32_t which) override;
  void exit_process(std::uint32_t exit_code) override;
  WinResult<DerivedSidArrays> derive_capability_sids_from_name(
      std::u16string_view name_nul) override;
  void local_free(void* memory) override;

 private:
  std::optional<std::vector<std::uint8_t>> block_;
};

}  // namespace kavor::sandbox
