// Raw parse throughput of the Kavor grammar: a fresh parser per run, the whole
// source handed over in one read, as the compiler does. Each source is measured in
// a fresh process: its first run (one-shot) and the best of the warm runs after it.
// usage: kavor_bench_raw_parse [<megabytes>|<file.kv>]...   (default: 1 10 50)
#include <tree_sitter/api.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fresh_process.hpp"
#include "tree-sitter-kavor.h"

namespace {

const char* read_chunk(void* payload, uint32_t byte_index, TSPoint, uint32_t* bytes_read) {
  const std::string& text = *static_cast<const std::string*>(payload);
  if (byte_index >= text.size()) {
    *bytes_read = 0;
    return "";
  }
  *bytes_read = static_cast<uint32_t>(text.size() - byte_index);
  return text.data() + byte_index;
}

// Parses once; false when there is no tree or it holds an error.
bool parse_once(const std::string& source) {
  std::unique_ptr<TSParser, decltype(&ts_parser_delete)> parser(ts_parser_new(), &ts_parser_delete);
  if (!ts_parser_set_language(parser.get(), tree_sitter_kavor())) return false;
  TSInput input{const_cast<std::string*>(&source), &read_chunk, TSInputEncodingUTF8, nullptr};
  std::unique_ptr<TSTree, decltype(&ts_tree_delete)> tree(
      ts_parser_parse(parser.get(), nullptr, input), &ts_tree_delete);
  return tree && !ts_node_has_error(ts_tree_root_node(tree.get()));
}

}  // namespace

int main(int argc, char** argv) {
  std::string child_argument;
  if (kavor::bench::child_mode(argc, argv, child_argument)) {
    return kavor::bench::measure_here(child_argument, parse_once);
  }
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.empty()) arguments = {"1", "10", "50"};
  // MB/s counts 1000000 bytes per MB; cpu is the thread's CPU time; MiB is the peak above the
  // loaded source.
  std::printf("%-18s %10s | %-26s | %-40s\n", "", "", "one-shot (fresh process)",
              "warm runs after it (same process)");
  std::printf("%-18s %10s | %8s %8s %8s | %4s %8s %8s %8s %8s\n", "", "", "wall", "cpu", "peak", "",
              "best", "median", "best cpu", "peak");
  std::printf("%-18s %10s | %8s %8s %8s | %4s %8s %8s %8s %8s\n", "source", "bytes", "MB/s", "MB/s",
              "MiB", "runs", "MB/s", "MB/s", "MB/s", "MiB");
  int status = 0;
  for (const std::string& argument : arguments) {
    const std::optional<kavor::bench::Figures> f =
        kavor::bench::measure_in_fresh_process("raw", argument);
    if (!f) {
      std::fprintf(stderr, "kavor_bench_raw_parse: no figures for `%s`\n", argument.c_str());
      status = 1;
      continue;
    }
    const double megabytes = static_cast<double>(f->bytes) / 1e6;
    std::printf("%-18s %10zu | %8.1f %8.1f %8.1f | %4d %8.1f %8.1f %8.1f %8.1f\n", f->label.c_str(),
                f->bytes, megabytes / f->once_wall, megabytes / f->once_cpu, f->once_peak_mib,
                f->warm_runs, megabytes / f->best_wall, megabytes / f->median_wall,
                megabytes / f->best_cpu, f->warm_peak_mib);
  }
  return status;
}
