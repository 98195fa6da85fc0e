/*
 * Implements the Windows side of the sandbox's platform calls by converting the portable Handle
 * integer to a native HANDLE through std::uintptr_t, calling the matching Win32 function, and
 * turning a FALSE result into std::unexpected carrying GetLastError(). Buffer sizes given to
 * ReadFile and WriteFile are capped at the DWORD range, so an oversized span yields a short
 * transfer. DeriveCapabilitySidsFromName is looked up once and the pointer is kept in a
 * function-local static, the only state the file holds.
 */
#include "platform/windows/windows_platform.hpp"

#include <windows.h>

#include <algorithm>
#include <limits>

namespace kavor::sandbox {

namespace {

// The round trip through std::uintptr_t requires Handle to be wide enough for a pointer;
// from_native is the exact inverse.
HANDLE to_native(Handle handle) {
  return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(handle));
}

Handle from_native(HANDLE handle) {
  return static_cast<Handle>(reinterpret_cast<std::uintptr_t>(handle));
}

// For example, a size of 5,000,000,000 becomes 4,294,967,295, so the call moves at most that many
// bytes and reports the smaller count.
DWORD clamp_to_dword(std::size_t size) {
  return static_cast<DWORD>(std::min<std::size_t>(size, std::numeric_limits<DWORD>::max()));
}

// DeriveCapabilitySidsFromName has no entry in the import libraries of the toolchain, so it is
// looked up in kernelbase.dll when first used.
using DeriveCapabilitySidsFromNameFn = BOOL(WINAPI*)(LPCWSTR, PSID**, DWORD*, PSID**, DWORD*);

// The lambda runs once under C++ static initialisation, and a null result is cached as well, so a
// missing export is never looked up again.
DeriveCapabilitySidsFromNameFn derive_capability_sids_function() {
  static const DeriveCapabilitySidsFromNameFn function = [] {
    HMODULE module = GetModuleHandleW(L"kernelbase.dll");
    // GetModuleHandleW does not load the module; it returns null when kernelbase.dll is not
    // already in the process.
    if (module == nullptr) return DeriveCapabilitySidsFromNameFn{};
    return reinterpret_cast<DeriveCapabilitySidsFromNameFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "DeriveCapabilitySidsFromName")));
  }();
  return function;
}

}  // namespace

// Only the reserved count and pointer are kept; every other STARTUPINFOW field is discarded.
StartupReserved WindowsPlatform::get_startup_info() {
  STARTUPINFOW info{};
  info.cb = sizeof(info);
  GetStartupInfoW(&info);
  return {info.cbReserved2, info.lpReserved2};
}

Handle WindowsPlatform::get_current_process() {
  return from_native(GetCurrentProcess());
}

WinResult<Handle> WindowsPlatform::duplicate_handle(Handle source_process, Handle source,
                                                    Handle target_process,
                                                    std::uint32_t desired_access, bool inherit,
                                                    std::uint32_t options) {
  HANDLE duplicate = nullptr;
  // On success the new handle is valid in target_process, which need not be this process.
  if (!DuplicateHandle(to_native(source_process), to_native(source), to_native(target_process),
                       &duplicate, desired_access, inherit ? TRUE : FALSE, options)) {
    return std::unexpected(GetLastError());
  }
  return from_native(duplicate);
}

WinResult<std::uint32_t> WindowsPlatform::read_file(Handle file, std::span<std::uint8_t> buffer) {
  DWORD got = 0;
  // A null OVERLAPPED pointer makes the read synchronous; success with got equal to 0 can mean end
  // of file.
  if (!ReadFile(to_native(file), buffer.data(), clamp_to_dword(buffer.size()), &got, nullptr)) {
    return std::unexpected(GetLastError());
  }
  return got;
}

WinResult<std::uint32_t> WindowsPlatform::write_file(Handle file,
                                                     std::span<const std::uint8_t> bytes) {
  DWORD put = 0;
  if (!WriteFile(to_native(file), bytes.data(), clamp_to_dword(bytes.size()), &put, nullptr)) {
    return std::unexpected(GetLastError());
  }
  return put;
}

bool WindowsPlatform::close_handle(Handle handle) {
  return CloseHandle(to_native(handle)) != 0;
}

Handle WindowsPlatform::get_std_handle(std::uint32_t which) {
  return from_native(GetStdHandle(which));
}

void WindowsPlatform::exit_process(std::uint32_t exit_code) {
  ExitProcess(exit_code);
}

WinResult<DerivedSidArrays> WindowsPlatform::derive_capability_sids_from_name(
    std::u16string_view name_nul) {
  const auto function = derive_capability_sids_function();
  // A failed lookup is reported through the same error channel as a failed call.
  if (function == nullptr) return std::unexpected(static_cast<std::uint32_t>(ERROR_PROC_NOT_FOUND));
  PSID* groups = nullptr;
  DWORD group_count = 0;
  PSID* capabilities = nullptr;
  DWORD capability_count = 0;
  // Only data() is passed, so name_nul must end with a NUL inside its storage; the view's length
  // is ignored.
  if (!function(reinterpret_cast<LPCWSTR>(name_nul.data()), &groups, &group_count, &capabilities,
                &capability_count)) {
    return std::unexpected(GetLastError());
  }
  // The arrays come back as raw pointers; nothing in this method releases them.
  return DerivedSidArrays{groups, group_count, capabilities, capability_count};
}

void WindowsPlatform::local_free(void* memory) {
  LocalFree(memory);
}

}  // namespace kavor::sandbox
