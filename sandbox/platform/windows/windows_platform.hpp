/*
 * Declares the Windows implementation of the Platform interface, grouping process and handle
 * calls, file I/O, file-system and directory calls, mutex, wait and job calls, security-descriptor
 * and token queries, random bytes, and AppContainer profile and SID operations. Each override maps
 * portable types (Handle, spans, UTF-16 string views) onto Win32 arguments and reports failure
 * through WinResult or WinStatus, which in the shown definitions carry the GetLastError() code.
 * Arguments whose names end in _nul are handed on by pointer, so the views must contain their
 * terminating NUL. The class declares no data members.
 */
#pragma once
// The sandbox's platform operations, each forwarded to its Windows call (UTF-16 calls only).

#include "platform/platform.hpp"

namespace kavor::sandbox {

// Marked final, with no fields, so separate instances behave alike apart from the process-wide
// cached function pointer in the source file.
class WindowsPlatform final : public Platform {
 public:
  StartupReserved get_startup_info() override;
  Handle get_current_process() override;
  void exit_process(std::uint32_t exit_code) override;

  // desired_access and options are forwarded unchanged to DuplicateHandle, and the returned handle
  // belongs to target_process.
  WinResult<Handle> duplicate_handle(Handle source_process, Handle source, Handle target_process,
                                     std::uint32_t desired_access, bool inherit,
                                     std::uint32_t options) override;
  // The count returned may be below buffer.size(), including when the span exceeds the DWORD
  // range; write_file behaves the same way.
  WinResult<std::uint32_t> read_file(Handle file, std::span<std::uint8_t> buffer) override;
  WinResult<std::uint32_t> write_file(Handle file, std::span<const std::uint8_t> bytes) override;
  WinStatus flush_file_buffers(Handle file) override;
  WinStatus close_handle(Handle handle) override;
  WinResult<Handle> get_std_handle(std::uint32_t which) override;

  // access, share, disposition and flags are Win32 constants carried as plain 32-bit integers.
  WinResult<Handle> create_file(std::u16string_view path_nul, std::uint32_t access,
                                std::uint32_t share, std::uint32_t disposition,
                                std::uint32_t flags) override;
  WinResult<std::uint32_t> get_file_attributes(std::u16string_view path_nul) override;
  WinResult<FileInformation> get_file_information_by_handle(Handle file) override;
  WinResult<std::uint32_t> get_final_path_name_by_handle(Handle file, std::span<char16_t> buffer,
                                                         std::uint32_t flags) override;
  WinResult<FindFirst> find_first_file(std::u16string_view pattern_nul) override;
  WinResult<FindData> find_next_file(Handle search) override;
  WinStatus find_close(Handle search) override;
  WinStatus move_file_ex(std::u16string_view from_nul, std::u16string_view to_nul,
                         std::uint32_t flags) override;
  WinStatus create_directory(std::u16string_view path_nul) override;
  WinResult<std::u16string> get_environment_variable(std::u16string_view name_nul) override;
  WinStatus remove_directory(std::u16string_view path_nul) override;
  WinStatus delete_file(std::u16string_view path_nul) override;
  WinResult<std::uint32_t> get_windows_directory(std::span<char16_t> buffer) override;
  WinResult<Handle> create_mutex(std::u16string_view name_nul) override;
  WinStatus release_mutex(Handle mutex) override;
  // On success the value is the wait result code, not a handle or byte count.
  WinResult<std::uint32_t> wait_for_single_object(Handle object,
                                                  std::uint32_t milliseconds) override;
  WinStatus sleep(std::uint32_t milliseconds) override;
  WinResult<Handle> open_job_object(std::uint32_t access, bool inherit,
                                    std::u16string_view name_nul) override;
  WinStatus terminate_job_object(Handle job, std::uint32_t exit_code) override;
  WinResult<JobBasicAccounting> query_information_job_object(Handle job) override;

  WinResult<Bytes> get_security_info(Handle object, std::uint32_t object_type,
                                     std::uint32_t information) override;
  WinStatus set_security_info(Handle object, std::uint32_t object_type, std::uint32_t information,
                              std::span<const std::uint8_t> dacl) override;
  WinResult<Bytes> get_named_security_info(std::u16string_view path_nul, std::uint32_t object_type,
                                           std::uint32_t information) override;
  WinStatus set_named_security_info(std::u16string_view path_nul, std::uint32_t object_type,
                                    std::uint32_t information,
                                    std::span<const std::uint8_t> dacl) override;

  WinResult<Handle> open_process_token(Handle process, std::uint32_t access) override;
  // return_length is written through the reference, so callers read the reported size after the
  // call.
  WinStatus get_token_information(Handle token, std::uint32_t information_class,
                                  std::span<std::uint8_t> buffer,
                                  std::uint32_t& return_length) override;

  WinStatus bcrypt_gen_random(std::span<std::uint8_t> buffer, std::uint32_t flags) override;

  WinResult<Bytes> create_app_container_profile(std::u16string_view name_nul,
                                                std::u16string_view display_name_nul,
                                                std::u16string_view description_nul) override;
  WinResult<Bytes> derive_app_container_sid_from_app_container_name(
      std::u16string_view name_nul) override;
  WinStatus delete_app_container_profile(std::u16string_view name_nul) override;
  // The returned SID arrays are raw allocations; local_free is the forwarding call to LocalFree
  // that can release such memory.
  WinResult<DerivedCapabilitySids> derive_capability_sids_from_name(
      std::u16string_view name_nul) override;
};

}  // namespace kavor::sandbox
