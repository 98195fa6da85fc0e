// Processes and jobs of the simulation: not built yet.

#include "platform/linux/simulation_platform.hpp"

namespace kavor::sandbox {

// Does nothing, because initialize_proc_thread_attribute_list here never builds a list, so there
// is nothing to release.
void SimulationPlatform::delete_proc_thread_attribute_list(AttributeList /*list*/) {}

// Like every other process and job call in this file, it changes no state and reports
// kErrorCallNotImplemented (120), so any launch path that needs it fails on the simulation.
WinResult<Handle> SimulationPlatform::create_job_object(std::u16string_view /*name_nul*/) {
  return std::unexpected(kErrorCallNotImplemented);
}

WinStatus SimulationPlatform::set_information_job_object(
    Handle /*job*/, std::uint32_t /*information_class*/,
    std::span<const std::uint8_t> /*information*/) {
  return std::unexpected(kErrorCallNotImplemented);
}

WinStatus SimulationPlatform::assign_process_to_job_object(Handle /*job*/, Handle /*process*/) {
  return std::unexpected(kErrorCallNotImplemented);
}

WinStatus SimulationPlatform::initialize_proc_thread_attribute_list(
    AttributeList /*list*/, std::uint32_t /*attribute_count*/, std::size_t& size) {
  // Sets size to 0 before failing, so a caller that sizes a buffer from it sees zero bytes needed
  // rather than a stale value.
  size = 0;
  return std::unexpected(kErrorCallNotImplemented);
}

WinStatus SimulationPlatform::update_proc_thread_attribute(AttributeList /*list*/,
                                                           std::uint64_t /*attribute*/,
                                                           const void* /*value*/,
                                                           std::size_t /*size*/) {
  return std::unexpected(kErrorCallNotImplemented);
}

// Creates no process and leaves the command-line buffer and the startup information untouched.
WinResult<ProcessInformation> SimulationPlatform::create_process(
    std::u16string_view /*application_nul*/, std::span<char16_t> /*command_line_nul*/,
    bool /*inherit_handles*/, std::uint32_t /*creation_flags*/,
    std::span<const char16_t> /*environment*/, std::u16string_view /*current_directory_nul*/,
    const StartupInfoEx& /*startup*/) {
  return std::unexpected(kErrorCallNotImplemented);
}

WinStatus SimulationPlatform::terminate_process(Handle /*process*/, std::uint32_t /*exit_code*/) {
  return std::unexpected(kErrorCallNotImplemented);
}

// Reports failure as 120 through the error channel, not as the (DWORD)-1 result that Windows
// returns.
WinResult<std::uint32_t> SimulationPlatform::resume_thread(Handle /*thread*/) {
  return std::unexpected(kErrorCallNotImplemented);
}

WinResult<std::uint32_t> SimulationPlatform::get_exit_code_process(Handle /*process*/) {
  return std::unexpected(kErrorCallNotImplemented);
}

WinResult<std::uint32_t> SimulationPlatform::get_process_mitigation_policy(
    Handle /*process*/, std::uint32_t /*policy*/) {
  return std::unexpected(kErrorCallNotImplemented);
}

}  // namespace kavor::sandbox
