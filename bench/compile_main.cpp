// The whole compile (kavor-compile in a fresh process) against the raw tree-sitter parse of the
// same sources (this program in a fresh process), on generated projects: wall time, CPU time (user
// and system), page faults (minor and major) and peak resident set of the child, and the ratios
// compile / raw. Every figure is the first and only run of a fresh process; the two sides take
// turns round by round, so load on the machine falls on both alike, and the median of the rounds
// is shown for each figure. A 1 KB project is timed against kavor-compile printing its usage
// error. Beside the peaks stands the bound 2 x raw peak + 4 bytes per source byte.
// With --instructions both sides also run once under callgrind, whose instruction counts do not
// depend on other load of the machine.
// A project is <megabytes> (eight modules) or a shape: `wide` (500 modules, 11 MB), `chain`
// (an import chain of 1,000 modules, 11 MB), `long-name` (one function named with 100,000
// characters), `tiny` (80,000 functions of one statement), or `shapes` for all four.
// usage: kavor_bench_compile [--instructions] [<project>]...   (default: 1 10 50)
//        kavor_bench_compile --write-project <project> <folder>   (prints the entry's path)
#include <fcntl.h>
#include <malloc.h>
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
#include "syntax/parse_memory.hpp"
#include "tree-sitter-kavor.h"

namespace {

namespace fs = std::filesystem;

constexpr int module_count = 8;

struct Figure {
  double seconds = 0;
  double cpu_seconds = 0;
  double faults = 0;
  double peak_kib = 0;
  int status = 0;
};

// Runs a program once in a fresh process, output discarded. The child is forked rather than
// spawned: a spawned child shares this process's memory until it starts the program, and the
// kernel counts this process's peak as the child's; a forked one starts from this process's
// resident set, which trim_heap keeps small.
std::optional<Figure> run_process(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const int null_output = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_output < 0) return std::nullopt;
  std::fflush(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    dup2(null_output, 1);
    dup2(null_output, 2);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(null_output);
  if (child < 0) return std::nullopt;
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) return std::nullopt;
  const auto stop = std::chrono::steady_clock::now();
  const auto seconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
  };
  return Figure{std::chrono::duration<double>(stop - start).count(),
                seconds(usage.ru_utime) + seconds(usage.ru_stime),
                static_cast<double>(usage.ru_minflt + usage.ru_majflt),
                static_cast<double>(usage.ru_maxrss), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The median of each figure over the runs; the status of a failed run, if any.
Figure median(std::vector<Figure> figures) {
  Figure result;
  for (const Figure& figure : figures) {
    if (figure.status != 0) result.status = figure.status;
  }
  const auto middle = [&](double Figure::*member) {
    std::vector<double> values;
    for (const Figure& figure : figures) values.push_back(figure.*member);
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  result.seconds = middle(&Figure::seconds);
  result.cpu_seconds = middle(&Figure::cpu_seconds);
  result.faults = middle(&Figure::faults);
  result.peak_kib = middle(&Figure::peak_kib);
  return result;
}

// Both commands `runs` times, taking turns: first, second, first, second, ...
std::optional<std::pair<Figure, Figure>> measure_in_turns(const std::vector<std::string>& first,
                                                          const std::vector<std::string>& second,
                                                          int runs) {
  std::vector<Figure> firsts;
  std::vector<Figure> seconds;
  for (int run = 0; run < runs; ++run) {
    const std::optional<Figure> one = run_process(first);
    const std::optional<Figure> two = run_process(second);
    if (!one || !two) return std::nullopt;
    firsts.push_back(*one);
    seconds.push_back(*two);
  }
  return std::pair{median(std::move(firsts)), median(std::move(seconds))};
}

// Instructions of one run under callgrind (user space, the whole process); 0 on failure.
double instructions(const std::vector<std::string>& arguments, const fs::path& scratch) {
  const fs::path out = scratch / "callgrind.out";
  std::vector<std::string> command{"valgrind", "--tool=callgrind", "--quiet",
                                   "--callgrind-out-file=" + out.string()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const std::optional<Figure> run = run_process(command);
  if (!run || run->status != 0) return 0;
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

// Whether a project argument is a whole number of megabytes.
bool project_is_size(const std::string& argument) {
  std::size_t value = 0;
  const auto [end, error] =
      std::from_chars(argument.data(), argument.data() + argument.size(), value);
  return error == std::errc{} && end == argument.data() + argument.size() && value > 0;
}

// A project argument: the files of the project it names, entry first; nullopt for anything else.
std::optional<std::vector<kavor::bench::GeneratedFile>> project_files(const std::string& argument) {
  if (argument == "wide") return kavor::bench::generate_project(11 * 1000 * 1000, 500);
  if (argument == "chain") return kavor::bench::generate_import_chain(11 * 1000 * 1000, 1000);
  if (argument == "long-name") return kavor::bench::generate_long_name_module(100 * 1000);
  if (argument == "tiny") return kavor::bench::generate_tiny_functions(80 * 1000);
  if (!project_is_size(argument)) return std::nullopt;
  return kavor::bench::generate_project(std::stoul(argument) * 1000 * 1000, module_count);
}

// Gives the heap's free memory back, so the children start from a small resident set.
void trim_heap() {
  malloc_trim(0);
}

// Writes the files under root; returns their paths, entry first.
std::vector<std::string> write_files(const fs::path& root,
                                     const std::vector<kavor::bench::GeneratedFile>& generated) {
  std::vector<std::string> files;
  for (const kavor::bench::GeneratedFile& file : generated) {
    const fs::path path = root / file.path;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << file.text;
    files.push_back(path.string());
  }
  return files;
}

// Child mode: parses each file once with a fresh parser, as the raw floor of the compile. The
// runtime allocates as it does in the compiler.
int raw_parse(const std::vector<std::string>& files) {
  ts_set_allocator(kavor::syntax::parse_allocate, kavor::syntax::parse_allocate_zeroed,
                   kavor::syntax::parse_reallocate, kavor::syntax::parse_release);
  for (const std::string& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string source = std::move(text).str();
    kavor::syntax::reuse_parse_memory();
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

int usage_error() {
  std::fprintf(stderr,
               "usage: kavor_bench_compile [--instructions] [<project>]...\n"
               "       kavor_bench_compile --write-project <project> <directory>\n"
               "a project is <megabytes>, wide, chain, long-name or tiny; shapes stands for the "
               "last four\n");
  return 2;
}

void print_side(const char* side, const Figure& figure) {
  std::printf("  %-8s %9.3f %9.3f %10.0f %9.1f\n", side, figure.seconds, figure.cpu_seconds,
              figure.faults, figure.peak_kib / 1024.0);
}

void print_ratios(const Figure& raw, const Figure& whole) {
  std::printf("  %-8s %9.2f %9.2f %10.2f %9.2f", "ratio", whole.seconds / raw.seconds,
              whole.cpu_seconds / raw.cpu_seconds, whole.faults / raw.faults,
              whole.peak_kib / raw.peak_kib);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (!arguments.empty() && arguments.front() == "--raw-parse") {
    return raw_parse({arguments.begin() + 1, arguments.end()});
  }
  if (!arguments.empty() && arguments.front() == "--write-project") {
    const auto generated = arguments.size() == 3 ? project_files(arguments[1]) : std::nullopt;
    if (!generated) return usage_error();
    const std::vector<std::string> files = write_files(arguments[2], *generated);
    std::printf("%s\n", files.front().c_str());
    return 0;
  }
  const bool count_instructions = !arguments.empty() && arguments.front() == "--instructions";
  if (count_instructions) arguments.erase(arguments.begin());
  if (arguments.empty()) arguments = {"1", "10", "50"};
  std::vector<std::string> projects;
  for (const std::string& argument : arguments) {
    if (argument == "shapes") {
      projects.insert(projects.end(), {"wide", "chain", "long-name", "tiny"});
    } else if (argument == "wide" || argument == "chain" || argument == "long-name" ||
               argument == "tiny" || project_is_size(argument)) {
      projects.push_back(argument);
    } else {
      return usage_error();
    }
  }
  const std::string self = fs::canonical("/proc/self/exe").string();
  const std::string compiler = KAVOR_COMPILE_PROGRAM;
  const fs::path root =
      fs::temp_directory_path() / ("kavor-bench-compile-" + std::to_string(getpid()));
  int status = 0;

  std::printf("%-10s %10s  %-8s %9s %9s %10s %9s%s\n", "project", "bytes", "side", "wall s",
              "cpu s", "faults", "peak MiB", count_instructions ? "  instructions" : "");
  for (const std::string& project : projects) {
    fs::remove_all(root);
    const std::vector<std::string> files = write_files(root, *project_files(project));
    trim_heap();
    std::size_t bytes = 0;
    for (const std::string& file : files) bytes += fs::file_size(file);
    std::vector<std::string> parse_command{self, "--raw-parse"};
    parse_command.insert(parse_command.end(), files.begin(), files.end());
    const std::vector<std::string> compile_command{compiler, files.front()};
    const int runs = bytes >= 50 * 1000 * 1000 ? 1 : 3;
    const auto figures = measure_in_turns(parse_command, compile_command, runs);
    const std::string label = project_is_size(project) ? project + " MB" : project;
    if (!figures || figures->first.status != 0 || figures->second.status != 0) {
      std::fprintf(stderr, "kavor_bench_compile: a run failed for %s\n", label.c_str());
      status = 1;
      continue;
    }
    const auto& [raw, whole] = *figures;
    std::printf("%-10s %10zu\n", label.c_str(), bytes);
    print_side("raw", raw);
    print_side("compile", whole);
    print_ratios(raw, whole);
    const double bound_kib = 2 * raw.peak_kib + 4.0 * static_cast<double>(bytes) / 1024.0;
    std::printf("  peak bound %.1f MiB: %s", bound_kib / 1024.0,
                whole.peak_kib <= bound_kib ? "within" : "over");
    if (count_instructions) {
      const double raw_count = instructions(parse_command, root);
      const double whole_count = instructions(compile_command, root);
      if (raw_count > 0 && whole_count > 0) {
        std::printf("  instructions %.2f (%.3g / %.3g)", whole_count / raw_count, whole_count,
                    raw_count);
      } else {
        std::fprintf(stderr,
                     "kavor_bench_compile: no instruction count for %s (is valgrind installed?)\n",
                     label.c_str());
        status = 1;
      }
    }
    std::printf("\n");
    std::fflush(stdout);
  }

  // A small project (one module of one generated unit) against the usage error of the same
  // program.
  fs::remove_all(root);
  const std::vector<std::string> small_files =
      write_files(root, kavor::bench::generate_project(1000, 1));
  trim_heap();
  const auto small = measure_in_turns({compiler, small_files.front()}, {compiler}, 21);
  if (small && small->first.status == 0) {
    const auto& [project, usage] = *small;
    std::printf("%zu-byte project against the usage error\n",
                static_cast<std::size_t>(fs::file_size(small_files.front())));
    print_side("usage", usage);
    print_side("project", project);
    print_ratios(usage, project);
    std::printf("\n");
  } else {
    std::fprintf(stderr, "kavor_bench_compile: the 1 KB project failed\n");
    status = 1;
  }
  fs::remove_all(root);
  return status;
}
