// Files and directories of the simulated world: drive paths map onto Linux directories,
// symbolic links are reparse points, an exclusive data open is an advisory lock.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <climits>
#include <cstdio>
#include <string>

#include "backends/simulation/simulation_errors.hpp"
#include "backends/simulation/simulation_names.hpp"
#include "backends/simulation/simulation_platform.hpp"
#include "core/security_descriptor.hpp"
#include "core/wide_text.hpp"

namespace kavor::sandbox {

namespace {

constexpr std::uint32_t kErrorDirectory = 267;  // ERROR_DIRECTORY: not a directory
// ERROR_NOT_SAME_DEVICE, returned when a rename would cross file systems.
constexpr std::uint32_t kErrorNotSameDevice = 17;

// Seconds between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kFiletimeEpochOffset = 11'644'473'600;

// A link reports reparse point, plus directory when its target is one. A directory reports only
// the directory bit.
std::uint32_t attributes_of(const struct stat& status, bool target_is_directory) {
  if (S_ISLNK(status.st_mode)) {
    return kFileAttributeReparsePoint | (target_is_directory ? kFileAttributeDirectory : 0);
  }
  if (S_ISDIR(status.st_mode)) return kFileAttributeDirectory;
  // A file its owner may not write is read-only.
  return kFileAttributeArchive | ((status.st_mode & S_IWUSR) == 0 ? kFileAttributeReadonly : 0);
}

std::string base_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Both "/a" and a name with no slash have "/" as parent; "/a/b" gives "/a".
std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

bool is_directory(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// A missing object whose parent is missing too is a missing path, as on Windows.
std::unexpected<std::uint32_t> missing_or_errno(const std::string& path) {
  // errno is saved first because is_directory calls stat, which may overwrite it.
  const int error = errno;
  if (error == ENOENT && !is_directory(parent_of(path))) {
    return std::unexpected(kErrorPathNotFound);
  }
  return std::unexpected(windows_error_from_errno(error));
}

// Gives the creation time as a FILETIME in 100-nanosecond units since 1601, or 0 when the file
// system records no birth time. A birth at the Unix epoch gives 116444736000000000.
std::uint64_t birth_filetime(int descriptor) {
  struct statx status {};
  if (::statx(descriptor, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BTIME, &status) != 0 ||
      (status.stx_mask & STATX_BTIME) == 0) {
    return 0;
  }
  const auto seconds = static_cast<std::uint64_t>(status.stx_btime.tv_sec) + kFiletimeEpochOffset;
  return seconds * 10'000'000 + status.stx_btime.tv_nsec / 100;
}

// Whether `name` in the directory `parent` still leads to the object open as `descriptor`;
// `named` gets what it leads to.
bool still_named(int descriptor, int parent, const std::string& name, struct stat& named) {
  // Comparing device and inode catches a name that now leads elsewhere, and AT_SYMLINK_NOFOLLOW
  // makes a link put in the object's place count as different.
  struct stat object {};
  return ::fstat(descriptor, &object) == 0 &&
         ::fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         object.st_dev == named.st_dev && object.st_ino == named.st_ino;
}

}  // namespace

// One guard file per device and inode under the objects directory, so every handle to the same
// object, by whatever path, shares one guard.
std::string SimulationPlatform::delete_guard_path(const struct stat& status) const {
  return config_.objects_directory + "/nodelete/" + std::to_string(status.st_dev) + "-" +
         std::to_string(status.st_ino);
}

// Probes the guard with a non-blocking exclusive lock, which fails while any handle holds its
// shared lock; that failure means delete sharing is denied. With no guard file, nothing denies it.
// The probe's own lock goes when its descriptor closes.
bool SimulationPlatform::delete_shared_denied(const struct stat& status) const {
  const int guard = ::open(delete_guard_path(status).c_str(), O_RDONLY | O_CLOEXEC);
  if (guard < 0) return false;
  const bool held = ::flock(guard, LOCK_EX | LOCK_NB) != 0;
  ::close(guard);
  return held;
}

// Takes ownership of `file`, closing it on every failure and moving it into the handle table on
// success. Links skip the access check; everything else goes through refused, with `through` as
// the handle it was reached by, if any.
WinResult<Handle> SimulationPlatform::insert_file(FileObject file, std::uint32_t share,
                                                  FileObject* through) {
  struct stat status {};
  if (::fstat(file.descriptor, &status) != 0) {
    const auto failure = errno_failure();
    close_file(file);
    return failure;
  }
  // A link opened as itself carries no DACL of its own here.
  if (!S_ISLNK(status.st_mode) &&
      refused(file, S_ISDIR(status.st_mode), file.access, true, through)) {
    close_file(file);
    return std::unexpected(kErrorAccessDenied);
  }
  // A handle denying delete sharing holds a shared flock on the guard while its descriptor stays
  // open, which delete_shared_denied then sees. If the guard cannot be made, the handle is
  // inserted without one.
  if ((share & kFileShareDelete) == 0 &&
      make_directories(config_.objects_directory + "/nodelete")) {
    file.delete_guard =
        ::open(delete_guard_path(status).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (file.delete_guard >= 0) ::flock(file.delete_guard, LOCK_SH);
  }
  return insert(std::move(file));
}

// Tamper hook that, once per platform, swaps the configured source directory for a link just
// before an open beneath it. The directory is renamed to its name plus "~" and a symbolic link to
// the target takes its place. The flag is set before trying, so a failed rename is not retried.
void SimulationPlatform::swap_link_before_open(const std::string& path) {
  if (link_swapped_ || !config_.tamper.link_swap) return;
  const auto from = config_.linux_path(to_wide(config_.tamper.link_swap->first));
  const auto to = config_.linux_path(to_wide(config_.tamper.link_swap->second));
  // Only paths strictly below the source trigger the swap; opening the source itself does not.
  if (!from || !to || !path.starts_with(*from + "/")) return;
  link_swapped_ = true;
  if (::rename(from->c_str(), (*from + "~").c_str()) == 0)
    (void)::symlink(to->c_str(), from->c_str());
}

// Opens or creates a file by drive path, translating access, disposition and flags into open
// flags. GENERIC_READ | GENERIC_WRITE with CREATE_NEW becomes O_RDWR | O_CREAT | O_EXCL. A
// disposition missing from the switch is an invalid parameter.
WinResult<Handle> SimulationPlatform::create_file(std::u16string_view path_nul,
                                                  std::uint32_t access, std::uint32_t share,
                                                  std::uint32_t disposition, std::uint32_t flags) {
  const auto path = config_.linux_path(path_nul);
  if (!path) return std::unexpected(kErrorPathNotFound);
  swap_link_before_open(*path);
  const bool reads = (access & kGenericRead) != 0;
  const bool writes = (access & kGenericWrite) != 0;
  // With neither generic read nor write the open is read-only, so an attribute-only open still
  // gets a descriptor.
  int mode = writes ? (reads ? O_RDWR : O_WRONLY) : O_RDONLY;
  switch (disposition) {
    case kCreateNew:
      mode |= O_CREAT | O_EXCL;
      break;
    case kCreateAlways:
      mode |= O_CREAT | O_TRUNC;
      break;
    case kOpenAlways:
      mode |= O_CREAT;
      break;
    case kOpenExisting:
      break;
    default:
      return std::unexpected(kErrorInvalidParameter);
  }
  const bool no_follow = (flags & kFileFlagOpenReparsePoint) != 0;
  if (no_follow) mode |= O_NOFOLLOW;
  // O_NONBLOCK keeps an open of a FIFO or device from waiting; 0666 is reduced by the umask when
  // the file is created.
  int descriptor = ::open(path->c_str(), mode | O_CLOEXEC | O_NONBLOCK, 0666);
  if (descriptor < 0 && !reads && !writes && (errno == ELOOP || errno == EACCES)) {
    // An attribute-only open reaches links and unreadable objects too.
    descriptor = ::open(path->c_str(), O_PATH | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0));
  }
  if (descriptor < 0) return missing_or_errno(*path);
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) {
    const auto failure = errno_failure();
    ::close(descriptor);
    return failure;
  }
  // Directories open only with backup semantics; otherwise access is denied.
  if (S_ISDIR(status.st_mode) && (flags & kFileFlagBackupSemantics) == 0) {
    ::close(descriptor);
    return std::unexpected(kErrorAccessDenied);
  }
  // The parent is kept as an O_PATH descriptor with the base name, so deletes and renames can
  // later act by name relative to it. If the parent cannot be opened it is -1, and those calls
  // refuse.
  FileObject file{descriptor, access,
                  ::open(parent_of(*path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC),
                  base_name(*path)};
  if (!S_ISLNK(status.st_mode) && refused(file, S_ISDIR(status.st_mode), access, false)) {
    close_file(file);
    return std::unexpected(kErrorAccessDenied);
  }
  // A read or write open that shares nothing takes a non-blocking exclusive flock, so a second
  // such open of the file fails with a sharing violation while the first is held. Attribute-only
  // opens and opens sharing anything take no lock.
  if (share == 0 && (reads || writes) && ::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
    close_file(file);
    return std::unexpected(kErrorSharingViolation);
  }
  return insert_file(std::move(file), share);
}

// lstat describes a link itself; the directory bit then comes from following it.
WinResult<std::uint32_t> SimulationPlatform::get_file_attributes(std::u16string_view path_nul) {
  const auto path = config_.linux_path(path_nul);
  if (!path) return std::unexpected(kErrorPathNotFound);
  struct stat status {};
  if (::lstat(path->c_str(), &status) != 0) return missing_or_errno(*path);
  return attributes_of(status, S_ISLNK(status.st_mode) && is_directory(*path));
}

// Fills the information from fstat of the open descriptor. Directories always report one link, and
// the 64-bit inode splits into high and low halves. The device number cut to 32 bits serves as the
// volume serial.
WinResult<FileInformation> SimulationPlatform::get_file_information_by_handle(Handle file) {
  auto* object = find(file);
  const auto* open = object ? std::get_if<FileObject>(object) : nullptr;
  if (open == nullptr) return std::unexpected(kErrorInvalidHandle);
  struct stat status {};
  if (::fstat(open->descriptor, &status) != 0) return errno_failure();
  FileInformation info;
  info.attributes = attributes_of(status, false);
  info.creation_time = birth_filetime(open->descriptor);
  info.volume_serial = static_cast<std::uint32_t>(status.st_dev);
  info.links = S_ISDIR(status.st_mode) ? 1 : static_cast<std::uint32_t>(status.st_nlink);
  info.index_high = static_cast<std::uint32_t>(static_cast<std::uint64_t>(status.st_ino) >> 32);
  info.index_low = static_cast<std::uint32_t>(status.st_ino);
  return info;
}

// Reports the open object's current Linux path, read from its /proc/self/fd link, as a drive path;
// only flags 0 is accepted. A buffer too small for the path and its NUL gets back the size needed
// with the NUL, otherwise the copied length without it. So a 10-unit path gives 11 for a 10-unit
// buffer and 10 for an 11-unit one.
WinResult<std::uint32_t> SimulationPlatform::get_final_path_name_by_handle(
    Handle file, std::span<char16_t> buffer, std::uint32_t flags) {
  auto* object = find(file);
  const auto* open = object ? std::get_if<FileObject>(object) : nullptr;
  if (open == nullptr) return std::unexpected(kErrorInvalidHandle);
  if (flags != 0) return std::unexpected(kErrorInvalidParameter);
  char target[PATH_MAX + 1];
  const std::string link = "/proc/self/fd/" + std::to_string(open->descriptor);
  // readlink does not add a NUL, so only `length` bytes are used.
  const ssize_t length = ::readlink(link.c_str(), target, PATH_MAX);
  if (length < 0) return errno_failure();
  const auto final_path =
      config_.final_windows_path(std::string_view(target, static_cast<std::size_t>(length)));
  // A path outside every drive root has no drive form.
  if (!final_path) return std::unexpected(kErrorPathNotFound);
  if (buffer.size() <= final_path->size())
    return static_cast<std::uint32_t>(final_path->size() + 1);
  std::copy(final_path->begin(), final_path->end(), buffer.begin());
  buffer[final_path->size()] = u'\0';
  return static_cast<std::uint32_t>(final_path->size());
}

// Accepts only the pattern "directory\*" and reads the whole listing now, so later changes to the
// directory never show through this handle.
WinResult<FindFirst> SimulationPlatform::find_first_file(std::u16string_view pattern_nul) {
  while (!pattern_nul.empty() && pattern_nul.back() == u'\0') pattern_nul.remove_suffix(1);
  if (!pattern_nul.ends_with(u"\\*")) return std::unexpected(kErrorInvalidParameter);
  const auto path = config_.linux_path(pattern_nul.substr(0, pattern_nul.size() - 2));
  if (!path) return std::unexpected(kErrorPathNotFound);
  // The list-directory right is checked against the effective descriptor when there is one;
  // without one nothing is refused here.
  if (const auto descriptor = effective_descriptor(*path);
      descriptor && denied_rights(*descriptor, kFileListDirectory) != 0) {
    return std::unexpected(kErrorAccessDenied);
  }
  DIR* directory = ::opendir(path->c_str());
  if (directory == nullptr) return missing_or_errno(*path);
  // Windows lists "." and ".." first.
  Search search;
  search.remaining.push_back({kFileAttributeDirectory, u"."});
  search.remaining.push_back({kFileAttributeDirectory, u".."});
  errno = 0;
  while (const dirent* entry = ::readdir(directory)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat status {};
    // Entries removed between readdir and fstatat are skipped.
    if (::fstatat(::dirfd(directory), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool target_directory = S_ISLNK(status.st_mode) && is_directory(*path + "/" + name);
    search.remaining.push_back({attributes_of(status, target_directory), windows_name(name)});
  }
  ::closedir(directory);
  // The list always starts with ".", so even an empty directory has a first entry to return.
  FindData first = std::move(search.remaining.front());
  search.remaining.erase(search.remaining.begin());
  return FindFirst{insert(std::move(search)), std::move(first)};
}

// Hands out the snapshot in order, then ERROR_NO_MORE_FILES once it is used up.
WinResult<FindData> SimulationPlatform::find_next_file(Handle search) {
  auto* object = find(search);
  auto* listing = object ? std::get_if<Search>(object) : nullptr;
  if (listing == nullptr) return std::unexpected(kErrorInvalidHandle);
  if (listing->remaining.empty()) return std::unexpected(kErrorNoMoreFiles);
  FindData next = std::move(listing->remaining.front());
  listing->remaining.erase(listing->remaining.begin());
  return next;
}

// Only a search handle closes here; a file handle gives invalid handle.
WinStatus SimulationPlatform::find_close(Handle search) {
  auto* object = find(search);
  if (object == nullptr || !std::holds_alternative<Search>(*object)) {
    return std::unexpected(kErrorInvalidHandle);
  }
  handles_.erase(search);
  return {};
}

// Renames by path. Without the replace flag, any existing destination, even a dangling link,
// fails. A source or destination held open without delete sharing gives a sharing violation.
WinStatus SimulationPlatform::move_file_ex(std::u16string_view from_nul, std::u16string_view to_nul,
                                           std::uint32_t flags) {
  const auto from = config_.linux_path(from_nul);
  const auto to = config_.linux_path(to_nul);
  if (!from || !to) return std::unexpected(kErrorPathNotFound);
  struct stat status {};
  if ((flags & kMoveFileReplaceExisting) == 0 && ::lstat(to->c_str(), &status) == 0) {
    return std::unexpected(kErrorAlreadyExists);
  }
  if ((::lstat(from->c_str(), &status) == 0 && delete_shared_denied(status)) ||
      (::lstat(to->c_str(), &status) == 0 && delete_shared_denied(status))) {
    return std::unexpected(kErrorSharingViolation);
  }
  // Failures are mapped relative to the source path, so a missing source parent reads as
  // path-not-found.
  if (::rename(from->c_str(), to->c_str()) != 0) return missing_or_errno(*from);
  // What the moved object inherits follows its new place.
  note_descriptor_change(nullptr);
  // Write-through is done by syncing the destination's parent directory, which holds the new
  // entry.
  if ((flags & kMoveFileWriteThrough) != 0) {
    const int directory = ::open(parent_of(*to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
      ::fsync(directory);
      ::close(directory);
    }
  }
  return {};
}

WinStatus SimulationPlatform::create_directory(std::u16string_view path_nul,
                                               std::span<const std::uint8_t> security_descriptor) {
  const auto path = config_.linux_path(path_nul);
  if (!path) return std::unexpected(kErrorPathNotFound);
  // The descriptor is read before anything is made and written within the call, so the
  // directory never stands without it and a call that fails leaves none. Its owner and group are
  // dropped (every object is the user's); a null DACL is not simulated.
  std::optional<SecurityDescriptorView> given;
  // An empty descriptor span means no security descriptor was given.
  if (!security_descriptor.empty()) {
    given = parse_security_descriptor(security_descriptor);
    if (!given) return std::unexpected(kErrorInvalidSecurityDescriptor);
    if ((given->control & kSeDaclPresent) != 0 && !given->dacl) {
      return std::unexpected(kErrorInvalidParameter);
    }
  }
  // mkdir uses 0777 reduced by the umask; failing here leaves nothing to undo.
  if (::mkdir(path->c_str(), 0777) != 0) return missing_or_errno(*path);
  if (given && given->dacl) {
    const std::uint32_t protection =
        (given->control & kSeDaclProtected) != 0 ? kProtectedDaclSecurityInformation : 0;
    // If the DACL cannot be written, the new directory is removed and that failure returned.
    if (auto written =
            write_descriptor_attribute(*path, kDaclSecurityInformation | protection, *given->dacl);
        !written) {
      ::rmdir(path->c_str());
      return written;
    }
  }
  return {};
}

// A path that exists but is not a directory, a link included, gives ERROR_DIRECTORY; rmdir reports
// a non-empty or missing directory through errno.
WinStatus SimulationPlatform::remove_directory(std::u16string_view path_nul) {
  const auto path = config_.linux_path(path_nul);
  if (!path) return std::unexpected(kErrorPathNotFound);
  struct stat status {};
  if (::lstat(path->c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) {
    return std::unexpected(kErrorDirectory);
  }
  if (delete_shared_denied(status)) return std::unexpected(kErrorSharingViolation);
  if (::rmdir(path->c_str()) != 0) return missing_or_errno(*path);
  return {};
}

// Directories and files whose owner may not write are refused before any sharing check; a link is
// judged by itself, not its target.
WinStatus SimulationPlatform::delete_file(std::u16string_view path_nul) {
  const auto path = config_.linux_path(path_nul);
  if (!path) return std::unexpected(kErrorPathNotFound);
  struct stat status {};
  if (::lstat(path->c_str(), &status) == 0 &&
      (S_ISDIR(status.st_mode) || (attributes_of(status, false) & kFileAttributeReadonly) != 0)) {
    return std::unexpected(kErrorAccessDenied);
  }
  if (delete_shared_denied(status)) return std::unexpected(kErrorSharingViolation);
  if (::unlink(path->c_str()) != 0) return missing_or_errno(*path);
  return {};
}

// Opens one name inside an open directory handle without following a final link. Empty, ".", "..",
// '/' and '\' names are invalid. It falls back to an O_PATH descriptor on ELOOP or EACCES, gives
// the new handle its own copy of the parent descriptor and passes the parent handle to
// insert_file's access check.
WinResult<Handle> SimulationPlatform::open_relative(Handle directory, std::u16string_view name,
                                                    std::uint32_t access, std::uint32_t share) {
  auto* parent = find_file(directory);
  if (parent == nullptr) return std::unexpected(kErrorInvalidHandle);
  const auto bytes = linux_name(name);
  if (!bytes || bytes->empty() || *bytes == "." || *bytes == ".." ||
      bytes->find('/') != std::string::npos || name.find(u'\\') != std::u16string_view::npos) {
    return std::unexpected(kErrorInvalidName);
  }
  int descriptor =
      ::openat(parent->descriptor, bytes->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (descriptor < 0 && (errno == ELOOP || errno == EACCES)) {
    descriptor = ::openat(parent->descriptor, bytes->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  }
  if (descriptor < 0) return errno_failure();
  const int parent_copy = ::fcntl(parent->descriptor, F_DUPFD_CLOEXEC, 0);
  return insert_file(FileObject{descriptor, access, parent_copy, *bytes}, share, parent);
}

// Duplicates the descriptor and parent under new access and share, and `flags` is ignored. The
// duplicate shares the open file description, and so any flock the original holds.
WinResult<Handle> SimulationPlatform::reopen_file(Handle file, std::uint32_t access,
                                                  std::uint32_t share, std::uint32_t flags) {
  const auto* open = find_file(file);
  if (open == nullptr) return std::unexpected(kErrorInvalidHandle);
  (void)flags;
  const int descriptor = ::fcntl(open->descriptor, F_DUPFD_CLOEXEC, 0);
  if (descriptor < 0) return errno_failure();
  const int parent = open->parent < 0 ? -1 : ::fcntl(open->parent, F_DUPFD_CLOEXEC, 0);
  FileObject copy{descriptor, access, parent, open->name};
  copy.above = open->above;
  return insert_file(std::move(copy), share);
}

WinResult<std::vector<FindData>> SimulationPlatform::list_directory_by_handle(Handle directory) {
  const auto* open = find_file(directory);
  if (open == nullptr) return std::unexpected(kErrorInvalidHandle);
  if ((open->access & kFileListDirectory) == 0) return std::unexpected(kErrorAccessDenied);
  // A fresh descriptor from "." gives the listing its own read position and works even when the
  // handle's descriptor is O_PATH; closedir closes it.
  const int copy = ::openat(open->descriptor, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return errno_failure();
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    const auto failure = errno_failure();
    ::close(copy);
    return failure;
  }
  std::vector<FindData> entries{{kFileAttributeDirectory, u"."}, {kFileAttributeDirectory, u".."}};
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat status {};
    if (::fstatat(copy, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    struct stat target {};
    const bool target_directory = S_ISLNK(status.st_mode) &&
                                  ::fstatat(copy, entry->d_name, &target, 0) == 0 &&
                                  S_ISDIR(target.st_mode);
    entries.push_back({attributes_of(status, target_directory), windows_name(name)});
  }
  ::closedir(listing);
  return entries;
}

// Deletes at once rather than at close, and clearing the flag is a successful no-op. The handle
// needs DELETE and a known parent.
WinStatus SimulationPlatform::set_file_disposition(Handle file, std::uint32_t flags) {
  const auto* open = find_file(file);
  if (open == nullptr) return std::unexpected(kErrorInvalidHandle);
  if ((open->access & kDelete) == 0 || open->parent < 0) {
    return std::unexpected(kErrorAccessDenied);
  }
  if ((flags & kFileDispositionDelete) == 0) return {};
  // The name must still lead to the object: the simulation deletes by name.
  struct stat named {};
  if (!still_named(open->descriptor, open->parent, open->name, named)) {
    return std::unexpected(kErrorAccessDenied);
  }
  if ((flags & kFileDispositionIgnoreReadonlyAttribute) == 0 &&
      (attributes_of(named, false) & kFileAttributeReadonly) != 0) {
    return std::unexpected(kErrorAccessDenied);
  }
  if (delete_shared_denied(named)) return std::unexpected(kErrorSharingViolation);
  // Directories need AT_REMOVEDIR, so a non-empty one fails and its errno is mapped.
  const int remove_flags = S_ISDIR(named.st_mode) ? AT_REMOVEDIR : 0;
  if (::unlinkat(open->parent, open->name.c_str(), remove_flags) != 0) return errno_failure();
  return {};
}

// Maps each UTF-16 unit separately, so lengths must match. u"abc" and u"ABC" are equal with
// ignore_case and differ without it.
WinResult<bool> SimulationPlatform::compare_string_ordinal(std::u16string_view first,
                                                           std::u16string_view second,
                                                           bool ignore_case) {
  if (first.size() != second.size()) return false;
  // The simple upper case of every unit of the Basic Multilingual Plane, from the C library's
  // Unicode tables; surrogates compare as they are.
  static const locale_t unicode = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  const auto upper = [&](char16_t unit) -> char32_t {
    if (!ignore_case || (unit >= 0xD800 && unit <= 0xDFFF) || unicode == nullptr) return unit;
    const auto mapped = ::towupper_l(static_cast<wint_t>(unit), unicode);
    // A unit whose upper case lies outside the plane keeps itself, as in the Windows table.
    return mapped > 0xFFFF ? unit : static_cast<char32_t>(mapped);
  };
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (upper(first[i]) != upper(second[i])) return false;
  }
  return true;
}

// Whether any open file handle lies beneath `directory`. For each handle, climbs by ".." from the
// directory holding it until it meets `directory` or reaches the root, whose ".." is itself. A
// handle to `directory` itself does not count, and a failed fstat of `directory` answers true. For
// /srv/c/a with /srv/c/a/b/f open, the climb starts at b and meets a.
bool SimulationPlatform::handle_open_below(int directory) const {
  struct stat top {};
  if (::fstat(directory, &top) != 0) return true;
  const auto is_top = [&](const struct stat& status) {
    return status.st_dev == top.st_dev && status.st_ino == top.st_ino;
  };
  for (const auto& [handle, object] : handles_) {
    const auto* file = std::get_if<FileObject>(&object);
    if (file == nullptr) continue;
    struct stat status {};
    if (::fstat(file->descriptor, &status) != 0 || is_top(status)) continue;
    // Up from the directory that holds the object to the root, one ".." at a time.
    int current = S_ISDIR(status.st_mode)
                      ? ::openat(file->descriptor, "..", O_PATH | O_DIRECTORY | O_CLOEXEC)
                      : (file->parent < 0 ? -1 : ::fcntl(file->parent, F_DUPFD_CLOEXEC, 0));
    bool below = false;
    while (current >= 0 && !below) {
      struct stat here {};
      if (::fstat(current, &here) != 0) break;
      below = is_top(here);
      const int up = below ? -1 : ::openat(current, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
      struct stat above {};
      const bool root = up >= 0 && ::fstat(up, &above) == 0 && above.st_dev == here.st_dev &&
                        above.st_ino == here.st_ino;
      ::close(current);
      current = up;
      if (root) break;
    }
    // Each step closes the level it leaves, and the descriptor open when the climb stops is closed
    // here.
    if (current >= 0) ::close(current);
    if (below) return true;
  }
  return false;
}

// Moves the handle's object to `name` in another handle's directory. It needs DELETE on the
// object, both add rights on the target, a single-component name and the object still at its
// recorded name. RENAME_NOREPLACE makes an existing target fail, and a move across file systems
// reports ERROR_NOT_SAME_DEVICE.
WinStatus SimulationPlatform::rename_by_handle(Handle file, Handle directory,
                                               std::u16string_view name) {
  auto* open = find_file(file);
  const auto* target = find_file(directory);
  if (open == nullptr || target == nullptr) return std::unexpected(kErrorInvalidHandle);
  if ((open->access & kDelete) == 0 || open->parent < 0 ||
      (target->access & (kFileAddFile | kFileAddSubdirectory)) !=
          (kFileAddFile | kFileAddSubdirectory)) {
    return std::unexpected(kErrorAccessDenied);
  }
  const auto bytes = linux_name(name);
  if (!bytes || bytes->empty() || *bytes == "." || *bytes == ".." ||
      bytes->find('/') != std::string::npos || name.find(u'\\') != std::u16string_view::npos) {
    return std::unexpected(kErrorInvalidName);
  }
  // The name must still lead to the object: the simulation renames by name.
  struct stat named {};
  if (!still_named(open->descriptor, open->parent, open->name, named)) {
    return std::unexpected(kErrorAccessDenied);
  }
  if (delete_shared_denied(named)) return std::unexpected(kErrorSharingViolation);
  // A directory cannot move while any handle is open beneath it.
  if (S_ISDIR(named.st_mode) && handle_open_below(open->descriptor)) {
    return std::unexpected(kErrorAccessDenied);
  }
  if (::renameat2(open->parent, open->name.c_str(), target->descriptor, bytes->c_str(),
                  RENAME_NOREPLACE) != 0) {
    if (errno == EXDEV) return std::unexpected(kErrorNotSameDevice);
    return errno_failure();
  }
  // The handle now names the object where it went, which it now inherits from.
  const int parent = ::fcntl(target->descriptor, F_DUPFD_CLOEXEC, 0);
  ::close(open->parent);
  open->parent = parent;
  open->name = *bytes;
  open->above = {};
  note_descriptor_change(nullptr);
  return {};
}

// Same buffer protocol as get_final_path_name_by_handle: the needed size with its NUL when too
// small, the copied length without it otherwise.
WinResult<std::uint32_t> SimulationPlatform::get_windows_directory(std::span<char16_t> buffer) {
  const std::u16string directory = to_wide(config_.windows_directory);
  if (buffer.size() <= directory.size()) return static_cast<std::uint32_t>(directory.size() + 1);
  std::copy(directory.begin(), directory.end(), buffer.begin());
  buffer[directory.size()] = u'\0';
  return static_cast<std::uint32_t>(directory.size());
}

}  // namespace kavor::sandbox
