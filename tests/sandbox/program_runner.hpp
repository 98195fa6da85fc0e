/*
 * Starts the sandbox program as a child with test-owned pipes, feeds it a policy and collects
 * everything it writes. An Options value goes into start_program, which makes the pipes above
 * descriptor 10, maps them onto the child's fixed descriptors and builds the child's environment
 * from the test's own. It then spawns the child, closes the parent's copies of the child's ends
 * and writes the policy. The returned Started is handed once to finish_program, which drains each
 * pipe to end of file before reaping the child into an Outcome. run_program chains the two calls
 * for tests that need no work in between.
 */
#pragma once
// Starts the built kavor_sandbox on the Linux simulation the way the runner of tool handlers
// does: real pipes on descriptors 1, 2, 4 and 5 (and 3 when asked), named by the simulated
// descriptor block.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backends/simulation/simulation_platform.hpp"
#include "core/descriptor_block.hpp"
#include "core/security.hpp"
#include "core/wide_text.hpp"
#include "sim_world.hpp"

// The test's own environment, copied into the child's environment by start_program.
extern char** environ;

namespace kavor::sandbox::program {

// Default policy for Options; the tests expect it to parse and the run to fail later on the
// environment, since LOCALAPPDATA is stripped.
inline const std::string kValidPolicy =
    R"({"protocol":"kavor-windows-sandbox-policy-v1","command":"C:\\h.exe","args":["a b"],)"
    R"("cwd":"C:\\w","code":["C:\\h.exe"],"read":[],"write":[],"network":false,)"
    R"("process":false,"diagnostic":false,"env_keys":[]})";

// Builds the exact compact text of the failure result, with keys in a fixed order so tests can
// compare whole strings.
inline std::string failure(std::string_view code) {
  return "{\"code\":\"" + std::string(code) +
         "\",\"ok\":false,\"protocol\":\"kavor-windows-sandbox-result-v1\"}";
}

// For example, success(3) gives
// {"exit_code":3,"ok":true,"protocol":"kavor-windows-sandbox-result-v1"}.
inline std::string success(std::uint32_t exit_code) {
  return "{\"exit_code\":" + std::to_string(exit_code) +
         ",\"ok\":true,\"protocol\":\"kavor-windows-sandbox-result-v1\"}";
}

inline std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  return kavor::sandbox::lower_hex(bytes);
}

// Descriptor i of the block names Linux descriptor linux_fds[i].
inline std::vector<std::uint8_t> block_naming(const std::vector<int>& linux_fds) {
  std::vector<DescriptorEntry> entries;
  for (const int fd : linux_fds) {
    // Every entry is flagged open and pipe, whatever the descriptor really is.
    entries.push_back({kDescriptorOpen | kDescriptorPipe, simulated_handle_for_descriptor(fd)});
  }
  return build_descriptor_block(entries);
}

// The usual block: descriptors 0 to 5 open, each naming the same Linux descriptor.
inline std::vector<std::uint8_t> standard_block(std::uint32_t count = 6) {
  std::vector<int> fds;
  for (std::uint32_t i = 0; i < count; ++i) fds.push_back(static_cast<int>(i));
  return block_naming(fds);
}

// Descriptors 0 to 2 of the handler on /dev/null (Linux descriptors 6 to 8), so that a handler
// left behind by a killed sandbox holds none of the test's pipes.
inline std::vector<std::uint8_t> quiet_handler_block() {
  // Entries 3 to 5 still name Linux descriptors 3 to 5; the 6 to 8 targets exist only when Options
  // asks start_program to open them.
  return block_naming({6, 7, 8, 3, 4, 5});
}

struct Pipe {
  int read = -1;
  int write = -1;
};

// Both ends above descriptor 10 and close-on-exec, so they never collide with 0 to 8.
inline Pipe make_pipe() {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // F_DUPFD_CLOEXEC returns the lowest free descriptor at or above 10, so the originals can be
  // closed afterwards.
  Pipe p{fcntl(fds[0], F_DUPFD_CLOEXEC, 10), fcntl(fds[1], F_DUPFD_CLOEXEC, 10)};
  close(fds[0]);
  close(fds[1]);
  return p;
}

// Reads until end of file or error, retrying on EINTR, then closes the descriptor, so each
// descriptor can be drained only once.
inline std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return text;
}

// Reads up to and including the first line feed, one byte at a time.
inline std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (true) {
    // One byte per read, so nothing after the line feed is taken from the pipe and later reads
    // still see it.
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

struct Options {
  std::vector<std::string> args;
  // A nullopt here leaves the variable out of the child's environment entirely, which differs from
  // setting it to an empty string.
  std::optional<std::string> block_hex = to_hex(standard_block());
  std::optional<std::string> enable = "1";
  std::string policy = kValidPolicy;
  // When set, the parent closes the result pipe's read end right after spawning, so the child's
  // writes to descriptor 4 find no reader.
  bool close_result_reader = false;
  bool diagnostic_pipe = false;           // descriptor 3 is a pipe too
  bool null_handler_descriptors = false;  // Linux descriptors 6 to 8 on /dev/null
  std::vector<std::string> environment;   // further NAME=value entries
};

struct Outcome {
  int exit_status = -1;
  int signal = 0;
  std::string out;
  std::string err;
  std::string result;
  std::string diagnostic;
};

struct Started {
  pid_t pid = 0;
  int out = -1;
  int err = -1;
  int result = -1;
  int diagnostic = -1;
};

inline Started start_program(const Options& options) {
  // Without this, writing the policy into a pipe the child has already closed would raise SIGPIPE
  // in the test process.
  signal(SIGPIPE, SIG_IGN);
  const Pipe out = make_pipe();
  const Pipe err = make_pipe();
  const Pipe result = make_pipe();
  const Pipe policy = make_pipe();
  const Pipe diagnostic = options.diagnostic_pipe ? make_pipe() : Pipe{};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is /dev/null, so the child never reads the test's own input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  if (options.diagnostic_pipe) posix_spawn_file_actions_adddup2(&actions, diagnostic.write, 3);
  posix_spawn_file_actions_adddup2(&actions, result.write, 4);
  posix_spawn_file_actions_adddup2(&actions, policy.read, 5);
  if (options.null_handler_descriptors) {
    posix_spawn_file_actions_addopen(&actions, 6, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 7, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 8, "/dev/null", O_WRONLY, 0);
  }

  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // Inherited sandbox variables and LOCALAPPDATA are dropped so that only Options decides them;
    // tests that need LOCALAPPDATA add it through environment.
    if (entry.starts_with("KAVOR_SANDBOX_") || entry.starts_with("LOCALAPPDATA=")) continue;
    env_text.push_back(entry);
  }
  if (options.enable)
    env_text.push_back(std::string(kSimulationEnableVariable) + "=" + *options.enable);
  if (options.block_hex) {
    env_text.push_back(std::string(kSimulationDescriptorBlockVariable) + "=" + *options.block_hex);
  }
  env_text.insert(env_text.end(), options.environment.begin(), options.environment.end());
  std::vector<char*> envp;
  // envp points into the strings of env_text, which must stay alive until posix_spawn returns.
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::vector<std::string> arg_text = {KAVOR_SANDBOX_PROGRAM};
  arg_text.insert(arg_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& arg : arg_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  Started started;
  // The policy is written only after the spawn, because a policy larger than the pipe's capacity
  // would block forever with no reader.
  const int spawned =
      posix_spawn(&started.pid, KAVOR_SANDBOX_PROGRAM, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(spawned, 0);
  // The parent drops its copies of the child's ends so that reads reach end of file once the child
  // closes them, and policy writes fail once the child stops reading.
  close(out.write);
  close(err.write);
  close(result.write);
  close(policy.read);
  if (options.diagnostic_pipe) close(diagnostic.write);
  if (options.close_result_reader) {
    close(result.read);
  } else {
    started.result = result.read;
  }
  started.out = out.read;
  started.err = err.read;
  started.diagnostic = diagnostic.read;

  // The program may stop reading early; a refused write ends the policy.
  std::size_t offset = 0;
  while (offset < options.policy.size()) {
    const ssize_t n =
        write(policy.write, options.policy.data() + offset, options.policy.size() - offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    offset += static_cast<std::size_t>(n);
  }
  // Closing the write end marks the end of the policy for the child.
  close(policy.write);
  return started;
}

inline Outcome finish_program(Started& started) {
  Outcome outcome;
  // All pipes are drained before waitpid, so the child is not left blocked on a full pipe while
  // the parent waits for it.
  if (started.result >= 0) outcome.result = read_all(started.result);
  outcome.out = read_all(started.out);
  outcome.err = read_all(started.err);
  if (started.diagnostic >= 0) outcome.diagnostic = read_all(started.diagnostic);
  int status = 0;
  while (waitpid(started.pid, &status, 0) < 0 && errno == EINTR) {
  }
  // exit_status keeps -1 when the child was killed, and signal keeps 0 when it exited normally.
  if (WIFEXITED(status)) outcome.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  return outcome;
}

inline Outcome run_program(const Options& options) {
  Started started = start_program(options);
  return finish_program(started);
}

}  // namespace kavor::sandbox::program
