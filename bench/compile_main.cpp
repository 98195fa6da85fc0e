// The whole compile (kavor-compile in a fresh process) against the raw tree-sitter parse of the
// same sources (this program in a fresh process), on generated projects of several modules:
// wall time, peak memory (the child's peak resident set) and their ratios. Each figure is from
// one fresh process; the median of a few runs is shown. A 1 KB project is also timed against
// kavor-compile printing its usage error.
// usage: kavor_bench_compile [<megabytes>]...   (default: 1 10 50)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tree_sitter/api.h>
#include <unistd.h>

#include <algorithm>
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
  double peak_kib = 0;  // KiB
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
  const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) return std::nullopt;
  const auto stop = std::chrono::steady_clock::now();
  return Figure{std::chrono::duration<double>(stop - start).count(),
                static_cast<double>(usage.ru_maxrss), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Median time and peak of `runs` fresh runs.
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

// A project of `bytes` over several modules: src/main.kv imports one constant of each part.
// The generated units reference names they do not declare, so the compile ends with
// diagnostics after lowering every module, without assembly.
std::vector<std::string> write_project(const fs::path& root, std::size_t bytes) {
  std::vector<std::string> files;
  std::string imports;
  for (int part = 1; part < module_count; ++part) {
    const std::string number = std::to_string(part);
    const std::string name = "parts.part" + number;
    imports += "import define Part" + number + " from " + name + "\n";
    const fs::path file = root / "src" / "parts" / ("part" + number + ".kv");
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << kavor::bench::generate_module(
        name, "define Part" + number + " as Int = " + number + "\n", bytes / module_count);
    files.push_back(file.string());
  }
  const fs::path entry = root / "src" / "main.kv";
  std::ofstream(entry, std::ios::binary)
      << kavor::bench::generate_module("main", imports, bytes / module_count);
  files.insert(files.begin(), entry.string());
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (!arguments.empty() && arguments.front() == "--raw-parse") {
    return raw_parse({arguments.begin() + 1, arguments.end()});
  }
  if (arguments.empty()) arguments = {"1", "10", "50"};
  const std::string self = fs::canonical("/proc/self/exe").string();
  const std::string compiler = KAVOR_COMPILE_PROGRAM;
  const fs::path root =
      fs::temp_directory_path() / ("kavor-bench-compile-" + std::to_string(getpid()));
  int status = 0;

  std::printf("%-10s %10s %10s %10s %7s %12s %12s %7s\n", "project", "bytes", "parse s",
              "compile s", "ratio", "parse MiB", "compile MiB", "ratio");
  for (const std::string& argument : arguments) {
    const std::size_t megabytes = std::stoul(argument);
    fs::remove_all(root);
    std::vector<std::string> files = write_project(root, megabytes * 1000 * 1000);
    std::size_t bytes = 0;
    for (const std::string& file : files) bytes += fs::file_size(file);
    std::vector<std::string> parse_command{self, "--raw-parse"};
    parse_command.insert(parse_command.end(), files.begin(), files.end());
    const int runs = megabytes >= 50 ? 1 : 3;
    const auto parse = measure(parse_command, runs);
    const auto compile = measure({compiler, files.front()}, runs);
    if (!parse || !compile || parse->status != 0) {
      std::fprintf(stderr, "kavor_bench_compile: a run failed for %s MB\n", argument.c_str());
      status = 1;
      continue;
    }
    std::printf("%-10s %10zu %10.3f %10.3f %7.2f %12.1f %12.1f %7.2f%s\n",
                (argument + " MB").c_str(), bytes, parse->seconds, compile->seconds,
                compile->seconds / parse->seconds, parse->peak_kib / 1024.0,
                compile->peak_kib / 1024.0, compile->peak_kib / parse->peak_kib,
                compile->status == 0 ? "" : "  (no document)");
  }

  // A 1 KB project against the usage error of the same program.
  fs::remove_all(root);
  fs::create_directories(root / "src");
  std::ofstream(root / "src" / "main.kv") << kavor::bench::generate_module("main", "", 1000);
  const auto small = measure({compiler, (root / "src" / "main.kv").string()}, 21);
  const auto usage = measure({compiler}, 21);
  if (small && usage) {
    std::printf("1 KB project %.4f s, usage error %.4f s, ratio %.2f\n", small->seconds,
                usage->seconds, small->seconds / usage->seconds);
  } else {
    status = 1;
  }
  fs::remove_all(root);
  return status;
}
