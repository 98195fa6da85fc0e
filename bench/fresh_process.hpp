#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kavor::bench {

// Figures of one mode on one piece of work (a source), all taken in one fresh process: the
// process's first run (one-shot), then the best of its warm runs. Peaks are resident-set peaks
// above what was loaded before the runs.
struct Figures {
  std::size_t bytes = 0;
  int warm_runs = 0;
  double once_wall = 0;
  double once_cpu = 0;
  double once_peak_mib = 0;
  double best_wall = 0;
  double median_wall = 0;
  double best_cpu = 0;
  double warm_peak_mib = 0;
  double extra = 0;  // a figure of the mode's own
  std::string label;
};

// One run of a mode on a source; false when the source did not parse cleanly.
using RunOnce = std::function<bool(const std::string& source)>;
// A figure of the mode's own, taken once after the timed runs.
using ExtraFigure = std::function<double(const std::string& source)>;

// In the child (`<program> --measure <mode> <argument>`): measures the runs of work of `bytes`
// bytes named `label` and writes the figures to standard output; `extra` gives the mode's own
// figure. Returns the exit status (1 when a run fails).
int measure_work(std::size_t bytes, const std::string& label, const std::function<bool()>& run,
                 const std::function<double()>& extra = {});

// The same for a mode that runs on a source: loads it first.
int measure_here(const std::string& argument, const RunOnce& run, const ExtraFigure& extra = {});

// In the parent: runs this program again as the child above and reads its figures back.
std::optional<Figures> measure_in_fresh_process(std::string_view mode, const std::string& argument);

// Keeps this process, and every process it starts from now on, on the CPU it runs on now, so
// that figures taken one after another compare: the CPUs of a virtual machine can differ in speed.
void stay_on_this_cpu();

// `argv` asks for a child measurement: gives its mode, and its argument in `argument`.
std::optional<std::string> child_mode(int argc, char** argv, std::string& argument);

}  // namespace kavor::bench
