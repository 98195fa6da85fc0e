// End-to-end golden cases of the command line: each folder under the golden directory is one
// run of the program in that folder. `args` holds one argument a line; an optional `stdin` file
// is standard input; a `stdout-closed` file makes standard output a pipe nobody reads.
// `<case>.expected` holds the exit status, standard output and standard error, with the
// folder's absolute path written as <case>.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Runs the program in the case folder; returns the expectation text of what it did.
std::string run_case(const std::string& program, const fs::path& folder) {
  std::vector<std::string> arguments{program};
  std::istringstream lines(read_file(folder / "args"));
  for (std::string line; std::getline(lines, line);) arguments.push_back(line);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  const fs::path out_file =
      fs::temp_directory_path() / ("kavor-golden-out-" + std::to_string(getpid()));
  const fs::path err_file =
      fs::temp_directory_path() / ("kavor-golden-err-" + std::to_string(getpid()));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const fs::path input = fs::exists(folder / "stdin") ? folder / "stdin" : fs::path("/dev/null");
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  int closed_pipe[2] = {-1, -1};
  if (fs::exists(folder / "stdout-closed")) {
    if (pipe(closed_pipe) != 0) return "pipe failed";
    posix_spawn_file_actions_adddup2(&actions, closed_pipe[1], 1);
    posix_spawn_file_actions_addclose(&actions, closed_pipe[1]);
    close(closed_pipe[0]);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  }
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t child = 0;
  const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (closed_pipe[1] >= 0) close(closed_pipe[1]);
  if (spawned != 0) return "spawn failed";
  int status = 0;
  waitpid(child, &status, 0);

  std::string out = closed_pipe[1] >= 0 ? std::string() : read_file(out_file);
  std::string err = read_file(err_file);
  fs::remove(out_file);
  fs::remove(err_file);
  const std::string exit = WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) : "signal";
  const std::string absolute = fs::canonical(folder).string();
  return replace_all("status " + exit + "\n--- stdout\n" + out + "--- stderr\n" + err, absolute,
                     "<case>");
}

// KAVOR_UPDATE_GOLDEN=1 rewrites; KAVOR_GOLDEN_FILES (paths joined by ':'), when set, limits
// that to the cases whose expectation or a file in whose folder it names.
bool update_requested(const fs::path& folder, const fs::path& expected_file) {
  const char* update = std::getenv("KAVOR_UPDATE_GOLDEN");
  if (update == nullptr || std::string_view(update) != "1") return false;
  const char* files = std::getenv("KAVOR_GOLDEN_FILES");
  if (files == nullptr ||
      std::string_view(files).find_first_not_of(':') == std::string_view::npos) {
    return true;
  }
  const std::string folder_text = fs::weakly_canonical(folder).string() + "/";
  const std::string expected_text = fs::weakly_canonical(expected_file).string();
  std::istringstream list(files);
  for (std::string item; std::getline(list, item, ':');) {
    if (item.empty()) continue;
    const std::string path = fs::weakly_canonical(item).string();
    if (path == expected_text || path.starts_with(folder_text)) return true;
  }
  return false;
}

class GoldenTest : public ::testing::TestWithParam<std::string> {};

TEST_P(GoldenTest, MatchesExpectation) {
  const fs::path folder = fs::path(KAVOR_CLI_GOLDEN_DIR) / GetParam();
  const fs::path expected_file = fs::path(KAVOR_CLI_GOLDEN_DIR) / (GetParam() + ".expected");
  const std::string actual = run_case(KAVOR_CLI_PROGRAM, folder);
  if (update_requested(folder, expected_file)) {
    std::ofstream(expected_file, std::ios::binary) << actual;
    return;
  }
  ASSERT_TRUE(fs::exists(expected_file)) << expected_file << " is missing (scripts/update-golden)";
  EXPECT_EQ(actual, read_file(expected_file));
}

std::vector<std::string> case_names() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(KAVOR_CLI_GOLDEN_DIR)) {
    if (entry.is_directory()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

INSTANTIATE_TEST_SUITE_P(Cases, GoldenTest, ::testing::ValuesIn(case_names()),
                         [](const auto& test_case) { return test_case.param; });

}  // namespace
