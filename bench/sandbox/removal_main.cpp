// The removal of what a handler left in its TEMP, through the real kavor_sandbox and handler on
// the Linux simulation. The user's C:\out (the policy's write entry) holds D, whose protected
// DACL allows only the user, and in it 2,000 files, each with a DACL of its own whose entries
// are all walked (bench/sandbox/long_dacl.hpp): 2, 800 or 3,200 entries. The handler moves D into
// its TEMP and exits; the cleanup judges each file by its own DACL and deletes it. Each run is a
// fresh kavor_sandbox, timed from its start and from the handler's move of D (seen through
// inotify) to its exit. The removal is the time after the move less the same in a run with D
// empty; the extra of a size is its removal less the 2-entry one of the same round. The cases
// take turns round by round; the first round is the one-shot. The bound is on the growth: the
// extra at 3,200 entries is at most 8 times that at 800 (medians of the rounds), where a walk in
// proportion to the entries gives 4 and one in proportion to their square 16. Exits with 1 when
// it does not hold, or when a run fails, leaves anything in the state root or moves anything to
// the discard folder.
// usage: kavor_bench_sandbox_removal [<rounds>]   (default 7)
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fresh_process.hpp"
#include "long_dacl.hpp"
#include "run_world.hpp"

namespace bench = kavor::bench;
namespace program = kavor::sandbox::program;
namespace sandbox = kavor::sandbox;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFiles = 2000;
constexpr double kBound = 8.0;

struct Case {
  const char* name;
  std::size_t entries;  // of each file's DACL; 0: D is empty
};
// The base, then the two sizes whose extras are compared.
constexpr Case kCases[] = {
    {"D empty", 0}, {"2 entries", 2}, {"800 entries", 800}, {"3200 entries", 3200}};
constexpr std::size_t kBase = 1;
constexpr std::size_t kSmall = 2;
constexpr std::size_t kLarge = 3;

struct Timing {
  double run = 0;
  double after_take = 0;
};

double seconds(Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// A directory whose file system keeps a descriptor of `bytes` as an extended attribute: the
// temporary directory, else /dev/shm. ext4 keeps about 4 KB in one, tmpfs 64 KB.
std::optional<std::filesystem::path> world_parent(std::size_t bytes) {
  std::error_code ignored;
  for (const std::filesystem::path& directory :
       {std::filesystem::temp_directory_path(ignored), std::filesystem::path("/dev/shm")}) {
    if (directory.empty()) continue;
    std::string probe = (directory / "kavor-probe-XXXXXX").string();
    const int file = ::mkstemp(probe.data());
    if (file < 0) continue;
    const std::vector<char> value(bytes);
    const bool kept = ::fsetxattr(file, sandbox::kSecurityDescriptorAttribute, value.data(),
                                  value.size(), 0) == 0;
    ::close(file);
    ::unlink(probe.c_str());
    if (kept) return directory;
  }
  return std::nullopt;
}

// The self-relative descriptor of a file of one case: its DACL alone.
sandbox::Bytes file_descriptor(std::size_t entries, const sandbox::Bytes& user) {
  const sandbox::Bytes acl = sandbox::make_acl(bench::long_dacl_entries(entries, user));
  return sandbox::make_security_descriptor(std::span<const std::uint8_t>(acl));
}

// C:\out\D for one case; false (said on standard error) when a file's descriptor was not kept.
// All files share one descriptor, made once: making a 3,200-entry one for each file would take
// longer than the runs.
bool make_taken_directory(const program::RunWorld& r, std::size_t entries) {
  const sandbox::Bytes& user = r.world.config.user_sid;
  r.world.make_directory("out\\D");
  program::set_dacl(r.world, "out\\D",
                    {sandbox::make_ace(sandbox::kAccessAllowedAceType,
                                       sandbox::kObjectInheritAce | sandbox::kContainerInheritAce,
                                       sandbox::kFileAllAccess, user)});
  if (entries == 0) return true;
  const sandbox::Bytes descriptor = file_descriptor(entries, user);
  for (int i = 0; i < kFiles; ++i) {
    const std::string file = "out\\D\\f" + std::to_string(i);
    r.world.make_file(file);
    if (::setxattr(r.world.on_disk(file).c_str(), sandbox::kSecurityDescriptorAttribute,
                   descriptor.data(), descriptor.size(), 0) != 0) {
      std::perror("kavor_bench_sandbox_removal: setxattr");
      return false;
    }
  }
  return true;
}

// One run whose handler takes C:\out\D; nullopt (said on standard error) when the run failed or
// left anything behind.
std::optional<Timing> timed_run(const program::RunWorld& r) {
  const int moves = ::inotify_init1(IN_CLOEXEC);
  if (moves < 0 || ::inotify_add_watch(moves, r.world.on_disk("out").c_str(), IN_MOVED_FROM) < 0) {
    std::perror("inotify");
    return std::nullopt;
  }
  const Clock::time_point start = Clock::now();
  program::Started started = program::start_program(program::taking(r, {"C:\\out\\D"}));
  const int process = static_cast<int>(::syscall(SYS_pidfd_open, started.pid, 0));
  std::optional<Clock::time_point> taken;
  std::optional<Clock::time_point> ended;
  pollfd watched[] = {{process, POLLIN, 0}, {moves, POLLIN, 0}};
  while (process >= 0 && !ended) {
    // A run that has not ended within ten minutes never will.
    const int ready = ::poll(watched, 2, 600'000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const Clock::time_point now = Clock::now();
    if ((watched[1].revents & POLLIN) != 0) {
      char events[4096];
      (void)::read(moves, events, sizeof events);
      if (!taken) taken = now;
    }
    if ((watched[0].revents & POLLIN) != 0) ended = now;
  }
  if (!ended) ::kill(started.pid, SIGKILL);
  const program::Outcome outcome = program::finish_program(started);
  if (process >= 0) ::close(process);
  ::close(moves);
  std::string wrong;
  if (outcome.result != program::success(3)) wrong += "the run failed: " + outcome.err + "\n";
  if (!ended) wrong += "the run did not end\n";
  if (!taken) wrong += "the handler did not take C:\\out\\D\n";
  if (std::filesystem::exists(r.world.on_disk("out\\D"))) wrong += "C:\\out\\D is still there\n";
  wrong += r.leftovers();
  for (const auto& path : program::discarded_in(r.world))
    wrong += "discarded: " + path.string() + "\n";
  if (!wrong.empty() || ::testing::Test::HasFailure()) {
    std::fprintf(stderr, "kavor_bench_sandbox_removal: %s", wrong.c_str());
    return std::nullopt;
  }
  return Timing{seconds(*ended - start), seconds(*ended - *taken)};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::size_t largest =
      file_descriptor(kCases[kLarge].entries, *sandbox::sid_from_string(sandbox::kTestUserSid))
          .size();
  const auto parent = world_parent(largest);
  if (!parent) {
    std::fprintf(stderr,
                 "kavor_bench_sandbox_removal: neither the temporary directory nor /dev/shm keeps "
                 "a %zu-byte extended attribute\n",
                 largest);
    return 1;
  }
  // The world is made in the temporary directory.
  ::setenv("TMPDIR", parent->c_str(), 1);
  // The runs inherit this. For each file the simulation holds buffers the size of its
  // descriptor; when more than 128 KB of them lie free at the top of the heap, glibc gives those
  // pages back and takes them again for the next file: a step in the cost at some size, neither
  // the walk nor in proportion to it.
  ::setenv("GLIBC_TUNABLES",
           "glibc.malloc.trim_threshold=33554432:glibc.malloc.mmap_threshold=33554432", 1);
  bench::stay_on_this_cpu();
  program::RunWorld r;
  constexpr std::size_t kCaseCount = std::size(kCases);
  // timings[c][round]
  std::vector<std::vector<Timing>> timings(kCaseCount);
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t turn = 0; turn < kCaseCount; ++turn) {
      const std::size_t c = (static_cast<std::size_t>(round) + turn) % kCaseCount;
      if (!make_taken_directory(r, kCases[c].entries)) return 1;
      const auto timing = timed_run(r);
      if (!timing) return 1;
      timings[c].push_back(*timing);
    }
  }
  std::printf(
      "%d files below C:\\out\\D (the world in %s), taken into the handler's TEMP and removed "
      "by the cleanup. Times in seconds.\n",
      kFiles, parent->c_str());
  std::printf("%-12s | %-47s | median of %d rounds\n", "", "one-shot (first round)", rounds);
  std::printf("%-12s", "case");
  for (int side = 0; side < 2; ++side) {
    std::printf(" | %8s %10s %9s %8s %8s", "run", "after take", "removal", "us/file", "extra");
  }
  std::printf("\n");
  // One side of a row; the empty case has no removal of its own, the base no extra.
  const auto side = [](double run, double after_take, std::optional<double> removal,
                       std::optional<double> extra) {
    std::printf(" | %8.3f %10.3f", run, after_take);
    if (removal) {
      std::printf(" %9.3f %8.1f", *removal, *removal * 1e6 / kFiles);
    } else {
      std::printf(" %9s %8s", "", "");
    }
    if (extra) {
      std::printf(" %8.1f", *extra * 1e6 / kFiles);
    } else {
      std::printf(" %8s", "");
    }
  };
  std::vector<double> extra_once(kCaseCount);
  std::vector<double> extra_median(kCaseCount);
  for (std::size_t c = 0; c < kCaseCount; ++c) {
    std::vector<double> runs;
    std::vector<double> after;
    std::vector<double> removals;
    std::vector<double> extras;
    for (int round = 0; round < rounds; ++round) {
      runs.push_back(timings[c][round].run);
      after.push_back(timings[c][round].after_take);
      removals.push_back(timings[c][round].after_take - timings[0][round].after_take);
      extras.push_back(timings[c][round].after_take - timings[kBase][round].after_take);
    }
    extra_once[c] = extras.front();
    extra_median[c] = median(extras);
    const auto removal = [&](double value) {
      return c == 0 ? std::nullopt : std::optional<double>(value);
    };
    const auto extra = [&](double value) {
      return c <= kBase ? std::nullopt : std::optional<double>(value);
    };
    std::printf("%-12s", kCases[c].name);
    side(runs.front(), after.front(), removal(removals.front()), extra(extra_once[c]));
    side(median(runs), median(after), removal(median(removals)), extra(extra_median[c]));
    std::printf("\n");
  }
  // An extra that is not above nothing measures nothing: that fails too.
  const double ratio = extra_median[kLarge] / extra_median[kSmall];
  const bool holds = extra_median[kSmall] > 0 && ratio <= kBound;
  std::printf(
      "extra per file, 3200 entries / 800 entries: one-shot %.2f, median %.2f (bound %.0f): %s\n",
      extra_once[kLarge] / extra_once[kSmall], ratio, kBound, holds ? "holds" : "FAILS");
  return holds ? 0 : 1;
}
