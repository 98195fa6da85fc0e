// parse_source (parse, rejection check, conversion to the syntax tree) against the raw
// tree-sitter parse of the same source. Each side of each source runs in a fresh process:
// its first run (one-shot) and the best of the warm runs after it, wall clock, thread CPU
// time and peak resident set above the loaded source, with the ratio full / raw of each.
// Both sides include making the parser and freeing the tree; the full side also frees the
// outcome. `work` is the parse work of the source (syntax/parse.hpp) per source byte and as a
// share of its budget.
// usage: kavor_bench_parse_source [<megabytes>|<file.kv>]...   (default: 1 10 50)
#include <tree_sitter/api.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fresh_process.hpp"
#include "syntax/parse.hpp"
#include "syntax/parse_memory.hpp"
#include "tree-sitter-kavor.h"

namespace {

// The runtime allocates as it does inside parse_source, so the two sides differ only in
// what parse_source does beyond the parse.
bool raw_parse(const std::string& source) {
  ts_set_allocator(kavor::syntax::parse_allocate, kavor::syntax::parse_allocate_zeroed,
                   kavor::syntax::parse_reallocate, kavor::syntax::parse_release);
  kavor::syntax::reuse_parse_memory();
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, tree_sitter_kavor());
  TSTree* tree = ts_parser_parse_string(parser, nullptr, source.data(),
                                        static_cast<std::uint32_t>(source.size()));
  const bool clean = tree != nullptr && !ts_node_has_error(ts_tree_root_node(tree));
  ts_tree_delete(tree);
  ts_parser_delete(parser);
  return clean;
}

bool full_parse(const std::string& source) {
  return kavor::syntax::parse_source("/bench/generated/source.kv", source).module.has_value();
}

double work(const std::string& source) {
  return static_cast<double>(kavor::syntax::parse_work(source));
}

// One table row; the label and byte count only on the first row of a source.
void print_row(bool first, const kavor::bench::Figures& full, std::string_view run, double raw_wall,
               double full_wall, double raw_cpu, double full_cpu, double raw_mib, double full_mib,
               std::string_view work) {
  const double megabytes = static_cast<double>(full.bytes) / 1e6;
  std::printf("%-16s %10s %-10s | %7.1f %7.1f %5.2f | %7.1f %7.1f %5.2f | %8.1f %8.1f %5.2f | %s\n",
              first ? full.label.c_str() : "", first ? std::to_string(full.bytes).c_str() : "",
              std::string(run).c_str(), megabytes / raw_wall, megabytes / full_wall,
              full_wall / raw_wall, megabytes / raw_cpu, megabytes / full_cpu, full_cpu / raw_cpu,
              raw_mib, full_mib, full_mib / raw_mib, std::string(work).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string child_argument;
  if (const auto mode = kavor::bench::child_mode(argc, argv, child_argument)) {
    if (*mode == "raw") return kavor::bench::measure_here(child_argument, raw_parse);
    return kavor::bench::measure_here(child_argument, full_parse, work);
  }
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.empty()) arguments = {"1", "10", "50"};
  // MB/s counts 1000000 bytes per MB; ratios are full / raw of time and of peak memory.
  std::printf("%-16s %10s %-10s | %-21s | %-21s | %-24s |\n", "", "", "", "wall MB/s", "cpu MB/s",
              "peak MiB");
  std::printf("%-16s %10s %-10s | %7s %7s %5s | %7s %7s %5s | %8s %8s %5s | %s\n", "source",
              "bytes", "run", "raw", "full", "ratio", "raw", "full", "ratio", "raw", "full",
              "ratio", "work");
  int status = 0;
  for (const std::string& argument : arguments) {
    const auto raw = kavor::bench::measure_in_fresh_process("raw", argument);
    const auto full = kavor::bench::measure_in_fresh_process("full", argument);
    if (!raw || !full) {
      std::fprintf(stderr, "kavor_bench_parse_source: `%s` does not parse and convert cleanly\n",
                   argument.c_str());
      status = 1;
      continue;
    }
    char work_text[64];
    std::snprintf(
        work_text, sizeof work_text, "%.3f B/B, %.4f%% of budget",
        full->extra / static_cast<double>(full->bytes),
        full->extra * 100.0 / static_cast<double>(kavor::syntax::parse_work_budget(full->bytes)));
    print_row(true, *full, "one-shot", raw->once_wall, full->once_wall, raw->once_cpu,
              full->once_cpu, raw->once_peak_mib, full->once_peak_mib, work_text);
    // Valid sources must stay far below the budget, or a large valid file could be cancelled.
    if (full->extra * 64 > static_cast<double>(kavor::syntax::parse_work_budget(full->bytes))) {
      std::fprintf(stderr,
                   "kavor_bench_parse_source: `%s` uses more than 1/64 of its parse budget\n",
                   full->label.c_str());
      status = 1;
    }
    const std::string best = "best of " + std::to_string(full->warm_runs);
    print_row(false, *full, best, raw->best_wall, full->best_wall, raw->best_cpu, full->best_cpu,
              raw->warm_peak_mib, full->warm_peak_mib, "");
  }
  return status;
}
