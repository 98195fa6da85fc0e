#pragma once
// The sandbox's platform operations, each forwarded to its Windows call.

#include "platform/platform.hpp"

namespace kavor::sandbox {

class WindowsPlatform final : public Platform {
 public:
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
};

}  // namespace kavor::sandbox
