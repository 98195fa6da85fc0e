// The whole compile (kavor-compile in a fresh process) against the raw tree-sitter parse of the
// same sources (this program in a fresh process), on generated projects of several modules:
// wall time, peak resident set of the child and the ratios compile / raw. Every figure is the
// first and only run of a fresh process; the median of a few such runs is shown. A 1 KB project
// is timed against kavor-compile printing its usage error.
// With --instructions both sides also run once under callgrind, whose instruction counts do not
// depend on other load of the machine.
// usage: kavor_bench_compile [--instructions] [<megabytes>]...   (default: 1 10 50)
//        kavor_bench_compile --write-project <megabytes> <folder>   (prints the entry's path)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tree_sitter/api.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "source_generator.hpp"
#include "tree-sitter-kavor.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int module_count = 8;

struct Figure {
  double seconds = 0;
  double peak_kib = 0;
  int status = 0;
};

// Runs a program once in a fresh process, output discarded.
std::optional<Figure> run_process(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) return std::nullopt;
  const auto stop = std::chrono::steady_clock::now();
  return Figure{std::chrono::duration<double>(stop - start).count(),
                static_cast<double>(usage.ru_maxrss), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Median time of `runs` fresh runs, with that run's peak.
std::optional<Figure> measure(const std::vector<std::string>& arguments, int runs) {
  std::vector<Figure> figures;
  for (int run = 0; run < runs; ++run) {
    std::optional<Figure> figure = run_process(arguments);
    if (!figure) return std::nullopt;
    figures.push_back(*figure);
  }
  std::sort(figures.begin(), figures.end(),
            [](const Figure& a, const Figure& b) { return a.seconds < b.seconds; });
  return figures[figures.size() / 2];
}

// Instructions of one run under callgrind (user space, the whole process); 0 on failure.
double instructions(const std::vector<std::string>& arguments, const fs::path& scratch) {
  const fs::path out = scratch / "callgrind.out";
  std::vector<std::string> command{"valgrind", "--tool=callgrind", "--quiet",
                                   "--callgrind-out-file=" + out.string()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  if (!run_process(command)) return 0;
  std::ifstream in(out);
  double total = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("summary:") || line.starts_with("totals:")) {
      total = std::stod(line.substr(line.find(':') + 1));
    }
  }
  fs::remove(out);
  return total;
}

// Writes the generated project under root; returns its files, entry first.
std::vector<std::string> write_project(const fs::path& root, std::size_t bytes,
                                       int modules = module_count) {
  std::vector<std::string> files;
  for (const kavor::bench::GeneratedFile& file : kavor::bench::generate_project(bytes, modules)) {
    const fs::path path = root / file.path;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << file.text;
    files.push_back(path.string());
  }
  return files;
}

// Child mode: parses each file once with a fresh parser, as the raw floor of the compile.
int raw_parse(const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string source = std::move(text).str();
    std::unique_ptr<TSParser, decltype(&ts_parser_delete)> parser(ts_parser_new(),
                                                                  &ts_parser_delete);
    if (!ts_parser_set_language(parser.get(), tree_sitter_kavor())) return 1;
    std::unique_ptr<TSTree, decltype(&ts_tree_delete)> tree(
        ts_parser_parse_string(parser.get(), nullptr, source.data(),
                               static_cast<uint32_t>(source.size())),
        &ts_tree_delete);
    if (!tree || ts_node_has_error(ts_tree_root_node(tree.get()))) return 1;
  }
  return 0;
}

// A whole number of megabytes, or nullopt.
std::optional<std::size_t> megabytes_of(const std::string& text) {
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

int usage_error() {
  std::fprintf(stderr,
               "usage: kavor_bench_compile [--instructions] [<megabytes>]...\n"
               "       kavor_bench_compile --write-project <megabytes> <directory>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (!arguments.empty() && arguments.front() == "--raw-parse") {
    return raw_parse({arguments.begin() + 1, arguments.end()});
  }
  if (!arguments.empty() && arguments.front() == "--write-project") {
    const auto megabytes = arguments.size() == 3 ? megabytes_of(arguments[1]) : std::nullopt;
    if (!megabytes) return usage_error();
    const std::vector<std::string> files = write_project(arguments[2], *megabytes * 1000 * 1000);
    std::printf("%s\n", files.front().c_str());
    return 0;
  }
  const bool count_instructions = !arguments.empty() && arguments.front() == "--instructions";
  if (count_instructions) arguments.erase(arguments.begin());
  if (arguments.empty()) arguments = {"1", "10", "50"};
  for (const std::string& argument : arguments) {
    if (!megabytes_of(argument)) return usage_error();
  }
  const std::string self = fs::canonical("/proc/self/exe").string();
  const std::string compiler = KAVOR_COMPILE_PROGRAM;
  const fs::path root =
      fs::temp_directory_path() / ("kavor-bench-compile-" + std::to_string(getpid()));
  int status = 0;

  std::printf("%-7s %9s %8s %8s %6s %9s %9s %6s%s\n", "project", "bytes", "raw s", "compile s",
              "ratio", "raw MiB", "comp MiB", "ratio", count_instructions ? "  instr ratio" : "");
  for (const std::string& argument : arguments) {
    const std::size_t megabytes = *megabytes_of(argument);
    fs::remove_all(root);
    const std::vector<std::string> files = write_project(root, megabytes * 1000 * 1000);
    std::size_t bytes = 0;
    for (const std::string& file : files) bytes += fs::file_size(file);
    std::vector<std::string> parse_command{self, "--raw-parse"};
    parse_command.insert(parse_command.end(), files.begin(), files.end());
    const std::vector<std::string> compile_command{compiler, files.front()};
    const int runs = megabytes >= 50 ? 1 : 3;
    const auto parse = measure(parse_command, runs);
    const auto compile = measure(compile_command, runs);
    if (!parse || !compile || parse->status != 0 || compile->status != 0) {
      std::fprintf(stderr, "kavor_bench_compile: a run failed for %s MB\n", argument.c_str());
      status = 1;
      continue;
    }
    std::printf("%-7s %9zu %8.3f %8.3f %6.2f %9.1f %9.1f %6.2f", (argument + " MB").c_str(), bytes,
                parse->seconds, compile->seconds, compile->seconds / parse->seconds,
                parse->peak_kib / 1024.0, compile->peak_kib / 1024.0,
                compile->peak_kib / parse->peak_kib);
    if (count_instructions) {
      const double raw = instructions(parse_command, root);
      const double whole = instructions(compile_command, root);
      std::printf("  %6.2f (%.3g / %.3g)", raw > 0 ? whole / raw : 0.0, whole, raw);
    }
    std::printf("\n");
    std::fflush(stdout);
  }

  // A small project (one module of one generated unit) against the usage error of the same
  // program.
  fs::remove_all(root);
  const std::vector<std::string> small_files = write_project(root, 1000, 1);
  const auto small = measure({compiler, small_files.front()}, 21);
  const auto usage = measure({compiler}, 21);
  if (small && usage && small->status == 0) {
    std::printf("%zu-byte project %.4f s, usage error %.4f s, ratio %.2f\n",
                static_cast<std::size_t>(fs::file_size(small_files.front())), small->seconds,
                usage->seconds, small->seconds / usage->seconds);
  } else {
    std::fprintf(stderr, "kavor_bench_compile: the 1 KB project failed\n");
    status = 1;
  }
  fs::remove_all(root);
  return status;
}
