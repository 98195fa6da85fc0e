// The compile driver as it runs (modules lowered as soon as they can be, documents cut to what
// the project draws from them) against its reference schedule (parse all, lower all, assemble),
// byte for byte: every project and command-line golden case, benchmark projects and generated
// projects in several input orders.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "air/writer.hpp"
#include "cli/main_flow.hpp"
#include "golden.hpp"
#include "project/compile.hpp"
#include "source_generator.hpp"

namespace kavor::project {
namespace {

namespace fs = std::filesystem;

// Every byte of an outcome: the diagnostics and both renderings of the document.
std::string printed(const CompileOutcome& outcome) {
  std::string text;
  if (auto diagnostics = air::write_diagnostic_list_value(outcome.diagnostics)) {
    text = diagnostics->dump(1) + "\n";
  } else {
    text = "<diagnostics not written>\n";
  }
  if (outcome.document) {
    text += air::write_air_document_pretty(*outcome.document).value_or("<not written>");
    text += "\n";
    if (auto value = air::write_air_document_value(*outcome.document)) text += value->dump();
  }
  return text;
}

// Where two texts part, with a few lines of each from there.
std::string difference(const std::string& as_taken, const std::string& reference) {
  const std::size_t at =
      static_cast<std::size_t>(std::ranges::mismatch(as_taken, reference).in1 - as_taken.begin());
  const std::size_t line = at == 0 ? std::string::npos : as_taken.rfind('\n', at - 1);
  const std::size_t from = line == std::string::npos ? 0 : line + 1;
  return "first difference at byte " + std::to_string(at) + "\n--- as taken:\n" +
         as_taken.substr(from, 400) + "\n--- reference:\n" + reference.substr(from, 400);
}

// Compiles the inputs both ways, whole project and entry module alone; says what differs.
void expect_same_both_ways(std::string_view entry, const std::vector<ProjectInput>& inputs,
                           const std::string& what) {
  for (const bool merge : {true, false}) {
    const auto compile = merge ? compile_project : compile_entry_module;
    const std::string as_taken = printed(compile(entry, inputs, Schedule::as_taken));
    const std::string reference = printed(compile(entry, inputs, Schedule::reference));
    EXPECT_TRUE(as_taken == reference) << what << (merge ? " (project)" : " (entry module)") << "\n"
                                       << difference(as_taken, reference);
  }
}

std::string order_of(const std::vector<ProjectInput>& inputs) {
  std::string order;
  for (const ProjectInput& input : inputs) order += input.source_id + " ";
  return order;
}

// The inputs in their own order, reversed, with the entry last, and in a few shuffles.
std::vector<std::vector<ProjectInput>> orders(const std::vector<ProjectInput>& inputs,
                                              unsigned seed) {
  std::vector<std::vector<ProjectInput>> all{inputs};
  if (inputs.size() < 2) return all;
  all.emplace_back(inputs.rbegin(), inputs.rend());
  std::vector<ProjectInput> entry_last(inputs.begin() + 1, inputs.end());
  entry_last.push_back(inputs.front());
  all.push_back(std::move(entry_last));
  std::mt19937 random(seed);
  for (int shuffle = 0; shuffle < 3; ++shuffle) {
    std::vector<ProjectInput> shuffled = inputs;
    std::shuffle(shuffled.begin() + 1, shuffled.end(), random);
    all.push_back(std::move(shuffled));
  }
  return all;
}

void expect_same_in_every_order(const std::vector<ProjectInput>& inputs, const std::string& what,
                                unsigned seed = 1) {
  for (const std::vector<ProjectInput>& ordered : orders(inputs, seed)) {
    expect_same_both_ways(inputs.front().source_id, ordered,
                          what + " in order " + order_of(ordered));
  }
}

TEST(DriverSchedules, ProjectGoldenCases) {
  const auto cases = golden::find_golden_cases(KAVOR_PROJECT_GOLDEN_TESTDATA);
  ASSERT_FALSE(cases.empty());
  for (const golden::GoldenCase& golden_case : cases) {
    std::vector<ProjectInput> inputs;
    for (const golden::GoldenInput& input : golden_case.inputs) {
      inputs.push_back({input.source_id, input.text});
    }
    if (inputs.empty()) continue;
    expect_same_in_every_order(inputs, golden_case.group + "/" + golden_case.name);
  }
}

TEST(DriverSchedules, BenchmarkProjects) {
  for (auto files : {bench::generate_project(60000, 4), bench::generate_import_chain(30000, 5)}) {
    std::vector<ProjectInput> inputs;
    for (bench::GeneratedFile& file : files) {
      inputs.push_back({"/bench/" + file.path, std::move(file.text)});
    }
    expect_same_in_every_order(inputs, "benchmark project");
  }
}

// --- The command line, run in this process with each schedule.

// Keeps what is written; a closed sink refuses every write, as a pipe nobody reads does.
class CaptureSink final : public cli::TextSink {
 public:
  explicit CaptureSink(bool closed = false) : closed_(closed) {}
  std::expected<void, std::string> write(std::string_view text) override {
    if (closed_) return std::unexpected(std::string("Broken pipe"));
    text_ += text;
    return {};
  }
  const std::string& text() const { return text_; }

 private:
  bool closed_;
  std::string text_;
};

class ScheduledSession final : public cli::CompileSession {
 public:
  ScheduledSession(std::string_view entry, bool merge_project, Schedule schedule)
      : compile_(std::string(entry), merge_project, schedule) {}
  void take(ProjectInput input, syntax::ParseOutcome parsed) override {
    compile_.take(std::move(input), std::move(parsed));
  }
  CompileOutcome finish() override { return compile_.finish(); }

 private:
  ProjectCompile compile_;
};

cli::CompileSteps steps(Schedule schedule) {
  return {[schedule](std::string_view entry) {
            return std::make_unique<ScheduledSession>(entry, true, schedule);
          },
          [schedule](std::string_view entry) {
            return std::make_unique<ScheduledSession>(entry, false, schedule);
          }};
}

std::string read_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The exit status and both streams of one run of the command line in the folder.
std::string run_in(const fs::path& folder, const std::vector<std::string>& arguments,
                   Schedule schedule) {
  const fs::path before = fs::current_path();
  fs::current_path(folder);
  std::vector<std::string_view> argv{"kavor-compile"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const int input = fs::exists(folder / "stdin") ? open((folder / "stdin").c_str(), O_RDONLY)
                                                 : open("/dev/null", O_RDONLY);
  CaptureSink out(fs::exists(folder / "stdout-closed"));
  CaptureSink err;
  const int status = cli::run_compiler_cli(argv, steps(schedule), {out, err, input});
  close(input);
  fs::current_path(before);
  return "status " + std::to_string(status) + "\n--- stdout\n" + out.text() + "--- stderr\n" +
         err.text();
}

TEST(DriverSchedules, CommandLineGoldenCases) {
  std::vector<fs::path> folders;
  for (const auto& entry : fs::directory_iterator(KAVOR_CLI_COMPILE_CASES)) {
    if (entry.is_directory()) folders.push_back(entry.path());
  }
  ASSERT_FALSE(folders.empty());
  std::ranges::sort(folders);
  for (const fs::path& folder : folders) {
    std::vector<std::string> arguments;
    std::istringstream lines(read_text(folder / "args"));
    for (std::string line; std::getline(lines, line);) arguments.push_back(line);
    // The case as written, and in the other output form.
    std::vector<std::string> other = arguments;
    if (const auto json = std::ranges::find(other, "--json"); json != other.end()) {
      other.erase(json);
    } else {
      other.insert(other.begin(), "--json");
    }
    // The run as written is the case's own: its status is the expected one.
    const std::string expected = read_text(folder.string() + ".expected");
    EXPECT_EQ(run_in(folder, arguments, Schedule::as_taken).substr(0, expected.find('\n')),
              expected.substr(0, expected.find('\n')))
        << folder.filename();
    for (const auto& run : {arguments, other}) {
      const std::string as_taken = run_in(folder, run, Schedule::as_taken);
      const std::string reference = run_in(folder, run, Schedule::reference);
      EXPECT_TRUE(as_taken == reference) << folder.filename() << "\n"
                                         << difference(as_taken, reference);
    }
  }
}

// --- Generated projects.

std::vector<ProjectInput> sources(std::vector<std::pair<std::string, std::string>> modules) {
  std::vector<ProjectInput> inputs;
  for (auto& [name, text] : modules) {
    inputs.push_back({"/gen/" + name + ".kv", "module " + name + "\n" + std::move(text)});
  }
  return inputs;
}

// Shapes whose lowering or cut depends on the order modules come in.
TEST(DriverSchedules, ShapedProjects) {
  const std::vector<std::pair<std::string, std::vector<ProjectInput>>> projects = {
      // A diamond: the entry reaches d through b and c; it reads fields of d's types, which
      // it does not import.
      {"diamond with field reads through modules not imported",
       sources({{"entry",
                 "import function Make from b\nimport function Label from c\n\n"
                 "function Main\n    gives Text\n    do\n        Make\n            into person\n"
                 "        Label\n            with n as 1\n            into label\n"
                 "        give person.home.city ++ label\n"},
                {"b",
                 "import type Person from d\nimport type Address from d\n"
                 "import function Street from d\n\nfunction Make\n    gives Person\n    do\n"
                 "        Street\n            into s\n"
                 "        give record Person {home as record Address {city as s}}\n"},
                {"c",
                 "import function Street from d\n\nfunction Label\n    takes n as Int\n"
                 "    gives Text\n    do\n        Street\n            into s\n"
                 "        give s ++ text(n)\n"},
                {"d",
                 "\ntype Address\n    city is Text\n\ntype Person\n    home is Address\n\n"
                 "enum Level\n    low\n    high\n\nfunction Street\n    gives Text\n    do\n"
                 "        give \"main\"\n\nfunction Unused\n    gives Int\n    do\n"
                 "        give 2\n"}})},
      // The entry turns an enum field of b's record into text; the enum is d's, which the
      // entry does not import.
      {"an enum read through a module not imported",
       sources({{"entry",
                 "import function Make from b\n\nfunction Main\n    gives Text\n    do\n"
                 "        Make\n            into p\n        give text(p.level)\n"},
                {"b",
                 "import type Level from d\n\ntype Person\n    level is Level\n\n"
                 "function Make\n    gives Person\n    do\n"
                 "        give record Person {level as Level.high}\n"},
                {"d", "\nenum Level\n    low\n    high\n"}})},
      // lib is reached shallowly by one importer and deeply (B calls C) by another.
      {"a module reached first shallowly then deeply",
       sources({{"entry",
                 "import function S from shallow\nimport function T from deep\n\n"
                 "function Main\n    gives Int\n    do\n        S\n            into s\n"
                 "        T\n            into t\n        give s + t\n"},
                {"lib",
                 "\nfunction A\n    gives Int\n    do\n        give 1\n\n"
                 "function B\n    gives Int\n    do\n        C\n            into c\n"
                 "        give c\n\nfunction C\n    gives Int\n    do\n        give 2\n\n"
                 "function D\n    gives Int\n    do\n        give 3\n"},
                {"shallow",
                 "import function A from lib\n\nfunction S\n    gives Int\n    do\n"
                 "        A\n            into a\n        give a\n"},
                {"deep",
                 "import function B from lib\n\nfunction T\n    gives Int\n    do\n"
                 "        B\n            into b\n        give b\n"}})},
      // An import cycle, which assembly refuses.
      {"import cycle",
       sources({{"entry",
                 "import function F from a\n\nfunction Main\n    gives Int\n    do\n"
                 "        F\n            into f\n        give f\n"},
                {"a",
                 "import type Tb from b\n\ntype Ta\n    v is Int\n\nfunction F\n    gives Int\n"
                 "    do\n        give 1\n"},
                {"b", "import type Ta from a\n\ntype Tb\n    inner is Ta\n"}})},
      // An agent's caller lives in a module that only later imports the agent; the agent's
      // memory scope covers a tool of a third module.
      {"callers and memory scopes",
       sources({{"entry",
                 "import agent Helper from agents\n\nstrategy Run\n    uses Helper\n    do\n"
                 "        Helper\n        stop\n\nagent Local\n    responsibility \"works\"\n"
                 "    callable_by strategy ops.Nightly\n"},
                {"agents",
                 "import tool Fetch from store\nimport memory History from store\n\n"
                 "agent Helper\n    responsibility \"helps\"\n    uses Fetch\n"
                 "    memory History read\n    callable_by strategy entry.Run\n"},
                {"ops",
                 "import agent Local from entry\n\nstrategy Nightly\n    uses Local\n    do\n"
                 "        Local\n        stop\n"},
                {"store",
                 "\nmemory History\n\ntool Fetch\n    gives Text\n    requires memory_read\n"
                 "    uses memory History read\n"}})},
  };
  for (const auto& [what, inputs] : projects) expect_same_in_every_order(inputs, what);
}

// A project of random modules, m0 the entry. Each module imports from a few later ones (now
// and then from an earlier one, which makes a cycle) and declares a record type holding the
// record of its first import, an enum, functions that call, build and read through the records
// of its imports (fields of modules it does not import included), a memory, a tool, an agent
// whose caller is a strategy of some module, and that strategy.
std::vector<ProjectInput> random_project(unsigned seed) {
  std::mt19937 random(seed);
  const auto below = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const int count = 3 + below(5);
  std::vector<std::vector<int>> imports(count);
  std::vector<int> caller(count);
  for (int at = 0; at < count; ++at) {
    for (int other = at + 1; other < count; ++other) {
      if (below(3) == 0 || (other == at + 1 && below(2) == 0)) imports[at].push_back(other);
    }
    if (at > 0 && below(12) == 0) imports[at].push_back(below(at));
    caller[at] = below(count);
  }
  const auto name = [](int at) { return "m" + std::to_string(at); };
  std::vector<std::pair<std::string, std::string>> modules;
  for (int at = 0; at < count; ++at) {
    const std::string n = std::to_string(at);
    std::string head;
    std::string body;
    const std::vector<int>& deps = imports[at];
    for (const int dep : deps) {
      const std::string d = std::to_string(dep);
      head += "import function F" + d + " from m" + d + "\n";
      head += "import function M" + d + " from m" + d + "\n";
      head += "import type E" + d + " from m" + d + "\n";
      if (caller[dep] == at) head += "import agent A" + d + " from m" + d + "\n";
    }
    if (!deps.empty()) {
      const std::string d = std::to_string(deps.front());
      head += "import type T" + d + " from m" + d + "\n";
      head += "import tool K" + d + " from m" + d + "\nimport memory W" + d + " from m" + d + "\n";
    }
    // The record type, holding its first import's.
    body += "\ntype T" + n + "\n    v is Int\n";
    if (!deps.empty()) body += "    sub is T" + std::to_string(deps.front()) + "\n";
    body += "\nenum E" + n + "\n    a\n    b\n";
    // F calls every import's F.
    body += "\nfunction F" + n + "\n    gives Int\n    do\n";
    std::string sum = n;
    for (const int dep : deps) {
      const std::string d = std::to_string(dep);
      body += "        F" + d + "\n            into x" + d + "\n";
      sum += " + x" + d;
    }
    body += "        give " + sum + "\n";
    // M builds the record from its first import's M.
    body += "\nfunction M" + n + "\n    gives T" + n + "\n    do\n";
    if (deps.empty()) {
      body += "        give record T" + n + " {v as " + n + "}\n";
    } else {
      const std::string d = std::to_string(deps.front());
      body += "        M" + d + "\n            into inner\n";
      body += "        give record T" + n + " {v as inner.v, sub as inner}\n";
    }
    // R reads down through every import's record, into modules it does not import.
    body += "\nfunction R" + n + "\n    gives Int\n    do\n";
    std::string read = "0";
    for (const int dep : deps) {
      const std::string d = std::to_string(dep);
      body += "        M" + d + "\n            into r" + d + "\n";
      std::string path = "r" + d;
      for (int through = dep; !imports[through].empty() && path.size() < 40;
           through = imports[through].front()) {
        path += ".sub";
      }
      read += " + " + path + ".v";
    }
    body += "        give " + read + "\n";
    // C matches on each import's enum.
    for (const int dep : deps) {
      const std::string d = std::to_string(dep);
      body += "\nfunction C" + n + "x" + d + "\n    takes c as E" + d +
              "\n    gives Int\n    do\n"
              "        match c\n            case E" +
              d +
              ".a\n                give 1\n"
              "            case E" +
              d +
              ".b\n                bind z as Int = 2\n"
              "        give 0\n";
    }
    body += "\nmemory W" + n + "\n\ntool K" + n +
            "\n    gives Text\n    requires memory_read\n    uses memory W" + n + " read\n";
    body += "\nagent A" + n + "\n    responsibility \"works\"\n";
    if (!deps.empty()) {
      const std::string d = std::to_string(deps.front());
      body += "    uses K" + d + "\n    memory W" + d + " read\n";
    }
    body += "    callable_by strategy " +
            (caller[at] == at ? "S" + n : name(caller[at]) + ".S" + std::to_string(caller[at])) +
            "\n";
    body += "\nstrategy S" + n + "\n";
    std::string calls;
    for (const int dep : deps) {
      if (caller[dep] != at) continue;
      const std::string d = std::to_string(dep);
      body += "    uses A" + d + "\n";
      calls += "        A" + d + "\n";
    }
    body += "    do\n" + calls + "        stop\n";
    modules.emplace_back(name(at), head + body);
  }
  return sources(std::move(modules));
}

TEST(DriverSchedules, RandomProjects) {
  int assembled = 0;
  for (unsigned seed = 1; seed <= 40; ++seed) {
    const std::vector<ProjectInput> inputs = random_project(seed);
    expect_same_in_every_order(inputs, "random project " + std::to_string(seed), seed);
    if (compile_project(inputs.front().source_id, inputs).document) ++assembled;
  }
  // Most make a document, so the cut has something to do.
  EXPECT_GE(assembled, 25);
}

}  // namespace
}  // namespace kavor::project
