// Timing and peak memory of repeated runs of one piece of work, and the same measured in a fresh
// process.

#include "fresh_process.hpp"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "source_generator.hpp"

namespace kavor::bench {
namespace {

// Resident set (VmRSS) or its peak (VmHWM) of this process, in KiB.
std::size_t status_kib(std::string_view field) {
  // Reads the status file line by line; `field` carries its colon, so the number after it is read
  // by >>, which skips the spaces and stops before the unit. A missing field or an unreadable file
  // gives 0.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) {
      std::size_t value = 0;
      std::istringstream(line.substr(field.size())) >> value;
      return value;
    }
  }
  return 0;
}

// Lets the peak start again from the current resident set.
void reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

// The min keeps the unsigned subtraction from wrapping: a peak of 900 KiB over a base of 1,000
// gives 0, and 3,072 over 1,024 gives 2.0 MiB.
double mib_above(std::size_t peak_kib, std::size_t base_kib) {
  return static_cast<double>(peak_kib - std::min(peak_kib, base_kib)) / 1024.0;
}

}  // namespace

int measure_work(std::size_t bytes, const std::string& label, const std::function<bool()>& run,
                 const std::function<double()>& extra) {
  Figures figures;
  // The warm-run count below is 50 MB divided by the size, held between 3 and 20: 1 MB gives 20,
  // 10 MB gives 5, 50 MB gives 3; the max with 1 keeps zero bytes from dividing by zero.
  figures.bytes = bytes;
  // Enough warm runs for a stable figure on small work, at least three.
  figures.warm_runs = static_cast<int>(
      std::clamp<std::size_t>((50U * 1000 * 1000) / std::max<std::size_t>(bytes, 1), 3, 20));
  std::vector<double> walls;
  double best_cpu = 0;
  // The peak is reset before the base is read, so both peaks taken below count only growth from
  // this point.
  reset_peak();
  const std::size_t base_kib = status_kib("VmRSS:");
  for (int round = 0; round <= figures.warm_runs; ++round) {
    // After round 0 the high-water mark holds the one-shot run alone; resetting it here lets the
    // final peak cover only the warm runs.
    if (round == 1) {
      figures.once_peak_mib = mib_above(status_kib("VmHWM:"), base_kib);
      reset_peak();
    }
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_seconds();
    if (!run()) return 1;
    const double cpu = thread_cpu_seconds() - cpu_start;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (round == 0) {
      figures.once_wall = wall;
      figures.once_cpu = cpu;
    } else {
      walls.push_back(wall);
      best_cpu = round == 1 ? cpu : std::min(best_cpu, cpu);
    }
  }
  // Read before extra runs, so the memory extra uses stays outside the warm peak.
  figures.warm_peak_mib = mib_above(status_kib("VmHWM:"), base_kib);
  if (extra) figures.extra = extra();
  // Sorted so the front is the best wall and the middle element the median, the upper one for an
  // even count.
  std::sort(walls.begin(), walls.end());
  // One line with the label last, because it may hold spaces; measure_in_fresh_process reads the
  // fields back in this order.
  std::printf("%zu %d %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %s\n", figures.bytes,
              figures.warm_runs, figures.once_wall, figures.once_cpu, figures.once_peak_mib,
              walls.front(), walls[walls.size() / 2], best_cpu, figures.warm_peak_mib,
              figures.extra, label.c_str());
  return 0;
}

int measure_here(const std::string& argument, const RunOnce& run, const ExtraFigure& extra) {
  std::string label;
  const std::optional<std::string> source = load_source(argument, label);
  if (!source) {
    std::fprintf(stderr, "cannot read `%s`\n", argument.c_str());
    return 2;
  }
  const auto parse = [&] {
    if (run(*source)) return true;
    std::fprintf(stderr, "`%s` does not parse cleanly\n", label.c_str());
    return false;
  };
  return measure_work(source->size(), label, parse,
                      extra ? std::function<double()>([&] { return extra(*source); }) : nullptr);
}

std::optional<Figures> measure_in_fresh_process(std::string_view mode,
                                                const std::string& argument) {
  int channel[2];
  if (pipe(channel) != 0) return std::nullopt;
  // Flushed before fork so buffered output is not written by both processes.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(channel[0]);
    close(channel[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    dup2(channel[1], STDOUT_FILENO);
    close(channel[0]);
    close(channel[1]);
    const std::string mode_text(mode);
    char* const child_argv[] = {const_cast<char*>("kavor_bench"), const_cast<char*>("--measure"),
                                const_cast<char*>(mode_text.c_str()),
                                const_cast<char*>(argument.c_str()), nullptr};
    execv("/proc/self/exe", child_argv);
    _exit(127);
  }
  // The parent closes its write end so read returns 0 once the child's end is closed.
  close(channel[1]);
  std::string output;
  char buffer[4096];
  // Reads until end of file, retrying on EINTR and giving up on any other error.
  for (ssize_t got; (got = read(channel[0], buffer, sizeof buffer)) != 0;) {
    if (got > 0) {
      output.append(buffer, static_cast<std::size_t>(got));
    } else if (errno != EINTR) {
      break;
    }
  }
  close(channel[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  Figures figures;
  std::istringstream line(output);
  if (!(line >> figures.bytes >> figures.warm_runs >> figures.once_wall >> figures.once_cpu >>
        figures.once_peak_mib >> figures.best_wall >> figures.median_wall >> figures.best_cpu >>
        figures.warm_peak_mib >> figures.extra)) {
    return std::nullopt;
  }
  // The label is the rest of the line after whitespace, spaces included.
  std::getline(line >> std::ws, figures.label);
  return figures;
}

void stay_on_this_cpu() {
  // Pins to whatever CPU is current; when it cannot be found, the process stays unpinned.
  const int cpu = sched_getcpu();
  if (cpu < 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  (void)sched_setaffinity(0, sizeof one, &one);
}

std::optional<std::string> child_mode(int argc, char** argv, std::string& argument) {
  if (argc != 4 || std::string_view(argv[1]) != "--measure") return std::nullopt;
  argument = argv[3];
  return std::string(argv[2]);
}

}  // namespace kavor::bench
