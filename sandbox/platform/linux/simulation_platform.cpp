/*
 * Implements the Linux simulation's handle-to-descriptor mapping, its environment switches and its
 * plain I/O calls, all in Windows shapes. A descriptor-block handle h stands for descriptor h / 4
 * - 1, and descriptor d comes back as 4 * (d + 1). Because of that mapping, read_file, write_file,
 * close_handle, duplicate_handle and get_std_handle all pass through
 * simulated_descriptor_for_handle before they touch Linux. Failed Linux calls turn their errno
 * into a Windows error number through windows_error_from_errno. get_startup_info decodes the
 * hexadecimal descriptor block from the environment into block_.
 */
#include "platform/linux/simulation_platform.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace kavor::sandbox {

namespace {

// Lowest descriptor handed out for duplicates, clear of the block's descriptors 0 to 5.
constexpr int kFirstDuplicateDescriptor = 10;

// Maps the errno of a failed Linux call to the Windows error number the caller expects. Any errno
// not listed, such as ENOSPC, becomes kErrorGenFailure (31), and EINTR becomes kErrorInterrupted,
// the value the platform marks as a call to repeat.
std::uint32_t windows_error_from_errno(int error) {
  switch (error) {
    case EINTR:
      return kErrorInterrupted;
    case EBADF:
      return kErrorInvalidHandle;
    case ENOENT:
      return kErrorFileNotFound;
    case EACCES:
    case EPERM:
      return 5;  // ERROR_ACCESS_DENIED
    case ENOMEM:
      return 8;  // ERROR_NOT_ENOUGH_MEMORY
    case EPIPE:
      return kErrorNoData;
    default:
      return kErrorGenFailure;
  }
}

// Returns the value of one hexadecimal digit in either case, or -1 for any other character;
// decode_hex treats -1 as malformed input.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// F_GETFD succeeds on any open descriptor and fails with EBADF on a closed one, so this tests
// openness without changing the descriptor's flags.
bool is_open_descriptor(int descriptor) {
  return fcntl(descriptor, F_GETFD) != -1;
}

// Caps a byte count at 0xFFFFFFFF so that read or write never moves more than the uint32_t result
// can report. A larger span is transferred only in part, and the caller sees the shorter count.
std::uint32_t clamp_to_dword(std::size_t size) {
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(size, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

// Inverts simulated_handle_for_descriptor: handle 12 gives 12 / 4 - 1 = 2. Zero,
// kInvalidHandleValue and any value that is not a multiple of 4 give nullopt, as does a quotient
// above INT_MAX, which could not be cast to int.
std::optional<int> simulated_descriptor_for_handle(Handle handle) {
  if (handle == 0 || handle % 4 != 0) return std::nullopt;
  const Handle descriptor = handle / 4 - 1;
  if (descriptor > static_cast<Handle>(std::numeric_limits<int>::max())) return std::nullopt;
  return static_cast<int>(descriptor);
}

// Only the exact text "1" turns the simulation on; an unset variable, "true" or "01" leave it off.
bool simulation_enabled() {
  const char* value = std::getenv(kSimulationEnableVariable);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// An odd length fails at once. Otherwise each pair of digits becomes one byte, high digit first,
// so "0aFF" gives {0x0A, 0xFF}; an empty text decodes to an empty vector, not nullopt.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_digit(hex[i]);
    const int low = hex_digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return bytes;
}

// With SIGPIPE ignored, a write to a pipe with no reader fails with EPIPE, which write_file
// reports as kErrorNoData, instead of ending the process.
SimulationPlatform::SimulationPlatform() {
  signal(SIGPIPE, SIG_IGN);
}

// Clears block_ first, so no call returns a block left over from an earlier call. An unset
// variable, malformed hex or a block over 65535 bytes all yield the empty result; otherwise the
// result holds the size and the bytes of the decoded block, which stays in block_.
StartupReserved SimulationPlatform::get_startup_info() {
  block_.reset();
  const char* hex = std::getenv(kSimulationDescriptorBlockVariable);
  if (hex == nullptr) return {};
  block_ = decode_hex(hex);
  // cbReserved2 is 16 bits wide: a longer block cannot reach a Windows process either.
  if (!block_ || block_->size() > std::numeric_limits<std::uint16_t>::max()) {
    block_.reset();
    return {};
  }
  return {static_cast<std::uint16_t>(block_->size()), block_->data()};
}

// Returns the all-ones value that Windows uses for the current-process pseudo handle;
// duplicate_handle and open_process_token accept only this value as their process argument.
Handle SimulationPlatform::get_current_process() {
  return kInvalidHandleValue;
}

WinResult<Handle> SimulationPlatform::duplicate_handle(Handle source_process, Handle source,
                                                       Handle target_process,
                                                       std::uint32_t /*desired_access*/,
                                                       bool inherit, std::uint32_t options) {
  // Only duplication within this process with DUPLICATE_SAME_ACCESS is simulated, which is why
  // desired_access goes unused.
  if (source_process != kInvalidHandleValue || target_process != kInvalidHandleValue ||
      options != kDuplicateSameAccess) {
    return std::unexpected(kErrorInvalidHandle);
  }
  const auto descriptor = simulated_descriptor_for_handle(source);
  // Rejects a well-formed handle whose descriptor is closed before fcntl is tried.
  if (!descriptor || !is_open_descriptor(*descriptor)) {
    return std::unexpected(kErrorInvalidHandle);
  }
  // F_DUPFD returns the lowest free descriptor at or above 10, and F_DUPFD_CLOEXEC does the same
  // but marks it close-on-exec, so only inheritable duplicates survive an exec. Example:
  // duplicating handle 4 (descriptor 0) while 10 is free gives descriptor 10, returned as handle
  // 44.
  const int duplicate =
      fcntl(*descriptor, inherit ? F_DUPFD : F_DUPFD_CLOEXEC, kFirstDuplicateDescriptor);
  if (duplicate < 0) return std::unexpected(windows_error_from_errno(errno));
  return simulated_handle_for_descriptor(duplicate);
}

WinResult<std::uint32_t> SimulationPlatform::read_file(Handle file,
                                                       std::span<std::uint8_t> buffer) {
  const auto descriptor = simulated_descriptor_for_handle(file);
  if (!descriptor) return std::unexpected(kErrorInvalidHandle);
  // Does not check here that the descriptor is open; a closed one makes read fail with EBADF,
  // which is reported as kErrorInvalidHandle.
  const ssize_t got = read(*descriptor, buffer.data(), clamp_to_dword(buffer.size()));
  if (got < 0) return std::unexpected(windows_error_from_errno(errno));
  // Zero bytes read into a nonempty buffer means the end of the data. On a FIFO this becomes
  // kErrorBrokenPipe, while a regular file keeps a successful 0, and a failed fstat also leaves
  // the 0.
  if (got == 0 && !buffer.empty()) {
    // Windows reports the end of a pipe's data as a broken pipe.
    struct stat status {};
    if (fstat(*descriptor, &status) == 0 && S_ISFIFO(status.st_mode)) {
      return std::unexpected(kErrorBrokenPipe);
    }
  }
  return static_cast<std::uint32_t>(got);
}

WinResult<std::uint32_t> SimulationPlatform::write_file(Handle file,
                                                        std::span<const std::uint8_t> bytes) {
  const auto descriptor = simulated_descriptor_for_handle(file);
  if (!descriptor) return std::unexpected(kErrorInvalidHandle);
  // A write to a pipe whose reader has closed fails with EPIPE and is reported as kErrorNoData
  // (232).
  const ssize_t put = write(*descriptor, bytes.data(), clamp_to_dword(bytes.size()));
  if (put < 0) return std::unexpected(windows_error_from_errno(errno));
  return static_cast<std::uint32_t>(put);
}

bool SimulationPlatform::close_handle(Handle handle) {
  const auto descriptor = simulated_descriptor_for_handle(handle);
  // A handle that maps to no descriptor gives false without calling close.
  if (!descriptor) return false;
  // Linux releases the descriptor even when close reports EINTR.
  return close(*descriptor) == 0 || errno == EINTR;
}

Handle SimulationPlatform::get_std_handle(std::uint32_t which) {
  // Maps the three standard handles to descriptors 0, 1 and 2, which are handles 4, 8 and 12; any
  // other selector gives kInvalidHandleValue.
  switch (which) {
    case kStdInputHandle:
      return simulated_handle_for_descriptor(0);
    case kStdOutputHandle:
      return simulated_handle_for_descriptor(1);
    case kStdErrorHandle:
      return simulated_handle_for_descriptor(2);
    default:
      return kInvalidHandleValue;
  }
}

// _exit ends the process at once, without running atexit handlers or flushing stdio buffers.
// Example: exit code 0x102 leaves status 0x02.
void SimulationPlatform::exit_process(std::uint32_t exit_code) {
  // Linux keeps only the low 8 bits of an exit status.
  _exit(static_cast<int>(exit_code & 0xFFU));
}

// The simulation derives no capability SIDs; every call reports kErrorCallNotImplemented (120).
WinResult<DerivedSidArrays> SimulationPlatform::derive_capability_sids_from_name(
    std::u16string_view /*name_nul*/) {
  return std::unexpected(kErrorCallNotImplemented);
}

// Releases memory with std::free, so it suits only memory obtained from malloc, calloc or realloc.
void SimulationPlatform::local_free(void* memory) {
  std::free(memory);
}

}  // namespace kavor::sandbox
