// parse_source (parse, rejection check, conversion to the syntax tree) against the raw
// tree-sitter parse of the same source: throughput of each, their ratio and peak memory.
// Both sides include making the parser and freeing the tree, as parse_source does; the
// full side also frees the outcome. Wall clock and thread CPU time, best run of each.
// usage: kavor_bench_parse_source [<megabytes>|<file.kv>]...   (default: 1 10 50)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tree_sitter/api.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "source_generator.hpp"
#include "syntax/parse.hpp"
#include "tree-sitter-kavor.h"

namespace {

enum class Mode { Touch, Raw, Full };

// One run of the mode; false when the source did not give a clean tree or a module.
bool run_once(Mode mode, const std::string& source) {
  switch (mode) {
    case Mode::Touch: {
      volatile unsigned sum = 0;
      for (std::size_t i = 0; i < source.size(); i += 4096) sum = sum + static_cast<unsigned char>(source[i]);
      return true;
    }
    case Mode::Raw: {
      TSParser* parser = ts_parser_new();
      ts_parser_set_language(parser, tree_sitter_kavor());
      TSTree* tree =
          ts_parser_parse_string(parser, nullptr, source.data(), static_cast<std::uint32_t>(source.size()));
      const bool clean = tree != nullptr && !ts_node_has_error(ts_tree_root_node(tree));
      ts_tree_delete(tree);
      ts_parser_delete(parser);
      return clean;
    }
    case Mode::Full:
      return kavor::syntax::parse_source("/bench/generated/source.kv", source).module.has_value();
  }
  return false;
}

struct Seconds {
  double wall = 0;
  double cpu = 0;  // of this thread, less disturbed by other load on the machine
};

std::optional<Seconds> seconds_once(Mode mode, const std::string& source) {
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = kavor::bench::thread_cpu_seconds();
  if (!run_once(mode, source)) return std::nullopt;
  return Seconds{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                 kavor::bench::thread_cpu_seconds() - cpu_start};
}

// Peak resident set (KiB) of a child process that runs the mode once.
std::optional<long> child_peak_kib(Mode mode, const std::string& source) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) _exit(run_once(mode, source) ? 0 : 1);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.empty()) arguments = {"1", "10", "50"};
  std::printf("%-16s %10s %5s %9s %9s %6s %10s %10s %6s %9s %9s %8s\n", "source", "bytes", "runs", "raw MB/s",
              "full MB/s", "ratio", "raw cpu", "full cpu", "ratio", "raw MiB", "full MiB", "full/MB");
  int status = 0;
  for (const std::string& argument : arguments) {
    std::string label;
    std::optional<std::string> source = kavor::bench::load_source(argument, label);
    if (!source) {
      std::fprintf(stderr, "kavor_bench_parse_source: cannot read `%s`\n", argument.c_str());
      status = 2;
      continue;
    }
    const int runs = static_cast<int>(
        std::clamp<std::size_t>((50U * 1000 * 1000) / std::max<std::size_t>(source->size(), 1), 3, 20));
    // Peaks first, from children of a process whose heap holds nothing of earlier runs.
    const auto base = child_peak_kib(Mode::Touch, *source);
    const auto raw_peak = child_peak_kib(Mode::Raw, *source);
    const auto full_peak = child_peak_kib(Mode::Full, *source);
    Seconds raw_best{1e300, 1e300};
    Seconds full_best{1e300, 1e300};
    bool clean = true;
    // Alternate the two so that drift of the machine hits both alike.
    for (int run = 0; run < runs && clean; ++run) {
      const auto raw = seconds_once(Mode::Raw, *source);
      const auto full = seconds_once(Mode::Full, *source);
      clean = raw && full;
      if (clean) {
        raw_best = {std::min(raw_best.wall, raw->wall), std::min(raw_best.cpu, raw->cpu)};
        full_best = {std::min(full_best.wall, full->wall), std::min(full_best.cpu, full->cpu)};
      }
    }
    if (!clean || !base || !raw_peak || !full_peak) {
      std::fprintf(stderr, "kavor_bench_parse_source: `%s` does not parse and convert cleanly\n", label.c_str());
      status = 1;
      continue;
    }
    const double megabytes = static_cast<double>(source->size()) / 1e6;
    const double raw_mib = static_cast<double>(*raw_peak - *base) / 1024.0;
    const double full_mib = static_cast<double>(*full_peak - *base) / 1024.0;
    std::printf("%-16s %10zu %5d %9.1f %9.1f %6.2f %10.1f %10.1f %6.2f %9.1f %9.1f %8.1f\n", label.c_str(),
                source->size(), runs, megabytes / raw_best.wall, megabytes / full_best.wall,
                full_best.wall / raw_best.wall, megabytes / raw_best.cpu, megabytes / full_best.cpu,
                full_best.cpu / raw_best.cpu, raw_mib, full_mib, full_mib / megabytes);
  }
  return status;
}
