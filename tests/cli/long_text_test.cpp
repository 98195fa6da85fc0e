// kavor-compile itself on a generated source whose f-string has ten thousand interpolations.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "temp_tree.hpp"

extern char** environ;

namespace kavor::cli {
namespace {

// Starts at -1 and stays there, with empty out and err, when the program can't be spawned or
// waited for, so a failed launch never passes for a clean exit.
struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string read_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Takes the arguments by value so it can put the program path in front as argv[0]. Standard input
// is /dev/null and the two outputs go to files "out" and "err" in the tree, truncated on each
// call, so one tree serves every run in turn.
ProgramRun run_program(const testing::TempTree& tree, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), KAVOR_COMPILE_PROGRAM);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const std::string out_file = tree.path("out");
  const std::string err_file = tree.path("err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ProgramRun run;
  int status = 0;
  // Returns the -1 run as it is; the caller's check for status 0 then fails.
  if (spawned != 0 || waitpid(child, &status, 0) != child) return run;
  // A signal death is shown as 128 plus the signal number, so it never reads as an exit status
  // below 128; for example SIGSEGV, 11, gives 139.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = read_text(out_file);
  run.err = read_text(err_file);
  return run;
}

TEST(LongInterpolatedText, TenThousandInterpolationsCompileAndPrint) {
  constexpr std::size_t interpolations = 10000;
  std::string text;
  // No literal before the first "{name}" or after the last one, so the parts are 10000
  // interpolations and 9999 ", " literals.
  for (std::size_t i = 0; i < interpolations; ++i) text += i == 0 ? "{name}" : ", {name}";
  const testing::TempTree tree;
  const std::string entry =
      tree.write("long.kv",
                 "module long\n\nfunction Repeat\n    takes name as Text\n    gives Text\n"
                 "    do\n        give f\"" +
                     text + "\"\n");

  // Each run compiles the same source once in text mode and once with --json, where the document
  // sits under "air" in the envelope.
  for (const bool json : {false, true}) {
    std::vector<std::string> arguments{entry};
    if (json) arguments.insert(arguments.begin(), "--json");
    const ProgramRun run = run_program(tree, arguments);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const nlohmann::json printed = nlohmann::json::parse(run.out);
    const nlohmann::json& document = json ? printed.at("air") : printed;
    const nlohmann::json& graph = document.at("execution_graphs").at(0);
    // One text_concat per part: the interpolations and the ", " between them.
    const nlohmann::json& expressions = graph.at("expressions");
    // 10000 interpolations plus 9999 separators make 19999 parts, which is 2 * 10000 - 1.
    ASSERT_EQ(expressions.size(), 2 * interpolations - 1);
    for (const nlohmann::json& expression : expressions) {
      EXPECT_EQ(expression.at("operator"), "text_concat");
    }
    // The first concatenation starts from an empty string literal, and the last one appends the
    // final value.
    EXPECT_EQ(expressions.front().at("operands").at(0), "literal:string:");
    EXPECT_EQ(expressions.back().at("operands").at(1), "value:name");
  }
}

}  // namespace
}  // namespace kavor::cli
