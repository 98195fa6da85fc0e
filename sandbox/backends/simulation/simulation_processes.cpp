// Processes and jobs of the simulated world. A handler is a real Linux process: forked at
// creation into a process group of its own, it sets up its descriptors, signals and working
// directory and then waits on a resume pipe before it executes the application. Its token is
// written to tokens/<pid>.json in the named-object directory and removed once the process is
// reaped or its last handle is closed. A job is a process group, recorded in jobs/<name> from
// its creation until this process closes its last handle of it while it is empty, or with
// kill-on-close set through that handle, which ends the group first. A creator that dies leaves
// the file and its processes for recovery.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "backends/simulation/simulation_errors.hpp"
#include "backends/simulation/simulation_names.hpp"
#include "backends/simulation/simulation_platform.hpp"
#include "core/byte_order.hpp"
#include "core/json_text.hpp"
#include "core/sid.hpp"
#include "core/wide_text.hpp"

namespace kavor::sandbox {

namespace {

// Returned when an attribute's value size does not suit its kind, and when job limit information
// has the wrong size.
constexpr std::uint32_t kErrorBadLength = 24;
// Returned by update_proc_thread_attribute for any attribute number other than the five it
// accepts.
constexpr std::uint32_t kErrorNotSupported = 50;
// Returned by create_process when a non-blank current directory does not map to an existing
// directory.
constexpr std::uint32_t kErrorDirectory = 267;
// The exit code get_exit_code_process reports while the child has not yet been reaped.
constexpr std::uint32_t kStillActive = 259;
// The exit code exit_code_of gives a child that was ended by SIGSEGV.
constexpr std::uint32_t kStatusAccessViolation = 0xC0000005;
// The integrity RID create_process sets when security capabilities are given; without them the
// token gets the medium RID below.
constexpr std::uint32_t kLowIntegrityRid = 0x1000;
constexpr std::uint32_t kMediumIntegrityRid = 0x2000;
// The attributes given to the capability that the token-extra-capability tamper adds.
constexpr std::uint32_t kSeGroupEnabled = 0x4;
// A capability the token-extra-capability tamper adds.
constexpr std::string_view kExtraCapabilityName = "documentsLibrary";
// The exit status of a child that could not start the application.
constexpr int kChildStartFailed = 127;
// The byte resume writes to the resume pipe; wait_for_resume skips any other byte.
constexpr char kResumeByte = 'R';

// The attribute list: a magic word, capacity (high half) and count (low half), then per
// attribute its number, the address of its value and the value's size.
constexpr std::uint64_t kAttributeListMagic = 0x4B41564F52415454;  // "KAVORATT"
// Header word 0 holds the magic, and word 1 holds the capacity shifted left by 32, ORed with the
// count.
constexpr std::size_t kAttributeHeaderWords = 2;
// Each entry holds the attribute number, the value's address and the value's size.
constexpr std::size_t kAttributeEntryWords = 3;

// The list size in bytes for `count` attributes, at 8 bytes a word. For example, 3 attributes need
// 8 * (2 + 9) = 88 bytes.
std::size_t attribute_list_bytes(std::uint32_t count) {
  return 8 * (kAttributeHeaderWords + kAttributeEntryWords * std::size_t{count});
}

// A list is initialized when it holds the header, starts with the magic word and is long enough
// for the capacity in the high half of word 1. Deleting the list clears word 0, so this check
// fails afterwards.
bool is_initialized(AttributeList list) {
  return list.size() >= kAttributeHeaderWords && list[0] == kAttributeListMagic &&
         list.size() >= kAttributeHeaderWords + kAttributeEntryWords * (list[1] >> 32);
}

// The value and size of `attribute`, when the list holds it.
std::optional<std::pair<const void*, std::size_t>> find_attribute(AttributeList list,
                                                                  std::uint64_t attribute) {
  // Only filled entries are scanned, never the whole capacity. Every caller checks is_initialized
  // before calling this.
  const auto count = list[1] & 0xFFFFFFFFU;
  for (std::size_t i = 0; i < count; ++i) {
    const auto* entry = &list[kAttributeHeaderWords + kAttributeEntryWords * i];
    if (entry[0] == attribute) {
      // The stored address becomes a pointer again. update_proc_thread_attribute stored the
      // caller's pointer, not the value, so the value must stay alive until create_process reads
      // it.
      return std::pair{reinterpret_cast<const void*>(static_cast<std::uintptr_t>(entry[1])),
                       static_cast<std::size_t>(entry[2])};
    }
  }
  // An absent attribute gives nullopt, and create_process then keeps its default for it.
  return std::nullopt;
}

// Reads the first four bytes of the value in host order. update_proc_thread_attribute has checked
// that the two attributes read this way are exactly four bytes.
std::optional<std::uint32_t> attribute_u32(AttributeList list, std::uint64_t attribute) {
  const auto found = find_attribute(list, attribute);
  if (!found) return std::nullopt;
  std::uint32_t value = 0;
  std::memcpy(&value, found->first, sizeof(value));
  return value;
}

// The SID a pointer of a Windows structure points at.
std::optional<Bytes> sid_at(const void* pointer) {
  if (pointer == nullptr) return std::nullopt;
  const auto* bytes = static_cast<const std::uint8_t*>(pointer);
  // Only revision 1 with at most the maximum number of sub-authorities is read. The length is 8
  // header bytes plus 4 per sub-authority, so 2 sub-authorities give 16 bytes.
  if (bytes[0] != 1 || bytes[1] > kSidMaxSubAuthorities) return std::nullopt;
  Bytes sid(bytes, bytes + 8 + 4 * std::size_t{bytes[1]});
  if (!is_valid_sid(sid)) return std::nullopt;
  return sid;
}

// A SID with authority 16 and `rid` as its only sub-authority. create_process uses it as the
// token's integrity SID.
Bytes integrity_sid(std::uint32_t rid) {
  const std::uint32_t subs[] = {rid};
  return make_sid(16, subs);
}

// The entries of a UTF-16 environment block; nullopt when it does not end in an empty entry.
std::optional<std::vector<std::string>> environment_entries(std::span<const char16_t> block) {
  // For example, u"A=1\0B=2\0\0" gives {"A=1", "B=2"}. The block u"A=1\0" has no closing empty
  // entry, so the search from index 4 finds no NUL and the result is nullopt.
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (true) {
    const auto end =
        std::find(block.begin() + static_cast<std::ptrdiff_t>(start), block.end(), u'\0');
    if (end == block.end()) return std::nullopt;
    const auto at = static_cast<std::size_t>(end - block.begin());
    // An empty entry ends the block, and anything after it is ignored. A block that is just u"\0"
    // gives no entries.
    if (at == start) return entries;
    entries.push_back(from_wide(std::u16string_view(block.data() + start, at - start)));
    start = at + 1;
  }
}

// A normal exit reports its status. A SIGKILL reports the code stored by terminate_process or
// terminate_job_object, if one was stored. SIGSEGV reports the access-violation status. Any other
// signal gives 128 plus its number, so SIGTERM (15) gives 143 and an unrequested SIGKILL gives
// 137.
std::uint32_t exit_code_of(int status, std::optional<std::uint32_t> terminate_code) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  const int signal_number = WTERMSIG(status);
  if (signal_number == SIGKILL && terminate_code) return *terminate_code;
  if (signal_number == SIGSEGV) return kStatusAccessViolation;
  return 128 + static_cast<std::uint32_t>(signal_number);
}

// The fields of /proc/<pid>/stat after the command name (the first is the state).
std::optional<std::vector<std::string>> process_stat(const std::string& pid) {
  // Plain reads: the process may end between the open and the read, which then fails (ESRCH).
  const int descriptor = ::open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  // A pid with no stat entry, such as one that was reaped or never existed, gives nullopt.
  if (descriptor < 0) return std::nullopt;
  std::string text;
  char buffer[512];
  while (true) {
    const ssize_t got = ::read(descriptor, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(descriptor);
  // The command name sits in parentheses and may itself hold spaces or ')', so the last ')' marks
  // its end. Splitting after it makes field 0 the state.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream stream(text.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; stream >> field;) fields.push_back(field);
  return fields;
}

// Accepts only a whole run of decimal digits. "12" gives 12, while "", "12a", "-1" and values that
// overflow 64 bits give nullopt.
std::optional<std::uint64_t> number_of(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Start time in clock ticks after boot (field 22 of /proc/<pid>/stat).
std::optional<std::uint64_t> process_start_time(int pid) {
  const auto fields = process_stat(std::to_string(pid));
  // Field 22 is index 19 here, because the pid and the command name come before the split part.
  // The state at index 0 is field 3.
  if (!fields || fields->size() < 20) return std::nullopt;
  return number_of((*fields)[19]);
}

// Clock ticks as 100-nanosecond units: the simulated FILETIME.
std::uint64_t ticks_as_file_time(std::uint64_t ticks) {
  // At 100 ticks per second each tick is 10^7 / 100 = 100,000 units, so 250 ticks give 25,000,000,
  // which is 2.5 seconds.
  return ticks * (10'000'000 / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK)));
}

// Retries only on EINTR. Any other failure, and a write of zero bytes, ends the loop without a
// report.
void write_byte(int descriptor, char byte) {
  while (::write(descriptor, &byte, 1) < 0 && errno == EINTR) {
  }
}

// Everything the child needs, prepared before the fork: after it only system calls are made.
struct ChildStart {
  // The resolved Linux path that is checked as an executable regular file and passed to execve.
  std::string path;
  std::string directory;  // empty: stays in the current one
  // The strings that argv and envp point into. After link_pointers they must not change in size or
  // number.
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  // Null-terminated pointer arrays built by link_pointers, so the child only passes them to
  // execve.
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::vector<int> sources;  // descriptor i of the child, or -1 for none
  // Scratch space that link_pointers sizes to match sources, so the child fills it after the fork
  // without allocating.
  std::vector<int> moved;
  // The read end of the resume pipe, which the child moves to descriptor `count` and reads until
  // resumed.
  int resume = -1;
  // Write end of a close-on-exec pipe: the child closes it once it holds nothing but its own
  // descriptors, and CreateProcessW returns only then.
  int ready = -1;
  // A job whose group is still 0 has no processes yet, so a child starting in it also gets 0 here
  // and founds the group itself.
  int process_group = 0;  // the job's group to join; 0: a group of its own
  // The upper bound of the fallback close loop when close_range fails.
  int descriptor_limit = 0;
};

// Reads the resume pipe: returns once resumed. At the end of the pipe (its creator went away)
// the child stays suspended for good, as on Windows, until something kills it.
void wait_for_resume(int descriptor) {
  // Skips bytes other than the resume byte. A read error other than EINTR, or the end of the pipe,
  // falls through to the endless pause.
  while (true) {
    char byte = 0;
    const ssize_t got = ::read(descriptor, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got == 1 && byte == kResumeByte) return;
    if (got == 1) continue;
    while (true) ::pause();
  }
}

// Runs only in the forked child. It joins the group, resets signals and lays out descriptors
// 0..count-1 from sources, with the resume pipe at count and the ready pipe at count + 1. It then
// closes the rest, changes directory, waits for resume and executes. Every failure exits with 127,
// which the creator later reads as the exit code.
[[noreturn]] void run_child(ChildStart& start) {
  // setpgid(0, 0) makes a new group led by the child, while a job's group number joins that group.
  // create_process makes the same call from the parent's side, so the group is set whichever side
  // runs first.
  if (::setpgid(0, start.process_group) != 0) _exit(kChildStartFailed);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  // Ignored dispositions and the signal mask survive fork and execve, so both are reset here. The
  // calls for SIGKILL and SIGSTOP fail, and those failures are ignored.
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    ::sigaction(signal_number, &default_action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Move every source above the final range first, so that no source is overwritten early.
  const int count = static_cast<int>(start.sources.size());
  // For example, with 3 sources the copies land at 4 or above, away from targets 0..2 and the
  // resume slot 3. A copy that lands at 4 is moved into place before the ready pipe is put there.
  const int above = count + 1;
  for (int i = 0; i < count; ++i) {
    start.moved[static_cast<std::size_t>(i)] =
        start.sources[static_cast<std::size_t>(i)] < 0
            ? -1
            : ::fcntl(start.sources[static_cast<std::size_t>(i)], F_DUPFD, above);
    if (start.sources[static_cast<std::size_t>(i)] >= 0 &&
        start.moved[static_cast<std::size_t>(i)] < 0) {
      // A listed source that cannot be copied ends the child rather than starting it with a wrong
      // descriptor.
      _exit(kChildStartFailed);
    }
  }
  const int resume = ::fcntl(start.resume, F_DUPFD, above);
  if (resume < 0) _exit(kChildStartFailed);
  const int ready = ::fcntl(start.ready, F_DUPFD, above);
  if (ready < 0) _exit(kChildStartFailed);
  for (int i = 0; i < count; ++i) {
    const int moved = start.moved[static_cast<std::size_t>(i)];
    // A gap in sources is closed, so the application finds nothing under that number.
    if (moved < 0) {
      ::close(i);
    } else if (::dup2(moved, i) < 0) {
      _exit(kChildStartFailed);
    }
  }
  // dup2 clears close-on-exec on each target, so descriptors 0..count-1 reach the application. The
  // resume pipe at count gets the flag again so the application never sees it.
  if (::dup2(resume, count) < 0 || ::fcntl(count, F_SETFD, FD_CLOEXEC) < 0 ||
      ::dup2(ready, count + 1) < 0) {
    _exit(kChildStartFailed);
  }
  // Drops every descriptor from count + 2 up, including the high copies and everything inherited
  // from the creator. The loop covers systems where close_range fails.
  if (::close_range(static_cast<unsigned>(count) + 2, ~0U, 0) != 0) {
    for (int descriptor = count + 2; descriptor < start.descriptor_limit; ++descriptor) {
      ::close(descriptor);
    }
  }
  // Nothing of the creator's is held any more (the lock files and "live" included): the last
  // write end of the pipe goes, which the creator reads as its end.
  ::close(count + 1);
  // This runs after the ready pipe has closed, so create_process has already succeeded. A bad
  // directory therefore shows only as exit code 127.
  if (!start.directory.empty() && ::chdir(start.directory.c_str()) != 0) _exit(kChildStartFailed);
  // Blocks on descriptor count until resume writes its byte.
  wait_for_resume(count);
  ::execve(start.path.c_str(), start.argv.data(), start.envp.data());
  // Reached only when execve fails.
  _exit(kChildStartFailed);
}

// Called in the parent before fork, so the child needs no allocation. argv and envp point into the
// strings held in arguments and environment.
void link_pointers(ChildStart& start) {
  for (auto& argument : start.arguments) start.argv.push_back(argument.data());
  start.argv.push_back(nullptr);
  for (auto& entry : start.environment) start.envp.push_back(entry.data());
  start.envp.push_back(nullptr);
  start.moved.assign(start.sources.size(), -1);
  // An unreadable or infinite limit, and any limit above 1 << 20, give 1 << 20 for the fallback
  // close loop.
  rlimit limit{};
  start.descriptor_limit =
      ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
          ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
          : 1 << 20;
}

// A handle is inheritable when it maps to a descriptor without FD_CLOEXEC. A handle that maps to
// no descriptor never is.
bool is_inheritable_descriptor(Handle handle) {
  const auto descriptor = simulated_descriptor_for_handle(handle);
  if (!descriptor) return false;
  const int flags = ::fcntl(*descriptor, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) == 0;
}

// A missing SID becomes JSON null, and a present one becomes its string form as a JSON string.
std::string json_sid(const std::optional<Bytes>& sid) {
  if (!sid) return "null";
  std::string out;
  append_json_string(out, sid_to_string(*sid));
  return out;
}

}  // namespace

// The first argument is split by quote switching alone, and the rest by the backslash-and-quote
// rules. For example, prog "a b" c\"d gives prog, a b and c"d.
std::vector<std::string> split_command_line(std::u16string_view line) {
  // Reads past the end as NUL, so the backslash and quote checks need no bounds test.
  const auto at = [&](std::size_t k) { return k < line.size() ? line[k] : u'\0'; };
  const auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
  std::vector<std::string> arguments;
  std::u16string argument;
  std::size_t i = 0;
  // The program name: quotes switch quoting on and off, nothing is escaped.
  bool quoted = false;
  // A quote may switch quoting on in the middle of the name. The name ends at the first blank
  // outside quotes or at the end of the line. A line starting with a blank gives an empty name.
  for (; i < line.size() && (quoted || !blank(line[i])); ++i) {
    if (line[i] == u'"') {
      quoted = !quoted;
    } else {
      argument += line[i];
    }
  }
  // The program name is added even when it is empty.
  arguments.push_back(from_wide(argument));
  while (true) {
    while (i < line.size() && blank(line[i])) ++i;
    // Trailing blanks add no empty argument.
    if (i >= line.size()) return arguments;
    argument.clear();
    quoted = false;
    while (true) {
      std::size_t backslashes = 0;
      while (at(i) == u'\\') {
        ++i;
        ++backslashes;
      }
      bool copy = true;
      if (at(i) == u'"') {
        // 2n backslashes and a quote: n backslashes and a quoting switch (a doubled quote inside
        // quotes is one quote); 2n + 1: n backslashes and a literal quote.
        if (backslashes % 2 == 0) {
          // Inside quotes, two quotes give one literal quote and quoting stays on. For example,
          // "a""b" gives a"b.
          if (quoted && at(i + 1) == u'"') {
            ++i;
          } else {
            copy = false;
            quoted = !quoted;
          }
        }
        // Backslashes are halved only before a quote. Otherwise all are kept, so a\\b keeps both
        // backslashes.
        backslashes /= 2;
      }
      argument.append(backslashes, u'\\');
      // The argument ends at the end of the line or at a blank outside quotes, after the halved
      // backslashes have been appended.
      if (i >= line.size() || (!quoted && blank(line[i]))) break;
      // A quote that switched quoting is dropped. A literal or doubled quote is copied.
      if (copy) argument += line[i];
      ++i;
    }
    arguments.push_back(from_wide(argument));
  }
}

void SimulationPlatform::delete_proc_thread_attribute_list(AttributeList list) {
  // Clearing the magic makes is_initialized fail, so update and create_process then reject the
  // list. An empty list is left as it is.
  if (!list.empty()) list[0] = 0;
}

WinStatus SimulationPlatform::initialize_proc_thread_attribute_list(AttributeList list,
                                                                    std::uint32_t attribute_count,
                                                                    std::size_t& size) {
  // For example, 2 attributes need 8 * (2 + 6) = 64 bytes. A shorter span returns the
  // insufficient-buffer error with size set to 64.
  const std::size_t needed = attribute_list_bytes(attribute_count);
  if (list.size() * 8 < needed) {
    size = needed;
    return std::unexpected(kErrorInsufficientBuffer);
  }
  size = needed;
  list[0] = kAttributeListMagic;
  // The capacity goes in the high half and the count starts at zero.
  list[1] = std::uint64_t{attribute_count} << 32;
  return {};
}

WinStatus SimulationPlatform::update_proc_thread_attribute(AttributeList list,
                                                           std::uint64_t attribute,
                                                           const void* value, std::size_t size) {
  // The value pointer is stored as given, not copied, so it must stay valid until create_process
  // reads it.
  if (!is_initialized(list) || value == nullptr) return std::unexpected(kErrorInvalidParameter);
  switch (attribute) {
    case kProcThreadAttributeHandleList:
    case kProcThreadAttributeJobList:
      // Both lists must be a non-zero number of whole handles. create_process further requires
      // exactly one handle in the job list.
      if (size == 0 || size % sizeof(Handle) != 0) return std::unexpected(kErrorBadLength);
      break;
    case kProcThreadAttributeSecurityCapabilities:
      if (size != sizeof(RawSecurityCapabilities)) return std::unexpected(kErrorBadLength);
      break;
    case kProcThreadAttributeChildProcessPolicy:
    case kProcThreadAttributeAllApplicationPackagesPolicy:
      if (size != sizeof(std::uint32_t)) return std::unexpected(kErrorBadLength);
      break;
    default:
      return std::unexpected(kErrorNotSupported);
  }
  const auto capacity = list[1] >> 32;
  const auto count = list[1] & 0xFFFFFFFFU;
  // Each attribute may be set once. A second set, or a set on a full list, fails with invalid
  // parameter.
  if (count >= capacity || find_attribute(list, attribute)) {
    return std::unexpected(kErrorInvalidParameter);
  }
  auto* entry = &list[kAttributeHeaderWords + kAttributeEntryWords * count];
  entry[0] = attribute;
  entry[1] = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(value));
  entry[2] = size;
  // The count in the low half grows by one, and the capacity is kept.
  list[1] = (capacity << 32) | (count + 1);
  return {};
}

WinResult<ProcessInformation> SimulationPlatform::create_process(
    std::u16string_view application_nul, std::span<char16_t> command_line_nul, bool inherit_handles,
    std::uint32_t creation_flags, std::span<const char16_t> environment,
    std::u16string_view current_directory_nul, const StartupInfoEx& startup) {
  ChildStart start;
  // The application must map to an executable regular file. Anything else gives file-not-found
  // before any other argument is checked.
  const auto path = config_.linux_path(application_nul);
  struct stat status {};
  if (!path || ::stat(path->c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
      ::access(path->c_str(), X_OK) != 0) {
    return std::unexpected(kErrorFileNotFound);
  }
  start.path = *path;
  // A blank current directory leaves the child in the creator's working directory.
  if (!trimmed_text(current_directory_nul).empty()) {
    const auto directory = config_.linux_path(current_directory_nul);
    if (!directory || ::stat(directory->c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
      return std::unexpected(kErrorDirectory);
    }
    start.directory = *directory;
  }

  std::u16string_view command_line(command_line_nul.data(), command_line_nul.size());
  // The command line is cut at its first NUL. An empty one runs the program with its Linux path as
  // the only argument.
  command_line = command_line.substr(0, command_line.find(u'\0'));
  start.arguments =
      command_line.empty() ? std::vector<std::string>{*path} : split_command_line(command_line);
  // An empty block passes on the creator's own environment. A non-empty block is accepted only
  // with the Unicode flag and a closing empty entry, otherwise the result is invalid parameter.
  if (environment.empty()) {
    for (char** entry = environ; *entry != nullptr; ++entry) start.environment.emplace_back(*entry);
  } else {
    auto entries = (creation_flags & kCreateUnicodeEnvironment) != 0
                       ? environment_entries(environment)
                       : std::nullopt;
    if (!entries) return std::unexpected(kErrorInvalidParameter);
    start.environment = std::move(*entries);
  }

  // The attribute list counts only with the extended start-up information.
  const bool extended = (creation_flags & kExtendedStartupInfoPresent) != 0;
  const AttributeList attributes = extended ? startup.attribute_list : AttributeList{};
  // With the extended flag, a list that is missing or deleted fails before any attribute is read.
  if (extended && !is_initialized(attributes)) return std::unexpected(kErrorInvalidParameter);
  std::optional<std::span<const Handle>> handle_list;
  if (extended) {
    if (const auto found = find_attribute(attributes, kProcThreadAttributeHandleList)) {
      // The count of handles is the value size divided by the handle size.
      // update_proc_thread_attribute checked that the size is a non-zero multiple.
      handle_list.emplace(static_cast<const Handle*>(found->first), found->second / sizeof(Handle));
      // Only inheritable handles may be listed, and only when handles are inherited.
      if (!inherit_handles || !std::ranges::all_of(*handle_list, is_inheritable_descriptor)) {
        return std::unexpected(kErrorInvalidParameter);
      }
    }
  }
  // The job list: the process starts inside the job (the simulation's jobs do not nest).
  Job* start_job = nullptr;
  if (extended) {
    if (const auto found = find_attribute(attributes, kProcThreadAttributeJobList)) {
      // Only a single job handle is accepted. A handle that is not a job, or whose record read as
      // unusable (group -1), counts as invalid.
      if (found->second != sizeof(Handle)) return std::unexpected(kErrorInvalidParameter);
      start_job = find_job(*static_cast<const Handle*>(found->first));
      if (start_job == nullptr || start_job->record.process_group < 0) {
        return std::unexpected(kErrorInvalidHandle);
      }
      // With group 0 the child founds its own group, and further below it becomes the job's
      // leader.
      start.process_group = start_job->record.process_group;
    }
  }

  // Descriptors: exactly the listed handles, in list order. Without a list every inheritable
  // handle is inherited, each under its own number (as handle values are on Windows). The
  // C-runtime block only tells the child which of them are open.
  auto child = std::make_shared<ChildProcess>();
  if (handle_list) {
    for (const Handle handle : *handle_list) {
      // With a list, descriptor i of the child is the i-th listed handle's descriptor. The check
      // above ensured each handle maps to one.
      start.sources.push_back(*simulated_descriptor_for_handle(handle));
    }
  } else if (inherit_handles) {
    // Scans /proc/self/fd and skips the directory's own descriptor. Numbers between inherited ones
    // stay -1, so the child closes them.
    if (DIR* directory = ::opendir("/proc/self/fd")) {
      const int own = ::dirfd(directory);
      while (const dirent* entry = ::readdir(directory)) {
        const auto number = number_of(entry->d_name);
        if (!number || static_cast<int>(*number) == own) continue;
        const int descriptor = static_cast<int>(*number);
        if (!is_inheritable_descriptor(simulated_handle_for_descriptor(descriptor))) continue;
        if (start.sources.size() <= static_cast<std::size_t>(descriptor)) {
          start.sources.resize(static_cast<std::size_t>(descriptor) + 1, -1);
        }
        start.sources[static_cast<std::size_t>(descriptor)] = descriptor;
      }
      ::closedir(directory);
    }
  }
  const auto block = startup.reserved2;
  if (!block.empty()) {
    const std::uint32_t count = block.size() >= 4 ? load_le32(block.data()) : 0;
    // Each entry takes 9 bytes after the 32-bit little-endian count, but only the first count
    // bytes after it are kept as flags. For example, count 2 needs at least 22 bytes.
    if (block.size() < 4 || count > (block.size() - 4) / 9) {
      return std::unexpected(kErrorInvalidParameter);
    }
    child->descriptor_flags.assign(block.begin() + 4, block.begin() + 4 + count);
  }

  // The token, from the attributes.
  SimulatedToken& token = child->token;
  // Medium integrity is the default, and security capabilities lower it.
  token.integrity_sid = integrity_sid(kMediumIntegrityRid);
  if (const auto found = extended
                             ? find_attribute(attributes, kProcThreadAttributeSecurityCapabilities)
                             : std::nullopt) {
    const auto* capabilities = static_cast<const RawSecurityCapabilities*>(found->first);
    // The app container SID is required. Each capability SID must be valid, and its name comes
    // from capability_names_, or stays empty when unknown.
    token.app_container_sid = sid_at(capabilities->app_container_sid);
    if (!token.app_container_sid ||
        (capabilities->capability_count > 0 && capabilities->capabilities == nullptr)) {
      return std::unexpected(kErrorInvalidParameter);
    }
    for (std::uint32_t i = 0; i < capabilities->capability_count; ++i) {
      auto sid = sid_at(capabilities->capabilities[i].sid);
      if (!sid) return std::unexpected(kErrorInvalidParameter);
      const auto name = capability_names_.find(*sid);
      token.capabilities.push_back({name == capability_names_.end() ? "" : name->second,
                                    std::move(*sid), capabilities->capabilities[i].attributes});
    }
    token.integrity_sid = integrity_sid(kLowIntegrityRid);
    // LPAC is set only when the all-application-packages policy equals the opt-out value. A
    // missing policy reads as 0.
    token.lpac =
        attribute_u32(attributes, kProcThreadAttributeAllApplicationPackagesPolicy).value_or(0) ==
        kProcessCreationAllApplicationPackagesOptOut;
  }
  if (extended) {
    // The child-process policy counts only with extended start-up information. A missing policy
    // leaves the process unrestricted.
    token.child_process_restricted =
        (attribute_u32(attributes, kProcThreadAttributeChildProcessPolicy).value_or(0) &
         kProcessCreationChildProcessRestricted) != 0;
  }
  // Tampers run after the attributes are read, so the attribute override also covers the added
  // capability, and the integrity override replaces the low level set for app containers.
  const SimulationTamper& tamper = config_.tamper;
  if (tamper.token_extra_capability) {
    const auto derived = derive_capability_sids_from_name(to_wide_nul(kExtraCapabilityName));
    if (derived && !derived->capability_sids.empty()) {
      token.capabilities.push_back(
          {std::string(kExtraCapabilityName), derived->capability_sids[0], kSeGroupEnabled});
    }
  }
  if (tamper.token_capability_attributes) {
    for (auto& capability : token.capabilities) {
      capability.attributes = *tamper.token_capability_attributes;
    }
  }
  if (tamper.token_integrity_rid) token.integrity_sid = integrity_sid(*tamper.token_integrity_rid);
  if (tamper.token_not_lpac) token.lpac = false;

  int resume_pipe[2];
  // Both pipes are close-on-exec, so no other process this one starts keeps an end. The child
  // places its own copies itself.
  if (::pipe2(resume_pipe, O_CLOEXEC) != 0) return errno_failure();
  int ready_pipe[2];
  if (::pipe2(ready_pipe, O_CLOEXEC) != 0) {
    const auto failure = errno_failure();
    ::close(resume_pipe[0]);
    ::close(resume_pipe[1]);
    return failure;
  }
  start.resume = resume_pipe[0];
  start.ready = ready_pipe[1];
  // Must run before fork, since the child may not allocate.
  link_pointers(start);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const auto failure = errno_failure();
    for (const int descriptor : {resume_pipe[0], resume_pipe[1], ready_pipe[0], ready_pipe[1]}) {
      ::close(descriptor);
    }
    return failure;
  }
  // run_child never returns.
  if (pid == 0) run_child(start);
  ::close(resume_pipe[0]);
  ::close(ready_pipe[1]);
  // Until the child has closed what it must not keep, it holds the creator's descriptors (the
  // run's "live" marker among them): wait for the end of the pipe, which also comes when the
  // child could not start at all.
  while (true) {
    char ignored = 0;
    // The child never writes to this pipe. The loop ends when the child closes count + 1 or exits,
    // or on a read error.
    const ssize_t got = ::read(ready_pipe[0], &ignored, 1);
    if (got == 0 || (got < 0 && errno != EINTR)) break;
  }
  ::close(ready_pipe[0]);
  child->pid = pid;
  // Set from the parent's side as well, so the group is right before create_process returns.
  // EACCES, which setpgid gives once the child has called execve, is ignored.
  if (::setpgid(pid, start.process_group == 0 ? pid : start.process_group) != 0 &&
      errno != EACCES) {
    // Not in the job's group: the process must not exist outside it.
    const auto failure = errno_failure();
    ::kill(pid, SIGKILL);
    ::close(resume_pipe[1]);
    (void)reap(*child, true);
    return failure;
  }
  if (start_job != nullptr) {
    // The first process leads the job's group. Its start time is recorded so that a later reuse of
    // the pid as a group number is not taken for this job.
    if (start_job->record.process_group == 0) {
      // The first process leads the job's group.
      const auto leader_start = process_start_time(pid);
      start_job->record.process_group = pid;
      start_job->record.leader_start = leader_start.value_or(0);
      if (!leader_start || !write_job_record(*start_job)) {
        ::kill(pid, SIGKILL);
        ::close(resume_pipe[1]);
        (void)reap(*child, true);
        return std::unexpected(kErrorAccessDenied);
      }
    }
    child->job = start_job->name;
  }
  child->resume_descriptor = resume_pipe[1];
  // Every child starts suspended once. resume below drops the count to 0 and releases the child,
  // unless creation was suspended.
  child->suspend_count = 1;
  // The token file is written before the child is resumed, so it exists before the application
  // runs.
  if (!write_token_file(*child)) {
    ::kill(pid, SIGKILL);
    (void)reap(*child, true);
    return std::unexpected(kErrorAccessDenied);
  }
  if ((creation_flags & kCreateSuspended) == 0) (void)resume(*child);
  ProcessInformation information;
  // The process and thread handles share one ChildProcess, and the thread id is the pid.
  information.process = insert(Process{child});
  information.thread = insert(Thread{child});
  information.process_id = static_cast<std::uint32_t>(pid);
  information.thread_id = static_cast<std::uint32_t>(pid);
  return information;
}

std::string SimulationPlatform::token_path(int pid) const {
  return config_.objects_directory + "/tokens/" + std::to_string(pid) + ".json";
}

std::string SimulationPlatform::job_path(const std::string& name) const {
  return config_.objects_directory + "/jobs/" + name;
}

// Builds one JSON line from the token, the job name or null, and the descriptor flags, then
// replaces the file. reap and release_process remove it.
WinStatus SimulationPlatform::write_token_file(const ChildProcess& child) const {
  const SimulatedToken& token = child.token;
  std::string text = "{\"app_container_sid\":" + json_sid(token.app_container_sid);
  text += ",\"is_app_container\":";
  // is_app_container is written as 1 or 0, while the other flags are written as true or false.
  text += token.app_container_sid ? "1" : "0";
  text += ",\"lpac\":";
  text += token.lpac ? "true" : "false";
  text += ",\"capabilities\":[";
  for (std::size_t i = 0; i < token.capabilities.size(); ++i) {
    const auto& capability = token.capabilities[i];
    text += i == 0 ? "{\"name\":" : ",{\"name\":";
    append_json_string(text, capability.name);
    text += ",\"sid\":" + json_sid(capability.sid);
    text += ",\"attributes\":" + std::to_string(capability.attributes) + "}";
  }
  text += "],\"integrity_sid\":" + json_sid(token.integrity_sid);
  text += ",\"child_process_restricted\":";
  text += token.child_process_restricted ? "true" : "false";
  text += ",\"job\":";
  if (child.job) {
    append_json_string(text, *child.job);
  } else {
    text += "null";
  }
  text += ",\"descriptor_count\":" + std::to_string(child.descriptor_flags.size());
  text += ",\"descriptor_flags\":[";
  for (std::size_t i = 0; i < child.descriptor_flags.size(); ++i) {
    if (i > 0) text += ',';
    text += std::to_string(child.descriptor_flags[i]);
  }
  text += "]}\n";
  // The tokens directory is created on demand. Either failure gives access denied.
  if (!make_directories(config_.objects_directory + "/tokens") ||
      !replace_file(token_path(child.pid), text)) {
    return std::unexpected(kErrorAccessDenied);
  }
  return {};
}

// Process and thread handles both lead to the same child. Handles of any other kind give null.
std::shared_ptr<SimulationPlatform::ChildProcess> SimulationPlatform::child_of(Handle handle) {
  auto* object = find(handle);
  if (object == nullptr) return nullptr;
  if (auto* process = std::get_if<Process>(object)) return process->child;
  if (auto* thread = std::get_if<Thread>(object)) return thread->child;
  return nullptr;
}

// Returns true once the exit code is known. The first successful waitpid records the code, closes
// the resume pipe and removes the token file. Later calls return at once, since a second waitpid
// on a reaped child would fail.
WinResult<bool> SimulationPlatform::reap(ChildProcess& child, bool block) {
  if (child.exit_code) return true;
  int status = 0;
  pid_t got = 0;
  do {
    got = ::waitpid(child.pid, &status, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return errno_failure();
  // Only a non-blocking call gets 0 from waitpid, while the child still runs.
  if (got == 0) return false;
  child.exit_code = exit_code_of(status, child.terminate_code);
  if (child.resume_descriptor >= 0) ::close(child.resume_descriptor);
  child.resume_descriptor = -1;
  ::unlink(token_path(child.pid).c_str());
  return true;
}

WinResult<std::uint32_t> SimulationPlatform::wait_for_process(ChildProcess& child,
                                                              std::uint32_t milliseconds) {
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    // An infinite wait blocks in waitpid. Any other wait polls every millisecond until
    // config_.real_time of the timeout has passed.
    const auto ended = reap(child, milliseconds == kInfinite);
    if (!ended) return std::unexpected(ended.error());
    if (*ended) return kWaitObject0;
    if (std::chrono::steady_clock::now() - start >= config_.real_time(milliseconds)) {
      return kWaitTimeout;
    }
    ::usleep(1000);
  }
}

void SimulationPlatform::release_process(ChildProcess& child) {
  // Closing the resume pipe of a still-suspended child makes its read see the end of the pipe, so
  // the child stays paused (see wait_for_resume). A non-blocking reap then collects the child if
  // it has already ended.
  if (child.resume_descriptor >= 0) ::close(child.resume_descriptor);
  child.resume_descriptor = -1;
  (void)reap(child, false);
  ::unlink(token_path(child.pid).c_str());
}

WinResult<std::uint32_t> SimulationPlatform::resume(ChildProcess& child) {
  // Returns the count as it was before the call. Only the step from 1 to 0 writes the byte and
  // closes the pipe, so a second resume of a running child returns 0 and does nothing.
  const std::uint32_t previous = child.suspend_count;
  if (previous == 0) return previous;
  if (--child.suspend_count == 0 && child.resume_descriptor >= 0) {
    write_byte(child.resume_descriptor, kResumeByte);
    ::close(child.resume_descriptor);
    child.resume_descriptor = -1;
  }
  return previous;
}

WinResult<std::uint32_t> SimulationPlatform::resume_thread(Handle thread) {
  auto* object = find(thread);
  auto* found = object ? std::get_if<Thread>(object) : nullptr;
  // Only thread handles are accepted here, while the process handle of the same child is refused.
  if (found == nullptr) return std::unexpected(kErrorInvalidHandle);
  return resume(*found->child);
}

WinStatus SimulationPlatform::terminate_process(Handle process, std::uint32_t exit_code) {
  auto* object = find(process);
  if (const auto* foreign = object ? std::get_if<ForeignProcess>(object) : nullptr) {
    // A process opened by id is killed only while its pid still runs with the recorded start time.
    // A pid that was reused by another process is refused.
    if (!simulated_process_running(foreign->pid, foreign->start))
      return std::unexpected(kErrorAccessDenied);
    if (::kill(foreign->pid, SIGKILL) != 0) return errno_failure();
    return {};
  }
  auto* found = object ? std::get_if<Process>(object) : nullptr;
  if (found == nullptr) return std::unexpected(kErrorInvalidHandle);
  ChildProcess& child = *found->child;
  // A process that has ended can no longer be terminated, as on Windows.
  const auto ended = reap(child, false);
  if (!ended) return std::unexpected(ended.error());
  // A process that has already been reaped is refused with access denied.
  if (*ended) return std::unexpected(kErrorAccessDenied);
  // The first requested code is kept. exit_code_of later maps the SIGKILL back to it.
  if (!child.terminate_code) child.terminate_code = exit_code;
  if (::kill(child.pid, SIGKILL) != 0) return errno_failure();
  return {};
}

WinResult<std::uint32_t> SimulationPlatform::get_exit_code_process(Handle process) {
  auto* object = find(process);
  auto* found = object ? std::get_if<Process>(object) : nullptr;
  if (found == nullptr) return std::unexpected(kErrorInvalidHandle);
  const auto ended = reap(*found->child, false);
  if (!ended) return std::unexpected(ended.error());
  // The code stays still-active until a reap succeeds.
  return *ended ? *found->child->exit_code : kStillActive;
}

WinResult<std::uint32_t> SimulationPlatform::get_process_mitigation_policy(Handle process,
                                                                           std::uint32_t policy) {
  if (policy != kProcessChildProcessPolicy) return std::unexpected(kErrorInvalidParameter);
  bool restricted = false;
  // kInvalidHandleValue looks up no handle and starts out unrestricted.
  if (process != kInvalidHandleValue) {
    auto* object = find(process);
    auto* found = object ? std::get_if<Process>(object) : nullptr;
    if (found == nullptr) return std::unexpected(kErrorInvalidHandle);
    restricted = found->child->token.child_process_restricted;
  }
  // The tamper inverts the answer for every process handle, including kInvalidHandleValue.
  if (config_.tamper.mitigation_flip) restricted = !restricted;
  return restricted ? kProcessCreationChildProcessRestricted : 0;
}

// Jobs.

namespace {

// The processes of a group that have not ended; none when the group's number now belongs to a
// leader other than the recorded one.
std::vector<std::uint32_t> members(int group, std::uint64_t leader_start) {
  std::vector<std::uint32_t> found;
  // Groups 0 and 1, and the -1 of an unusable record, have no members.
  if (group <= 1) return found;
  // If the leader's pid now runs with another start time, the number was reused and the job counts
  // as empty. A leader that has ended (no stat entry) still lets the scan find the rest of the
  // group.
  if (const auto start = process_start_time(group); start && *start != leader_start) return found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto fields = process_stat(pid);
    if (!fields || fields->size() < 3) continue;
    const std::string& state = (*fields)[0];
    // Index 2 is the process group, field 5 of the stat file. Zombies and dead processes do not
    // count.
    if (number_of((*fields)[2]) == static_cast<std::uint64_t>(group) && state != "Z" &&
        state != "X") {
      found.push_back(static_cast<std::uint32_t>(*number_of(pid)));
    }
  }
  ::closedir(proc);
  return found;
}

// Used for the emptiness checks and for the accounting counts.
std::uint32_t live_members(int group, std::uint64_t leader_start) {
  return static_cast<std::uint32_t>(members(group, leader_start).size());
}

}  // namespace

// A process counts as running when its stat entry exists, its state is neither zombie nor dead,
// and its start time matches. A pid reused by another process fails that last check.
bool simulated_process_running(int pid, std::uint64_t start) {
  const auto fields = process_stat(std::to_string(pid));
  if (!fields || fields->size() < 20) return false;
  const std::string& state = (*fields)[0];
  return state != "Z" && state != "X" && number_of((*fields)[19]) == start;
}

std::optional<SimulationPlatform::JobRecord> SimulationPlatform::read_job_record(
    const std::string& name) const {
  std::ifstream file(job_path(name));
  // A missing file means no such job, and create_job_object relies on this to see whether a name
  // is free.
  if (!file) return std::nullopt;
  JobRecord record;
  std::string group;
  std::string start;
  file >> group >> start;
  const auto group_number = number_of(group);
  const auto start_number = number_of(start);
  // An unparsable file, group 1, or a group outside the positive int range gives group -1.
  // open_job_object and create_process treat that as an invalid handle.
  if (!group_number || *group_number == 1 || *group_number > 0x7FFFFFFF || !start_number) {
    record.process_group = -1;
    return record;
  }
  record.process_group = static_cast<int>(*group_number);
  record.leader_start = *start_number;
  return record;
}

WinStatus SimulationPlatform::write_job_record(const Job& job) const {
  // The file holds the group and the leader's start time on one line, and each write replaces it
  // whole.
  if (!replace_file(job_path(job.name), std::to_string(job.record.process_group) + " " +
                                            std::to_string(job.record.leader_start) + "\n")) {
    return std::unexpected(kErrorAccessDenied);
  }
  return {};
}

// Gives null for an unknown handle and for a handle that is not a job.
SimulationPlatform::Job* SimulationPlatform::find_job(Handle handle) {
  auto* object = find(handle);
  return object ? std::get_if<Job>(object) : nullptr;
}

WinResult<Handle> SimulationPlatform::create_job_object(std::u16string_view name_nul) {
  const auto name = object_name(name_nul);
  if (!name) return std::unexpected(kErrorInvalidParameter);
  if (!make_directories(config_.objects_directory + "/jobs")) {
    return std::unexpected(kErrorAccessDenied);
  }
  // A job of that name exists already: Windows opens it and reports ERROR_ALREADY_EXISTS.
  if (read_job_record(*name)) return std::unexpected(kErrorAlreadyExists);
  Job job{*name, {}};
  if (auto written = write_job_record(job); !written) return std::unexpected(written.error());
  // insert_job takes the shared lock that marks the handle as open.
  return insert_job(*name, job.record);
}

WinResult<Handle> SimulationPlatform::open_job_object(std::uint32_t /*access*/, bool /*inherit*/,
                                                      std::u16string_view name_nul) {
  const auto name = object_name(name_nul);
  if (!name) return std::unexpected(kErrorInvalidParameter);
  const auto record = read_job_record(*name);
  if (!record) return std::unexpected(kErrorFileNotFound);
  // A record that read as unusable cannot be opened.
  if (record->process_group < 0) return std::unexpected(kErrorInvalidHandle);
  return insert_job(*name, *record);
}

WinStatus SimulationPlatform::set_information_job_object(
    Handle job, std::uint32_t information_class, std::span<const std::uint8_t> information) {
  Job* found = find_job(job);
  if (found == nullptr) return std::unexpected(kErrorInvalidHandle);
  if (information_class != kJobObjectExtendedLimitInformation) {
    return std::unexpected(kErrorInvalidParameter);
  }
  if (information.size() != kJobExtendedLimitInformationSize) {
    return std::unexpected(kErrorBadLength);
  }
  // Only the limit flags are kept, and only in this handle's copy of the record, not in the job
  // file. So kill-on-close applies when this handle is released.
  found->record.limit_flags = load_le32(information.data() + kJobLimitFlagsOffset);
  return {};
}

WinStatus SimulationPlatform::assign_process_to_job_object(Handle job, Handle process) {
  Job* found = find_job(job);
  auto* object = find(process);
  auto* target = object ? std::get_if<Process>(object) : nullptr;
  if (found == nullptr || target == nullptr) return std::unexpected(kErrorInvalidHandle);
  ChildProcess& child = *target->child;
  const auto ended = reap(child, false);
  if (!ended) return std::unexpected(ended.error());
  // A process that has ended, or that belongs to another job, is refused. Assigning it again to
  // its own job succeeds and changes nothing.
  if (*ended || (child.job && *child.job != found->name)) {
    return std::unexpected(kErrorAccessDenied);
  }
  if (child.job) return {};
  // The child already leads its own group from create_process, so its pid becomes the job's group
  // without moving the child. Later processes are moved into that group.
  if (found->record.process_group == 0) {
    // The first process leads the job's group.
    const auto start = process_start_time(child.pid);
    if (!start) return std::unexpected(kErrorAccessDenied);
    found->record.process_group = child.pid;
    found->record.leader_start = *start;
    if (auto written = write_job_record(*found); !written) return written;
  } else if (::setpgid(child.pid, found->record.process_group) != 0) {
    return errno_failure();
  }
  child.job = found->name;
  // The token file is rewritten so that it names the job.
  return write_token_file(child);
}

WinResult<bool> SimulationPlatform::is_process_in_job(Handle process, Handle job) {
  const Job* found = find_job(job);
  auto* object = find(process);
  if (found == nullptr || object == nullptr) return std::unexpected(kErrorInvalidHandle);
  // A process this one created is in the job when it recorded this job's name.
  if (const auto* target = std::get_if<Process>(object)) return target->child->job == found->name;
  const auto* foreign = std::get_if<ForeignProcess>(object);
  if (foreign == nullptr) return std::unexpected(kErrorInvalidHandle);
  // Opened by id: in the job when it still runs in the job's process group.
  if (!simulated_process_running(foreign->pid, foreign->start)) return false;
  const auto in_group = members(found->record.process_group, found->record.leader_start);
  return std::ranges::find(in_group, static_cast<std::uint32_t>(foreign->pid)) != in_group.end();
}

// An empty group returns success at once. Otherwise each child of the job that has neither ended
// nor a pending code gets exit_code, so its exit code reports that value later. Then SIGKILL goes
// to the whole group.
WinStatus SimulationPlatform::terminate_job_object(Handle job, std::uint32_t exit_code) {
  const Job* found = find_job(job);
  if (found == nullptr) return std::unexpected(kErrorInvalidHandle);
  const JobRecord& record = found->record;
  if (live_members(record.process_group, record.leader_start) == 0) return {};
  for (auto& [handle, object] : handles_) {
    if (auto* process = std::get_if<Process>(&object)) {
      ChildProcess& child = *process->child;
      if (child.job == found->name && !child.exit_code && !child.terminate_code) {
        child.terminate_code = exit_code;
      }
    }
  }
  if (config_.tamper.job_unkillable) return {};
  // ESRCH means the group emptied meanwhile, and counts as success.
  if (::killpg(record.process_group, SIGKILL) != 0 && errno != ESRCH) return errno_failure();
  return {};
}

WinResult<JobBasicAccounting> SimulationPlatform::query_information_job_object(Handle job) {
  const Job* found = find_job(job);
  if (found == nullptr) return std::unexpected(kErrorInvalidHandle);
  JobBasicAccounting accounting;
  accounting.active_processes =
      live_members(found->record.process_group, found->record.leader_start);
  if (config_.tamper.job_never_empty) {
    accounting.active_processes = std::max<std::uint32_t>(accounting.active_processes, 1);
  }
  // Ended members are not counted, so the total equals the active count.
  accounting.total_processes = accounting.active_processes;
  return accounting;
}

Handle SimulationPlatform::insert_job(const std::string& name, const JobRecord& record) {
  // Each handle holds a shared flock on <job>.handles. release_job tries an exclusive lock without
  // blocking to learn whether any other handle, in any process, still holds one. If the open
  // fails, holder stays -1 and the handle still opens.
  const int holder =
      ::open((job_path(name) + ".handles").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (holder >= 0) ::flock(holder, LOCK_SH);
  return insert(Job{name, record, holder});
}

void SimulationPlatform::release_job(const Job& job) {
  // Closing the holder drops this handle's shared lock first.
  if (job.holder >= 0) ::close(job.holder);
  for (const auto& [handle, object] : handles_) {
    // Another handle of this job in this process keeps the job and its files.
    if (const auto* other = std::get_if<Job>(&object); other && other->name == job.name) return;
  }
  // Another process's handle keeps the job, and its name, alive.
  const std::string handles = job_path(job.name) + ".handles";
  const int last = ::open(handles.c_str(), O_RDWR | O_CLOEXEC);
  // A held shared lock makes the exclusive attempt fail, so the job stays. If the file cannot be
  // opened, the job is still removed.
  if (last >= 0 && ::flock(last, LOCK_EX | LOCK_NB) != 0) {
    ::close(last);
    return;
  }
  const JobRecord& record = job.record;
  const bool kill_on_close = (record.limit_flags & kJobObjectLimitKillOnJobClose) != 0;
  // Kill-on-close needs the flag set through this handle, a group with live members, and no
  // unkillable tamper.
  if (kill_on_close && !config_.tamper.job_unkillable &&
      live_members(record.process_group, record.leader_start) > 0) {
    ::killpg(record.process_group, SIGKILL);
  }
  // The name goes with the last handle, as on Windows, also while processes are left in it.
  ::unlink(job_path(job.name).c_str());
  ::unlink(handles.c_str());
  // The lock descriptor is closed only after both files are gone.
  if (last >= 0) ::close(last);
}

WinResult<std::vector<std::uint32_t>> SimulationPlatform::query_job_process_ids(Handle job) {
  const Job* found = find_job(job);
  if (found == nullptr) return std::unexpected(kErrorInvalidHandle);
  // The same member scan as live_members, returned as process ids.
  return members(found->record.process_group, found->record.leader_start);
}

WinResult<Handle> SimulationPlatform::open_process(std::uint32_t /*access*/,
                                                   std::uint32_t process_id) {
  // Only pids in the positive int range are accepted.
  if (process_id == 0 || process_id > 0x7FFFFFFF) return std::unexpected(kErrorInvalidParameter);
  const int pid = static_cast<int>(process_id);
  const auto start = process_start_time(pid);
  if (!start || !simulated_process_running(pid, *start))
    return std::unexpected(kErrorInvalidParameter);
  // The start time is stored so that later calls can tell this process from a reuse of its pid.
  return insert(ForeignProcess{pid, *start});
}

WinResult<std::uint64_t> SimulationPlatform::get_process_creation_time(Handle process) {
  auto* object = find(process);
  if (object == nullptr) return std::unexpected(kErrorInvalidHandle);
  std::uint64_t start = 0;
  if (const auto* foreign = std::get_if<ForeignProcess>(object)) {
    start = foreign->start;
  } else if (const auto* own = std::get_if<Process>(object)) {
    // Read again on every call. Once the pid has no stat entry, the result is access denied.
    const auto known = process_start_time(own->child->pid);
    if (!known) return std::unexpected(kErrorAccessDenied);
    start = *known;
  } else {
    return std::unexpected(kErrorInvalidHandle);
  }
  // The start in clock ticks after boot, as 100-nanosecond units: a stable creation time.
  return ticks_as_file_time(start);
}

WinResult<std::uint64_t> SimulationPlatform::get_system_time_as_file_time() {
  // The clock of a process's start time: the kernel counts it from CLOCK_BOOTTIME in whole
  // clock ticks, rounded down.
  timespec now{};
  if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return errno_failure();
  const auto per_second = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  // For example, at 100 ticks per second, 100 s and 500,000,000 ns give 10,000 + 50 = 10,050
  // ticks, which is 1,005,000,000 units.
  const std::uint64_t ticks = static_cast<std::uint64_t>(now.tv_sec) * per_second +
                              static_cast<std::uint64_t>(now.tv_nsec) * per_second / 1'000'000'000;
  return ticks_as_file_time(ticks);
}

}  // namespace kavor::sandbox
