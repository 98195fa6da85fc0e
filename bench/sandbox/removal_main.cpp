// The removal of what a handler left in its TEMP, through the real kavor_sandbox and handler on
// the Linux simulation. The user's C:\out (the policy's write entry) holds D, whose protected
// DACL allows only the user, and in it 5,000 files, each with a DACL of its own whose entries
// are all walked (bench/sandbox/long_dacl.hpp): 182 entries, or just the last 2. The handler
// moves D into its TEMP and exits; the cleanup judges each file by its own DACL and deletes it.
// Each run is a fresh kavor_sandbox, timed from its start and from the handler's move of D
// (seen through inotify) to its exit. The removal is the time after the move less the same in a
// run with D empty: the whole run's difference would also count the walk that vets the write
// entry before the handler starts, which reads every file's DACL too. The three cases take turns
// round by round; the first round is the one-shot. The 182-entry removal must take at most twice
// the 2-entry one (median of the rounds); exits with 1 when it does not, or when a run fails,
// leaves anything in the state root or moves anything to the discard folder.
// usage: kavor_bench_sandbox_removal [<rounds>]   (default 5)
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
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

constexpr int kFiles = 5000;
constexpr double kBound = 2.0;

struct Case {
  const char* name;
  std::size_t entries;  // of each file's DACL; 0: D is empty
};
constexpr Case kCases[] = {{"D empty", 0}, {"2 entries", 2}, {"182 entries", 182}};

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

// C:\out\D for one case.
void make_taken_directory(const program::RunWorld& r, std::size_t entries) {
  const sandbox::Bytes& user = r.world.config.user_sid;
  r.world.make_directory("out\\D");
  program::set_dacl(r.world, "out\\D",
                    {sandbox::make_ace(sandbox::kAccessAllowedAceType,
                                       sandbox::kObjectInheritAce | sandbox::kContainerInheritAce,
                                       sandbox::kFileAllAccess, user)});
  if (entries == 0) return;
  const auto aces = bench::long_dacl_entries(entries, user);
  for (int i = 0; i < kFiles; ++i) {
    const std::string file = "out\\D\\f" + std::to_string(i);
    r.world.make_file(file);
    program::set_dacl(r.world, file, aces, false);
  }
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
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  bench::stay_on_this_cpu();
  program::RunWorld r;
  constexpr std::size_t kCaseCount = std::size(kCases);
  // timings[c][round]
  std::vector<std::vector<Timing>> timings(kCaseCount);
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t turn = 0; turn < kCaseCount; ++turn) {
      const std::size_t c = (static_cast<std::size_t>(round) + turn) % kCaseCount;
      make_taken_directory(r, kCases[c].entries);
      const auto timing = timed_run(r);
      if (!timing) return 1;
      timings[c].push_back(*timing);
    }
  }
  std::printf(
      "%d files below C:\\out\\D, taken into the handler's TEMP and removed by the "
      "cleanup. Times in seconds.\n",
      kFiles);
  std::printf("%-12s | %-38s | median of %d rounds\n", "", "one-shot (first round)", rounds);
  std::printf("%-12s", "case");
  for (int side = 0; side < 2; ++side) {
    std::printf(" | %8s %10s %9s %8s", "run", "after take", "removal", "us/file");
  }
  std::printf("\n");
  // One side of a row; the empty case has no removal of its own.
  const auto side = [](double run, double after_take, std::optional<double> removal) {
    std::printf(" | %8.3f %10.3f", run, after_take);
    if (removal) {
      std::printf(" %9.3f %8.1f", *removal, *removal * 1e6 / kFiles);
    } else {
      std::printf(" %9s %8s", "", "");
    }
  };
  std::vector<double> removal_once(kCaseCount);
  std::vector<double> removal_median(kCaseCount);
  for (std::size_t c = 0; c < kCaseCount; ++c) {
    std::vector<double> runs;
    std::vector<double> after;
    std::vector<double> removals;
    for (int round = 0; round < rounds; ++round) {
      runs.push_back(timings[c][round].run);
      after.push_back(timings[c][round].after_take);
      removals.push_back(timings[c][round].after_take - timings[0][round].after_take);
    }
    removal_once[c] = removals.front();
    removal_median[c] = median(removals);
    std::printf("%-12s", kCases[c].name);
    side(runs.front(), after.front(),
         c == 0 ? std::nullopt : std::optional<double>(removal_once[c]));
    side(median(runs), median(after),
         c == 0 ? std::nullopt : std::optional<double>(removal_median[c]));
    std::printf("\n");
  }
  const double ratio = removal_median[2] / removal_median[1];
  const bool holds = ratio <= kBound;
  std::printf("removal, 182 entries / 2 entries: one-shot %.2f, median %.2f (bound %.0f): %s\n",
              removal_once[2] / removal_once[1], ratio, kBound, holds ? "holds" : "FAILS");
  return holds ? 0 : 1;
}
