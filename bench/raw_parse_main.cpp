// Raw parse throughput of the Kavor grammar: a fresh parser per run, the whole
// source handed over in one read, as the compiler does.
// usage: kavor_bench_raw_parse [<megabytes>|<file.kv>]...   (default: 1 10 50)
#include <tree_sitter/api.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "source_generator.hpp"
#include "tree-sitter-kavor.h"

namespace {

// Resident and peak resident set size of this process, in KiB.
struct Memory {
  std::size_t rss_kib = 0;
  std::size_t peak_kib = 0;
};

Memory read_memory() {
  Memory memory;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    auto field = [&](std::string_view name, std::size_t& value) {
      if (line.starts_with(name)) {
        std::istringstream(line.substr(name.size())) >> value;
      }
    };
    field("VmRSS:", memory.rss_kib);
    field("VmHWM:", memory.peak_kib);
  }
  return memory;
}

// Resets the peak so that each source is measured on its own.
void reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

struct Chunk {
  const std::string* text;
};

const char* read_chunk(void* payload, uint32_t byte_index, TSPoint, uint32_t* bytes_read) {
  const std::string& text = *static_cast<Chunk*>(payload)->text;
  if (byte_index >= text.size()) {
    *bytes_read = 0;
    return "";
  }
  *bytes_read = static_cast<uint32_t>(text.size() - byte_index);
  return text.data() + byte_index;
}

struct Timing {
  double wall = 0;
  double cpu = 0;
};

// Parses once; returns the time taken, or nothing when the tree holds an error.
std::optional<Timing> parse_once(const std::string& source) {
  std::unique_ptr<TSParser, decltype(&ts_parser_delete)> parser(ts_parser_new(),
                                                                &ts_parser_delete);
  if (!ts_parser_set_language(parser.get(), tree_sitter_kavor())) {
    return std::nullopt;
  }
  Chunk chunk{&source};
  TSInput input{&chunk, &read_chunk, TSInputEncodingUTF8, nullptr};
  const double cpu_start = kavor::bench::thread_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<TSTree, decltype(&ts_tree_delete)> tree(
      ts_parser_parse(parser.get(), nullptr, input), &ts_tree_delete);
  const auto stop = std::chrono::steady_clock::now();
  const double cpu_stop = kavor::bench::thread_cpu_seconds();
  if (!tree || ts_node_has_error(ts_tree_root_node(tree.get()))) {
    return std::nullopt;
  }
  return Timing{std::chrono::duration<double>(stop - start).count(), cpu_stop - cpu_start};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.empty()) {
    arguments = {"1", "10", "50"};
  }
  // MB/s counts 1000000 bytes per MB; the cpu figure uses the thread's CPU time.
  std::printf("%-18s %10s %5s %10s %12s %9s %15s\n", "source", "bytes", "runs", "best MB/s",
              "median MB/s", "cpu MB/s", "parse peak MiB");
  int status = 0;
  for (const std::string& argument : arguments) {
    std::string label;
    std::optional<std::string> source = kavor::bench::load_source(argument, label);
    if (!source) {
      std::fprintf(stderr, "kavor_bench_raw_parse: cannot read `%s`\n", argument.c_str());
      status = 2;
      continue;
    }
    reset_peak();
    const Memory before = read_memory();
    // Enough runs for a stable figure on small sources, at least three.
    const int runs = static_cast<int>(std::clamp<std::size_t>(
        (50U * 1000 * 1000) / std::max<std::size_t>(source->size(), 1), 3, 20));
    std::vector<double> seconds;
    double best_cpu = 0;
    for (int run = 0; run < runs; ++run) {
      std::optional<Timing> taken = parse_once(*source);
      if (!taken) {
        std::fprintf(stderr, "kavor_bench_raw_parse: `%s` does not parse cleanly\n",
                     label.c_str());
        status = 1;
        break;
      }
      seconds.push_back(taken->wall);
      best_cpu = run == 0 ? taken->cpu : std::min(best_cpu, taken->cpu);
    }
    if (seconds.empty()) {
      continue;
    }
    const Memory after = read_memory();
    std::sort(seconds.begin(), seconds.end());
    const double megabytes = static_cast<double>(source->size()) / 1e6;
    const double peak_mib =
        static_cast<double>(after.peak_kib - std::min(after.peak_kib, before.rss_kib)) / 1024.0;
    std::printf("%-18s %10zu %5zu %10.1f %12.1f %9.1f %15.1f\n", label.c_str(), source->size(),
                seconds.size(), megabytes / seconds.front(), megabytes / seconds[seconds.size() / 2],
                megabytes / best_cpu, peak_mib);
    std::printf("%-18s process peak RSS %.1f MiB\n", "",
                static_cast<double>(after.peak_kib) / 1024.0);
  }
  return status;
}
