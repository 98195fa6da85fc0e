#pragma once
// The sandbox's view of the operating system: one operation per Windows call, in Windows
// shapes (handle values, Windows error numbers, raw byte layouts). The Windows backend forwards
// each operation to its call; the Linux simulation imitates enough of them to run every rule of
// the portable core.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

namespace kavor::sandbox {

// A Windows handle value as carried in the inherited descriptor block.
using Handle = std::uint64_t;

inline constexpr Handle kNullHandle = 0;
inline constexpr Handle kInvalidHandleValue = ~Handle{0};

// A handle value that names an object: neither 0 nor INVALID_HANDLE_VALUE.
constexpr bool is_real_handle(Handle handle) {
  return handle != kNullHandle && handle != kInvalidHandleValue;
}

// Windows error numbers that the core tests.
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorGenFailure = 31;
inline constexpr std::uint32_t kErrorBrokenPipe = 109;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;
inline constexpr std::uint32_t kErrorNoData = 232;
// WSAEINTR: an interrupted call that should simply be repeated.
inline constexpr std::uint32_t kErrorInterrupted = 10004;

inline constexpr std::uint32_t kDuplicateSameAccess = 0x2;
inline constexpr std::uint32_t kStdInputHandle = static_cast<std::uint32_t>(-10);
inline constexpr std::uint32_t kStdOutputHandle = static_cast<std::uint32_t>(-11);
inline constexpr std::uint32_t kStdErrorHandle = static_cast<std::uint32_t>(-12);

// A Windows call's failure: the thread's last error after the call (or an HRESULT where the
// call returns one).
template <typename T>
using WinResult = std::expected<T, std::uint32_t>;

// The two start-up information fields that carry the C-runtime descriptor block.
struct StartupReserved {
  std::uint16_t cb_reserved2 = 0;
  const std::uint8_t* lp_reserved2 = nullptr;
};

// What DeriveCapabilitySidsFromName hands back; released with local_free.
struct DerivedSidArrays {
  void** group_sids = nullptr;
  std::uint32_t group_count = 0;
  void** capability_sids = nullptr;
  std::uint32_t capability_count = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // GetStartupInfoW (the structure zeroed before the call).
  virtual StartupReserved get_startup_info() = 0;
  // GetCurrentProcess: the pseudo handle of the current process.
  virtual Handle get_current_process() = 0;
  // DuplicateHandle: the new handle, or the last error.
  virtual WinResult<Handle> duplicate_handle(Handle source_process, Handle source,
                                             Handle target_process, std::uint32_t desired_access,
                                             bool inherit, std::uint32_t options) = 0;
  // ReadFile: the number of bytes read (0 at the end of a file), or the last error.
  virtual WinResult<std::uint32_t> read_file(Handle file, std::span<std::uint8_t> buffer) = 0;
  // WriteFile: the number of bytes written, or the last error.
  virtual WinResult<std::uint32_t> write_file(Handle file, std::span<const std::uint8_t> bytes) = 0;
  // CloseHandle.
  virtual bool close_handle(Handle handle) = 0;
  // GetStdHandle (STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE).
  virtual Handle get_std_handle(std::uint32_t which) = 0;
  // ExitProcess: does not return on a real system.
  virtual void exit_process(std::uint32_t exit_code) = 0;

  // DeriveCapabilitySidsFromName (name as UTF-16 with its terminating zero).
  virtual WinResult<DerivedSidArrays> derive_capability_sids_from_name(
      std::u16string_view name_nul) = 0;
  // LocalFree.
  virtual void local_free(void* memory) = 0;
};

}  // namespace kavor::sandbox
