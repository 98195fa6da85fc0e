// The handle table of the simulated world and the plain I/O on handles.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "backends/simulation/simulation_errors.hpp"
#include "backends/simulation/simulation_platform.hpp"
#include "core/wide_text.hpp"

namespace kavor::sandbox {

namespace {

// Lowest descriptor handed out for duplicates, clear of the block's descriptors 0 to 5.
constexpr int kFirstDuplicateDescriptor = 10;

// Asks for the descriptor flags only to learn whether the descriptor is open. The call fails on a
// closed descriptor and changes nothing on an open one.
bool is_open_descriptor(int descriptor) {
  return fcntl(descriptor, F_GETFD) != -1;
}

// The byte counts are returned as 32-bit values, so one call moves at most UINT32_MAX bytes of a
// larger span, and the caller sees the shorter count.
std::uint32_t clamp_to_dword(std::size_t size) {
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(size, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

// Maps the errno of a failed Linux call to the Windows error the callers return, and any errno not
// listed becomes kErrorGenFailure. EWOULDBLOCK, which a non-blocking flock reports while another
// holds the lock, becomes a sharing violation.
std::uint32_t windows_error_from_errno(int error) {
  switch (error) {
    case EINTR:
      return kErrorInterrupted;
    case EBADF:
      return kErrorInvalidHandle;
    case ENOENT:
      return kErrorFileNotFound;
    case ENOTDIR:
      return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
      return kErrorAccessDenied;
    case ENOMEM:
      return 8;  // ERROR_NOT_ENOUGH_MEMORY
    case EEXIST:
      return kErrorAlreadyExists;
    case ENOTEMPTY:
      return kErrorDirNotEmpty;
    case ELOOP:
      return kErrorCantAccessFile;
    case EPIPE:
      return kErrorNoData;
    case EWOULDBLOCK:
      return kErrorSharingViolation;
    default:
      return kErrorGenFailure;
  }
}

// Reads errno at once, so a caller must call it before any other call that may overwrite errno,
// such as a close on the failure path.
std::unexpected<std::uint32_t> errno_failure() {
  return std::unexpected(windows_error_from_errno(errno));
}

SimulationPlatform::SimulationPlatform(SimulationConfig config) : config_(std::move(config)) {
  // Writing to a pipe without reader must fail instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
  // Handlers are reaped for their exit codes: an inherited SIGCHLD ignore would reap them first.
  signal(SIGCHLD, SIG_DFL);
  // The random generator exists only when a seed is configured.
  if (config_.random_seed) random_.emplace(*config_.random_seed);
}

// Drops what this process holds in the shared world without ending it. Files close, and mutexes
// lose their flock but keep their process-id mark, so the next owner sees them abandoned.
// Namespaces are released, so the last handle removes their records, and the shared change counter
// is unmapped. Jobs keep their records. A child loses only the write end of its resume pipe, which
// ends a still-suspended handler unless it is in a job.
SimulationPlatform::~SimulationPlatform() {
  if (changes_ != nullptr) ::munmap(changes_, sizeof *changes_);
  for (auto& [handle, object] : handles_) {
    if (const auto* file = std::get_if<FileObject>(&object)) close_file(*file);
    if (const auto* mutex = std::get_if<Mutex>(&object)) ::close(mutex->descriptor);
    if (const auto* space = std::get_if<PrivateNamespace>(&object)) release_namespace(*space);
    // As at a crash: the job and its name stay for a recovery.
    if (const auto* job = std::get_if<Job>(&object); job && job->holder >= 0) ::close(job->holder);
    if (auto* process = std::get_if<Process>(&object)) {
      if (process->child->resume_descriptor >= 0) ::close(process->child->resume_descriptor);
      process->child->resume_descriptor = -1;
    }
  }
}

std::expected<std::unique_ptr<SimulationPlatform>, std::string>
SimulationPlatform::from_environment() {
  auto config = SimulationConfig::from_environment();
  if (!config) return std::unexpected(config.error());
  // Each drive root is probed by reading the attribute with a zero-size buffer. Only ENOTSUP
  // rejects the drive, so a root that merely lacks the attribute (any other error) is accepted.
  // Drive index 2, for example, is reported as C:.
  for (std::size_t i = 0; i < config->drives.size(); ++i) {
    if (!config->drives[i]) continue;
    char probe = 0;
    if (::getxattr(config->drives[i]->c_str(), kSecurityDescriptorAttribute, &probe, 0) < 0 &&
        errno == ENOTSUP) {
      return std::unexpected("the file system of drive " +
                             std::string(1, static_cast<char>('A' + i)) + ": (" +
                             *config->drives[i] +
                             ") takes no user.* extended attributes, where the simulation keeps "
                             "DACLs");
    }
  }
  return std::make_unique<SimulationPlatform>(std::move(*config));
}

Handle SimulationPlatform::insert(Object object) {
  // Table handles start at 0x10002 and step by 4 (0x10002, 0x10006, ...), so each stays 2 modulo 4
  // and never equals a descriptor handle, which is 4 * (descriptor + 1). A closed handle's value
  // is not handed out again.
  const Handle handle = next_handle_;
  next_handle_ += 4;
  handles_.emplace(handle, std::move(object));
  return handle;
}

// Null for any handle not in the table, descriptor-block handles included.
SimulationPlatform::Object* SimulationPlatform::find(Handle handle) {
  const auto found = handles_.find(handle);
  return found == handles_.end() ? nullptr : &found->second;
}

// Null also when the handle names an object of another kind.
SimulationPlatform::FileObject* SimulationPlatform::find_file(Handle handle) {
  auto* object = find(handle);
  return object ? std::get_if<FileObject>(object) : nullptr;
}

// Closes the parent and delete-guard descriptors only when they were set. Closing the guard drops
// its flock, so the refusal to delete lasts only as long as the handle.
void SimulationPlatform::close_file(const FileObject& file) {
  ::close(file.descriptor);
  if (file.parent >= 0) ::close(file.parent);
  if (file.delete_guard >= 0) ::close(file.delete_guard);
}

// A table handle yields a descriptor only when it is a file; a Mutex, Job or other object gives
// nullopt, which callers report as an invalid handle. A handle outside the table is read as a
// descriptor-block handle, so 12 gives descriptor 2.
std::optional<int> SimulationPlatform::descriptor_of(Handle handle) {
  if (auto* object = find(handle)) {
    if (const auto* file = std::get_if<FileObject>(object)) return file->descriptor;
    return std::nullopt;
  }
  return simulated_descriptor_for_handle(handle);
}

StartupReserved SimulationPlatform::get_startup_info() {
  // An absent, malformed or over-long variable yields an empty StartupReserved rather than an
  // error.
  const char* hex = std::getenv(kSimulationDescriptorBlockVariable);
  if (hex == nullptr) return {};
  auto block = decode_hex(hex);
  // cbReserved2 is 16 bits wide: a longer block cannot reach a Windows process either.
  if (!block || block->size() > std::numeric_limits<std::uint16_t>::max()) return {};
  StartupReserved reserved;
  reserved.cb_reserved2 = static_cast<std::uint16_t>(block->size());
  reserved.lp_reserved2 = std::move(*block);
  return reserved;
}

// The current-process pseudo handle is kInvalidHandleValue, the only process handle that
// duplicate_handle accepts.
Handle SimulationPlatform::get_current_process() {
  return kInvalidHandleValue;
}

void SimulationPlatform::exit_process(std::uint32_t exit_code) {
  // Linux keeps only the low 8 bits of an exit status.
  _exit(static_cast<int>(exit_code & 0xFFU));
}

WinResult<Handle> SimulationPlatform::duplicate_handle(Handle source_process, Handle source,
                                                       Handle target_process,
                                                       std::uint32_t /*desired_access*/,
                                                       bool inherit, std::uint32_t options) {
  // Only a duplicate within this process with the same access is supported, which is why
  // desired_access goes unused.
  if (source_process != kInvalidHandleValue || target_process != kInvalidHandleValue ||
      options != kDuplicateSameAccess) {
    return std::unexpected(kErrorInvalidHandle);
  }
  const auto descriptor = simulated_descriptor_for_handle(source);
  // A handle in the table is refused even if it could map to a descriptor, and so is a
  // descriptor-block handle whose descriptor is closed.
  if (!descriptor || find(source) != nullptr || !is_open_descriptor(*descriptor)) {
    return std::unexpected(kErrorInvalidHandle);
  }
  // The copy is the lowest free descriptor from 10 upward. Without inherit it is close-on-exec, so
  // only an inheritable duplicate survives exec.
  const int duplicate =
      fcntl(*descriptor, inherit ? F_DUPFD : F_DUPFD_CLOEXEC, kFirstDuplicateDescriptor);
  if (duplicate < 0) return errno_failure();
  return simulated_handle_for_descriptor(duplicate);
}

WinResult<std::uint32_t> SimulationPlatform::read_file(Handle file,
                                                       std::span<std::uint8_t> buffer) {
  const auto descriptor = descriptor_of(file);
  if (!descriptor) return std::unexpected(kErrorInvalidHandle);
  const ssize_t got = read(*descriptor, buffer.data(), clamp_to_dword(buffer.size()));
  if (got < 0) return errno_failure();
  // A read into an empty buffer returns 0 without this check. Only a non-empty read that meets the
  // end of data is examined, and on a regular file it stays a successful 0.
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
  const auto descriptor = descriptor_of(file);
  if (!descriptor) return std::unexpected(kErrorInvalidHandle);
  const ssize_t put = write(*descriptor, bytes.data(), clamp_to_dword(bytes.size()));
  if (put < 0) return errno_failure();
  return static_cast<std::uint32_t>(put);
}

WinStatus SimulationPlatform::flush_file_buffers(Handle file) {
  const auto descriptor = descriptor_of(file);
  if (!descriptor) return std::unexpected(kErrorInvalidHandle);
  if (fsync(*descriptor) != 0) return errno_failure();
  return {};
}

WinStatus SimulationPlatform::close_handle(Handle handle) {
  if (auto* object = find(handle)) {
    // The object is moved out and erased before it is released, so release code sees a table
    // without it. For a process or thread, the moved shared pointer is then the last reference
    // exactly when no other handle shares the child: with both handles open, the first close sees
    // use_count 2 and only the second releases.
    const Object closed = std::move(*object);
    handles_.erase(handle);
    if (const auto* file = std::get_if<FileObject>(&closed)) close_file(*file);
    // Closing an owned mutex leaves it abandoned: the lock goes, the owner's mark stays.
    if (const auto* mutex = std::get_if<Mutex>(&closed)) ::close(mutex->descriptor);
    if (const auto* job = std::get_if<Job>(&closed)) release_job(*job);
    // The last handle of a process (its process or thread handle) lets it go.
    const auto* process = std::get_if<Process>(&closed);
    const auto* thread = std::get_if<Thread>(&closed);
    const auto* child = process ? &process->child : thread ? &thread->child : nullptr;
    if (child != nullptr && child->use_count() == 1) release_process(**child);
    return {};
  }
  // A handle outside the table closes its Linux descriptor directly.
  const auto descriptor = simulated_descriptor_for_handle(handle);
  if (!descriptor) return std::unexpected(kErrorInvalidHandle);
  // Linux releases the descriptor even when close reports EINTR.
  if (close(*descriptor) != 0 && errno != EINTR) return errno_failure();
  return {};
}

WinResult<Handle> SimulationPlatform::get_std_handle(std::uint32_t which) {
  // The standard handles are the descriptor handles of 0, 1 and 2, that is 4, 8 and 12.
  switch (which) {
    case kStdInputHandle:
      return simulated_handle_for_descriptor(0);
    case kStdOutputHandle:
      return simulated_handle_for_descriptor(1);
    case kStdErrorHandle:
      return simulated_handle_for_descriptor(2);
    default:
      return std::unexpected(kErrorInvalidHandle);
  }
}

WinResult<std::u16string> SimulationPlatform::get_environment_variable(
    std::u16string_view name_nul) {
  while (!name_nul.empty() && name_nul.back() == u'\0') name_nul.remove_suffix(1);
  // Trailing zero units are stripped before the UTF-8 conversion, so a name passed with its
  // terminator finds the same variable.
  const char* value = std::getenv(from_wide(name_nul).c_str());
  if (value == nullptr) return std::unexpected(kErrorEnvVarNotFound);
  return to_wide(value);
}

}  // namespace kavor::sandbox
