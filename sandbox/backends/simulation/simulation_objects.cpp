// Named objects of the simulated world, shared by all sandbox processes of one test through
// the directory KAVOR_SANDBOX_SIM_OBJECTS: profiles/<name> exists while an AppContainer profile
// exists and holds its SID string; namespaces/<alias>[@<label>] exists while a private namespace
// has a handle open and holds its boundary's label and its DACL. SIDs derived from names are
// stable hashes of the name. Jobs are in simulation_processes.cpp.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>

#include "backends/simulation/simulation_errors.hpp"
#include "backends/simulation/simulation_names.hpp"
#include "backends/simulation/simulation_platform.hpp"
#include "core/acl.hpp"
#include "core/security.hpp"
#include "core/sid.hpp"
#include "core/wide_text.hpp"

namespace kavor::sandbox {

namespace {

constexpr std::uint32_t kHresultInvalidArgument = 0x80070057;
constexpr std::uint32_t kErrorInvalidAcl = 1336;
// The boundary label every run of a user uses; its namespace keeps plain object names.
constexpr std::string_view kMediumLabel = "S-1-16-8192";

// Holds flock(LOCK_EX) on a guard file for its lifetime.
class ObjectGuard {
 public:
  // Opens the guard file, creating it if needed, and blocks until it holds the exclusive lock,
  // retrying after signals. On any other failure the guard tests false and holds nothing. The
  // destructor's close releases the lock, and copying is deleted so the descriptor is closed once.
  explicit ObjectGuard(const std::string& path)
      : descriptor_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (descriptor_ < 0) return;
    while (::flock(descriptor_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(descriptor_);
        descriptor_ = -1;
        return;
      }
    }
  }
  ~ObjectGuard() {
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  ObjectGuard(const ObjectGuard&) = delete;
  ObjectGuard& operator=(const ObjectGuard&) = delete;
  explicit operator bool() const { return descriptor_ >= 0; }

 private:
  int descriptor_ = -1;
};

// Compared against ACL entries for an elevated token and used for the default DACL of a namespace
// that an elevated token creates.
Bytes administrators_sid() {
  return make_sid(5, std::array<std::uint32_t, 2>{32, 544});
}

// FNV-1a over the lower-cased name, one 32-bit value per salt.
std::vector<std::uint32_t> name_hash(std::string_view name, std::size_t count) {
  std::vector<std::uint32_t> values;
  for (std::size_t salt = 0; salt < count; ++salt) {
    // Each salt starts from a different basis, so the count values differ. Only ASCII letters are
    // lower-cased, so "Name" and "name" hash alike and derive the same SIDs.
    std::uint32_t hash = 2166136261U ^ static_cast<std::uint32_t>(salt * 0x9E3779B9U);
    for (const char c : name) {
      const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      hash = (hash ^ static_cast<std::uint8_t>(lower)) * 16777619U;
    }
    values.push_back(hash);
  }
  return values;
}

// The name becomes a file name, so it may not name the directory itself, its parent, or a path
// into another directory.
bool usable_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Authority 15 with eight subauthorities: 2, then seven hash values of the name. The same name
// therefore derives the same SID in every process.
Bytes app_container_sid(std::string_view name) {
  std::vector<std::uint32_t> subs = {2};
  const auto hash = name_hash(name, 7);
  subs.insert(subs.end(), hash.begin(), hash.end());
  return make_sid(15, subs);
}

}  // namespace

std::string trimmed_text(std::u16string_view text_nul) {
  while (!text_nul.empty() && text_nul.back() == u'\0') text_nul.remove_suffix(1);
  return from_wide(text_nul);
}

std::optional<std::string> object_name(std::u16string_view name_nul) {
  std::string name = trimmed_text(name_nul);
  // The global namespace and a private one ("alias\\name") alike: plain named objects.
  if (const auto separator = name.find('\\'); separator != std::string::npos) {
    name.erase(0, separator + 1);
  }
  if (!usable_name(name) || name.find('\\') != std::string::npos) return std::nullopt;
  return name;
}

// Creates each prefix ending before a slash, then the whole path. For "/a/b" the empty prefix is
// skipped, then "/a" and "/a/b" are made. An existing directory counts as success.
bool make_directories(const std::string& path) {
  std::string partial;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    partial = path.substr(0, slash);
    if (!partial.empty() && ::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}

bool replace_file(const std::string& path, std::string_view content) {
  // The temporary name carries the process id, so writers in different processes never share a
  // temporary, and the rename swaps the target in one step. A short write or a failed close
  // removes the temporary and leaves the old file in place.
  const std::string temporary = path + ".tmp-" + std::to_string(::getpid());
  const int file = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (file < 0) return false;
  const bool written =
      ::write(file, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  if (::close(file) != 0 || !written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

WinResult<Bytes> SimulationPlatform::create_app_container_profile(
    std::u16string_view name_nul, std::u16string_view /*display_name_nul*/,
    std::u16string_view /*description_nul*/) {
  const std::string name = trimmed_text(name_nul);
  if (!usable_name(name)) return std::unexpected(kHresultInvalidArgument);
  const std::string directory = config_.objects_directory + "/profiles";
  if (!make_directories(directory)) return std::unexpected(kHresultAccessDenied);
  // O_EXCL makes creation a single step across processes, so a second create of the name fails
  // with kHresultAlreadyExists. The file holds the SID string and a newline; the display name and
  // description are not stored.
  const int file =
      ::open((directory + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (file < 0) {
    return std::unexpected(errno == EEXIST ? kHresultAlreadyExists : kHresultAccessDenied);
  }
  Bytes sid = app_container_sid(name);
  const std::string text = sid_to_string(sid) + "\n";
  const bool written = ::write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(file);
  if (!written) return std::unexpected(kHresultAccessDenied);
  return sid;
}

WinResult<Bytes> SimulationPlatform::derive_app_container_sid_from_app_container_name(
    std::u16string_view name_nul) {
  const std::string name = trimmed_text(name_nul);
  if (!usable_name(name)) return std::unexpected(kHresultInvalidArgument);
  // Needs no profile: the SID comes from the name alone and equals the one
  // create_app_container_profile returns.
  return app_container_sid(name);
}

WinStatus SimulationPlatform::delete_app_container_profile(std::u16string_view name_nul) {
  const std::string name = trimmed_text(name_nul);
  if (!usable_name(name)) return std::unexpected(kHresultInvalidArgument);
  // A missing profile file is kHresultFileNotFound, and any other unlink failure is access denied.
  if (::unlink((config_.objects_directory + "/profiles/" + name).c_str()) != 0) {
    return std::unexpected(errno == ENOENT ? kHresultFileNotFound : kHresultAccessDenied);
  }
  return {};
}

WinResult<DerivedCapabilitySids> SimulationPlatform::derive_capability_sids_from_name(
    std::u16string_view name_nul) {
  const std::string name = trimmed_text(name_nul);
  if (name.empty()) return std::unexpected(kErrorInvalidParameter);
  // Both SIDs carry the same eight hash values: the group under authority 5 after 32, the
  // capability under authority 15 after 3 and 1024. Only the first capability SID is recorded in
  // capability_names_.
  const auto hash = name_hash(name, 8);
  std::vector<std::uint32_t> capability = {3, 1024};  // S-1-15-3-1024-...
  capability.insert(capability.end(), hash.begin(), hash.end());
  std::vector<std::uint32_t> group = {32};  // S-1-5-32-...
  group.insert(group.end(), hash.begin(), hash.end());
  DerivedCapabilitySids derived;
  derived.group_sids.push_back(make_sid(5, group));
  derived.capability_sids.push_back(make_sid(15, capability));
  capability_names_[derived.capability_sids.back()] = name;
  // With the tamper, a count of 0 returns no capability SID and 1 only the first. A count of 3
  // adds two more SIDs, each differing from the one before in its last subauthority.
  if (const auto count = config_.tamper.capability_sid_count) {
    derived.capability_sids.resize(std::min<std::size_t>(*count, 1));
    for (std::uint32_t extra = 1; extra < *count; ++extra) {
      capability.back() += extra;
      derived.capability_sids.push_back(make_sid(15, capability));
    }
  }
  return derived;
}

WinResult<std::string> SimulationPlatform::named_object_file(std::u16string_view name_nul) {
  const auto name = object_name(name_nul);
  if (!name) return std::unexpected(kErrorInvalidParameter);
  const std::string text = trimmed_text(name_nul);
  const auto separator = text.find('\\');
  // "m" and "Global\m" give "m". "ns\m" gives "m@none" when this process holds a namespace "ns"
  // opened without an integrity label, and "m" when its label was the medium one. Of several open
  // namespaces with that alias, the first in handle order decides.
  if (separator == std::string::npos || text.substr(0, separator) == "Global") return *name;
  const std::string alias = text.substr(0, separator);
  for (const auto& [handle, object] : handles_) {
    const auto* space = std::get_if<PrivateNamespace>(&object);
    if (space != nullptr && space->alias == alias) return *name + space->suffix;
  }
  return std::unexpected(kErrorPathNotFound);
}

WinResult<Handle> SimulationPlatform::create_mutex(std::u16string_view name_nul) {
  const auto name = named_object_file(name_nul);
  if (!name) return std::unexpected(name.error());
  const std::string directory = config_.objects_directory + "/mutex";
  if (!make_directories(directory)) return std::unexpected(kErrorAccessDenied);
  const int file = ::open((directory + "/" + *name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (file < 0) return errno_failure();
  // Opening takes no ownership (count 0). Every process that opens the same name shares one lock
  // file, and the flock on that file is the mutex.
  return insert(Mutex{file, 0});
}

bool SimulationPlatform::dacl_admits(std::span<const std::uint8_t> dacl) const {
  const auto entries = AclEntries::of(dacl);
  if (!entries) return false;
  const Bytes administrators = administrators_sid();
  // The first entry in ACL order that is not inherit-only and names the user (or Administrators,
  // for an elevated token) decides: an allow admits, and any other type refuses. No such entry, or
  // an ACL that cannot be parsed, refuses.
  for (const auto ace : *entries) {
    const auto sid = ace_sid(ace);
    if (!sid || (ace_flags(ace) & kInheritOnlyAce) != 0) continue;
    const bool mine =
        equal_sid(*sid, config_.user_sid) || (config_.elevated && equal_sid(*sid, administrators));
    if (mine) return ace_type(ace) == kAccessAllowedAceType;
  }
  return false;
}

WinResult<Handle> SimulationPlatform::create_private_namespace(
    std::u16string_view alias_nul, std::span<const std::uint8_t> integrity_label,
    std::span<const std::uint8_t> dacl) {
  const std::string alias = trimmed_text(alias_nul);
  if (!usable_name(alias)) return std::unexpected(kErrorInvalidParameter);
  if (!integrity_label.empty() && !is_valid_sid(integrity_label)) {
    return std::unexpected(kErrorInvalidParameter);
  }
  if (!dacl.empty() && !acl_size_information(dacl)) return std::unexpected(kErrorInvalidAcl);
  const std::string label = integrity_label.empty() ? "none" : sid_to_string(integrity_label);
  // No label gives the suffix "@none". The medium label gives no suffix, so objects in its
  // namespace share names with plain named objects.
  const std::string suffix = label == kMediumLabel ? "" : "@" + label;
  const std::string directory = config_.objects_directory + "/namespaces";
  const std::string record = directory + "/" + alias + suffix;
  if (!make_directories(directory)) return std::unexpected(kErrorAccessDenied);
  // Creating, opening and closing take turns on one guard, so that the last handle's close and
  // a new creation never overlap.
  const ObjectGuard guard(directory + "/.guard");
  if (!guard) return std::unexpected(kErrorAccessDenied);
  const int holder = ::open((record + ".handles").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (holder < 0) return errno_failure();
  // The non-blocking exclusive lock succeeds only when no open file holds a shared lock on the
  // .handles file, that is, when no handle of the namespace is open anywhere. release_namespace
  // relies on the same test.
  if (::flock(holder, LOCK_EX | LOCK_NB) == 0) {
    // No handle is open anywhere: this process creates it, with the DACL given or else its
    // token's default one.
    const std::vector<Bytes> aces = {
        make_ace(kAccessAllowedAceType, 0, kGenericAll,
                 config_.elevated ? administrators_sid() : config_.user_sid),
        make_ace(kAccessAllowedAceType, 0, kGenericAll, local_system_sid())};
    const Bytes effective = dacl.empty() ? make_acl(aces) : Bytes(dacl.begin(), dacl.end());
    if (!replace_file(record, label + "\n" + lower_hex(effective) + "\n")) {
      ::close(holder);
      return std::unexpected(kErrorAccessDenied);
    }
  } else {
    // The namespace exists, so the caller's DACL is not applied. The first line (the label) is
    // skipped, the second holds the stored DACL in hex, and this token must be admitted by that
    // DACL.
    std::ifstream file(record);
    std::string ignored;
    std::string hex;
    std::getline(file, ignored);
    std::getline(file, hex);
    const auto existing = decode_hex(hex);
    if (!existing || !dacl_admits(*existing)) {
      ::close(holder);
      return std::unexpected(kErrorAccessDenied);
    }
  }
  // For the creator this turns its exclusive lock into a shared one. Either way the shared lock
  // marks this handle as open until release_namespace closes the descriptor. The failure is taken
  // before the close, so errno is still the one flock set.
  if (::flock(holder, LOCK_SH) != 0) {
    const auto failure = errno_failure();
    ::close(holder);
    return failure;
  }
  return insert(PrivateNamespace{alias, suffix, holder});
}

void SimulationPlatform::release_namespace(const PrivateNamespace& space) {
  const std::string directory = config_.objects_directory + "/namespaces";
  const std::string record = directory + "/" + space.alias + space.suffix;
  // The guard keeps a create from slipping in between the test for the last handle and the
  // removal. The exclusive lock succeeds only when this descriptor's shared lock is the last one.
  // When the guard cannot be taken, the records stay.
  const ObjectGuard guard(directory + "/.guard");
  // The last handle anywhere: the namespace goes.
  if (guard && ::flock(space.holder, LOCK_EX | LOCK_NB) == 0) {
    ::unlink(record.c_str());
    ::unlink((record + ".handles").c_str());
  }
  ::close(space.holder);
}

WinStatus SimulationPlatform::close_private_namespace(Handle private_namespace) {
  auto* object = find(private_namespace);
  const auto* space = object ? std::get_if<PrivateNamespace>(object) : nullptr;
  // Only a private-namespace handle is accepted. It is copied and erased before release, so the
  // table never holds a released namespace.
  if (space == nullptr) return std::unexpected(kErrorInvalidHandle);
  const PrivateNamespace closed = *space;
  handles_.erase(private_namespace);
  release_namespace(closed);
  return {};
}

WinStatus SimulationPlatform::release_mutex(Handle mutex) {
  auto* object = find(mutex);
  auto* owned = object ? std::get_if<Mutex>(object) : nullptr;
  if (owned == nullptr) return std::unexpected(kErrorInvalidHandle);
  if (owned->count == 0) return std::unexpected(kErrorNotOwner);
  // A count of 2 drops to 1 and the mutex stays owned. At 0 the mark is truncated before the
  // unlock, so the next owner reads an empty file and reports a plain wait rather than
  // abandonment.
  if (--owned->count == 0) {
    // An owner that releases leaves no mark; one that dies leaves its process id.
    if (::ftruncate(owned->descriptor, 0) != 0) return errno_failure();
    ::flock(owned->descriptor, LOCK_UN);
  }
  return {};
}

WinResult<std::uint32_t> SimulationPlatform::wait_for_single_object(Handle object,
                                                                    std::uint32_t milliseconds) {
  // Process and thread handles are tried first, then foreign processes, then mutexes; any other
  // handle is invalid. Waits poll once a millisecond against simulated time: with time_scale 10, a
  // 1000 ms time-out ends after 100000 µs of real time.
  if (const auto child = child_of(object)) return wait_for_process(*child, milliseconds);
  auto* found = find(object);
  if (const auto* foreign = found ? std::get_if<ForeignProcess>(found) : nullptr) {
    // Another creator's process: signalled once it has ended (a zombie has).
    const auto start = std::chrono::steady_clock::now();
    while (simulated_process_running(foreign->pid, foreign->start)) {
      if (milliseconds != kInfinite &&
          std::chrono::steady_clock::now() - start >= config_.real_time(milliseconds)) {
        return kWaitTimeout;
      }
      ::usleep(1000);
    }
    return kWaitObject0;
  }
  auto* mutex = found ? std::get_if<Mutex>(found) : nullptr;
  if (mutex == nullptr) return std::unexpected(kErrorInvalidHandle);
  // A repeated wait by the owner only counts up.
  if (mutex->count > 0) {
    ++mutex->count;
    return kWaitObject0;
  }
  const auto start = std::chrono::steady_clock::now();
  // The time-out is checked only after a failed attempt, so a 0 ms wait tries the lock once before
  // reporting kWaitTimeout. kInfinite never times out.
  while (::flock(mutex->descriptor, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return errno_failure();
    const auto waited = std::chrono::steady_clock::now() - start;
    if (milliseconds != kInfinite && waited >= config_.real_time(milliseconds)) {
      return kWaitTimeout;
    }
    ::usleep(1000);
  }
  // A process-id mark left in the file means the last owner closed without releasing, so the wait
  // reports kWaitAbandoned. The file is then overwritten with this process's id, and a failed
  // write unlocks again.
  char mark[32] = {};
  const ssize_t length = ::pread(mutex->descriptor, mark, sizeof(mark) - 1, 0);
  const bool abandoned = length > 0;
  const std::string pid = std::to_string(::getpid());
  if (::ftruncate(mutex->descriptor, 0) != 0 ||
      ::pwrite(mutex->descriptor, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    ::flock(mutex->descriptor, LOCK_UN);
    return errno_failure();
  }
  mutex->count = 1;
  return abandoned ? kWaitAbandoned : kWaitObject0;
}

WinStatus SimulationPlatform::sleep(std::uint32_t milliseconds) {
  // At time_scale 1, 1500 ms is 1500000 µs, split into 1 s and 500000000 ns. After a signal,
  // nanosleep resumes with the time left. Errors other than EINTR end the sleep early, and the
  // result is always success.
  const auto micro = static_cast<std::uint64_t>(config_.real_time(milliseconds).count());
  timespec delay{static_cast<time_t>(micro / 1'000'000),
                 static_cast<long>(micro % 1'000'000) * 1'000};
  while (::nanosleep(&delay, &delay) != 0 && errno == EINTR) {
  }
  return {};
}

}  // namespace kavor::sandbox
