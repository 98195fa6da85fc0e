// Runs the built kavor_sandbox on the Linux simulation, the way the runner of tool handlers
// starts it: real pipes on descriptors 4 and 5, named by the simulated descriptor block.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "core/descriptor_block.hpp"
#include "core/wide_text.hpp"
#include "platform/linux/simulation_platform.hpp"
#include "sim_world.hpp"

extern char** environ;

namespace kavor::sandbox {
namespace {

const std::string kProbe =
    "{\"available\":true,\"mechanism\":\"windows-lpac-job\",\"version\":\"1\"}\n";
const std::string kValidPolicy =
    R"({"protocol":"kavor-windows-sandbox-policy-v1","command":"C:\\h.exe","args":["a b"],)"
    R"("cwd":"C:\\w","code":["C:\\h.exe"],"read":[],"write":[],"network":false,)"
    R"("process":false,"diagnostic":false,"env_keys":[]})";

std::string failure(std::string_view code) {
  return "{\"code\":\"" + std::string(code) +
         "\",\"ok\":false,\"protocol\":\"kavor-windows-sandbox-result-v1\"}";
}

std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const auto b : bytes) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0xF]);
  }
  return hex;
}

// The usual block: descriptors 0 to 5 open, each naming the same Linux descriptor.
std::vector<std::uint8_t> standard_block(std::uint32_t count = 6) {
  std::vector<DescriptorEntry> entries;
  for (std::uint32_t i = 0; i < count; ++i) {
    entries.push_back(
        {kDescriptorOpen | kDescriptorPipe, simulated_handle_for_descriptor(static_cast<int>(i))});
  }
  return build_descriptor_block(entries);
}

struct Pipe {
  int read = -1;
  int write = -1;
};

// Both ends above descriptor 10 and close-on-exec, so they never collide with 0 to 5.
Pipe make_pipe() {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  Pipe p{fcntl(fds[0], F_DUPFD_CLOEXEC, 10), fcntl(fds[1], F_DUPFD_CLOEXEC, 10)};
  close(fds[0]);
  close(fds[1]);
  return p;
}

std::string read_all(int fd) {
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

struct Options {
  std::vector<std::string> args;
  std::optional<std::string> block_hex = to_hex(standard_block());
  std::optional<std::string> enable = "1";
  std::string policy = kValidPolicy;
  bool close_result_reader = false;
  std::vector<std::string> environment;  // further NAME=value entries
};

struct Outcome {
  int exit_status = -1;
  int signal = 0;
  std::string out;
  std::string err;
  std::string result;
};

Outcome run_program(const Options& options) {
  signal(SIGPIPE, SIG_IGN);
  const Pipe out = make_pipe();
  const Pipe err = make_pipe();
  const Pipe result = make_pipe();
  const Pipe policy = make_pipe();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  posix_spawn_file_actions_adddup2(&actions, result.write, 4);
  posix_spawn_file_actions_adddup2(&actions, policy.read, 5);

  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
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
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::vector<std::string> arg_text = {KAVOR_SANDBOX_PROGRAM};
  arg_text.insert(arg_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& arg : arg_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, KAVOR_SANDBOX_PROGRAM, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(spawned, 0);
  close(out.write);
  close(err.write);
  close(result.write);
  close(policy.read);
  if (options.close_result_reader) close(result.read);

  // The program may stop reading early; a refused write ends the policy.
  std::size_t offset = 0;
  while (offset < options.policy.size()) {
    const ssize_t n =
        write(policy.write, options.policy.data() + offset, options.policy.size() - offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    offset += static_cast<std::size_t>(n);
  }
  close(policy.write);

  Outcome outcome;
  if (!options.close_result_reader) outcome.result = read_all(result.read);
  outcome.out = read_all(out.read);
  outcome.err = read_all(err.read);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) outcome.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  return outcome;
}

TEST(SandboxProgram, RefusesToRunUnlessTheSimulationIsEnabled) {
  for (const std::optional<std::string>& enable :
       {std::optional<std::string>{}, std::optional<std::string>{"0"},
        std::optional<std::string>{""}, std::optional<std::string>{"yes"}}) {
    for (const bool probe : {true, false}) {
      Options options;
      options.enable = enable;
      if (probe) options.args = {"--probe-child"};
      const Outcome outcome = run_program(options);
      EXPECT_EQ(outcome.exit_status, 125);
      EXPECT_EQ(outcome.out, "");
      EXPECT_EQ(outcome.result, "");
      EXPECT_NE(outcome.err.find("isolates nothing"), std::string::npos) << outcome.err;
      EXPECT_NE(outcome.err.find("KAVOR_SANDBOX_SIMULATION=1"), std::string::npos);
    }
  }
}

TEST(SandboxProgram, ProbePrintsExactly64Bytes) {
  for (const bool with_block : {false, true}) {
    Options options;
    options.args = {"--probe-child", "ignored", "--probe-child"};
    if (!with_block) options.block_hex.reset();
    const Outcome outcome = run_program(options);
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.out, kProbe);
    EXPECT_EQ(outcome.out.size(), 64U);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.result, "");
  }
}

TEST(SandboxProgram, UnusableResultDescriptorWritesOnlyTheCodeOnStandardError) {
  auto flag_clear = standard_block();
  flag_clear[4 + 4] = kDescriptorPipe;
  auto handle_zero = standard_block();
  for (int b = 0; b < 8; ++b) handle_zero[4 + 6 + 8 * 4 + static_cast<std::size_t>(b)] = 0;
  auto handle_minus_one = standard_block();
  for (int b = 0; b < 8; ++b) handle_minus_one[4 + 6 + 8 * 4 + static_cast<std::size_t>(b)] = 0xFF;
  auto over_long = build_descriptor_block(
      std::vector<DescriptorEntry>(257, {kDescriptorOpen, simulated_handle_for_descriptor(4)}));
  auto short_block = to_hex(standard_block());
  short_block.resize(short_block.size() - 2);

  const std::vector<std::pair<std::string, std::optional<std::string>>> missing = {
      {"no block", std::nullopt},
      {"empty block", ""},
      {"malformed hex", "zz"},
      {"block shorter than its count", short_block},
      {"257 entries", to_hex(over_long)},
      {"flag clear", to_hex(flag_clear)},
      {"handle 0", to_hex(handle_zero)},
      {"handle -1", to_hex(handle_minus_one)},
      {"count 4", to_hex(standard_block(4))},
  };
  for (const auto& [name, hex] : missing) {
    Options options;
    options.block_hex = hex;
    const Outcome outcome = run_program(options);
    EXPECT_EQ(outcome.exit_status, 125) << name;
    EXPECT_EQ(outcome.err, "HandlerSandboxProtocolDescriptorMissing\n") << name;
    EXPECT_EQ(outcome.result, "") << name;
    EXPECT_EQ(outcome.out, "") << name;
  }

  // A handle naming a descriptor that is not open cannot be duplicated.
  std::vector<DescriptorEntry> entries(6, {kDescriptorOpen, simulated_handle_for_descriptor(0)});
  entries[4].handle = simulated_handle_for_descriptor(900);
  entries[5].handle = simulated_handle_for_descriptor(5);
  Options options;
  options.block_hex = to_hex(build_descriptor_block(entries));
  const Outcome outcome = run_program(options);
  EXPECT_EQ(outcome.exit_status, 125);
  EXPECT_EQ(outcome.err, "HandlerSandboxProtocolDuplicateFailed\n");
  EXPECT_EQ(outcome.result, "");
}

TEST(SandboxProgram, LaterFailuresWriteTheCompactFailureResult) {
  struct Case {
    std::string name;
    Options options;
    std::string code;
  };
  std::vector<Case> cases;
  {
    Options o;
    o.block_hex = to_hex(standard_block(5));
    cases.push_back({"descriptor 5 missing", o, "HandlerSandboxProtocolDescriptorMissing"});
  }
  {
    Options o;
    o.policy = "{\"protocol\":\"kavor-windows-sandbox-policy-v1\"}";
    cases.push_back({"bad policy", o, "HandlerSandboxPolicyInvalid"});
  }
  {
    Options o;
    o.policy = "";
    cases.push_back({"writer closes without data", o, "HandlerSandboxPolicyInvalid"});
  }
  {
    Options o;
    o.args = {"--PROBE-CHILD"};
    o.policy = kValidPolicy + "\n";
    cases.push_back({"valid policy without LOCALAPPDATA", o, "HandlerSandboxEnvironmentInvalid"});
  }
  {
    Options o;
    o.policy = kValidPolicy + std::string(1'048'576 - kValidPolicy.size(), ' ');
    cases.push_back({"policy of exactly 1 MiB", o, "HandlerSandboxEnvironmentInvalid"});
  }
  {
    Options o;
    o.policy = kValidPolicy + std::string(2 * 1'048'576, ' ');
    cases.push_back({"policy beyond 1 MiB", o, "HandlerSandboxPolicyInvalid"});
  }
  for (const auto& c : cases) {
    const Outcome outcome = run_program(c.options);
    EXPECT_EQ(outcome.exit_status, 125) << c.name;
    EXPECT_EQ(outcome.result, failure(c.code)) << c.name;
    EXPECT_EQ(outcome.err, c.code + "\n") << c.name;
    EXPECT_EQ(outcome.out, "") << c.name;
  }
}

TEST(SandboxProgram, UnwritableResultIsReportedNotFatal) {
  Options options;
  options.close_result_reader = true;
  const Outcome outcome = run_program(options);
  EXPECT_EQ(outcome.signal, 0);
  EXPECT_EQ(outcome.exit_status, 125);
  EXPECT_EQ(outcome.err, "HandlerSandboxResultWriteFailed\n");
}

TEST(SandboxProgram, RunsThroughTheFaultInjection) {
  char trace_path[] = "/tmp/kavor-sandbox-trace-XXXXXX";
  const int trace = mkstemp(trace_path);
  ASSERT_GE(trace, 0);
  close(trace);
  {
    Options options;
    options.environment = {"KAVOR_SANDBOX_SIM_FAIL=DuplicateHandle#2",
                           std::string("KAVOR_SANDBOX_SIM_TRACE=") + trace_path};
    const Outcome outcome = run_program(options);
    EXPECT_EQ(outcome.exit_status, 125);
    EXPECT_EQ(outcome.result, failure("HandlerSandboxProtocolDuplicateFailed"));
    const std::string lines = read_all(open(trace_path, O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(lines.starts_with("1 DuplicateHandle 1 ok\n2 DuplicateHandle 2 err 5\n")) << lines;
    EXPECT_NE(lines.find(" WriteFile 1 ok\n"), std::string::npos) << lines;
  }
  unlink(trace_path);
  {
    // Killed right after the result was written: no failure line, no exit status.
    Options options;
    options.environment = {"KAVOR_SANDBOX_SIM_CRASH=WriteFile#1"};
    const Outcome outcome = run_program(options);
    EXPECT_EQ(outcome.signal, SIGKILL);
    EXPECT_EQ(outcome.result, failure("HandlerSandboxEnvironmentInvalid"));
    EXPECT_EQ(outcome.err, "");
  }
  for (const std::string bad : {"KAVOR_SANDBOX_SIM_FAIL=Nope#1", "KAVOR_SANDBOX_SIM_CRASH=@0",
                                "KAVOR_SANDBOX_SIM_DRIVES=C=relative"}) {
    Options options;
    options.environment = {bad};
    const Outcome outcome = run_program(options);
    EXPECT_EQ(outcome.exit_status, 125) << bad;
    EXPECT_EQ(outcome.result, "") << bad;
    EXPECT_NE(outcome.err.find(bad.substr(0, bad.find('='))), std::string::npos) << outcome.err;
  }
}

TEST(SandboxProgram, ProbeLookAlikesStartANormalRun) {
  // Fullwidth hyphen-minus (U+FF0D) in place of "-".
  Options options;
  options.args = {
      "\xEF\xBC\x8D\xEF\xBC\x8D"
      "probe"
      "\xEF\xBC\x8D"
      "child"};
  const Outcome outcome = run_program(options);
  EXPECT_EQ(outcome.exit_status, 125);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.result, failure("HandlerSandboxEnvironmentInvalid"));
}

// A world for whole runs: drive C: with a handler's files, LOCALAPPDATA and named objects.
struct RunWorld {
  RunWorld() {
    world.make_directory("local");
    world.make_directory("w");
    world.make_file("tools\\h.exe");
    world.make_file("data\\in.txt");
    options.policy =
        R"({"protocol":"kavor-windows-sandbox-policy-v1","command":"C:\\tools\\h.exe",)"
        R"("args":[],"cwd":"C:\\w","code":["C:\\tools\\h.exe"],"read":["C:\\data"],)"
        R"("write":[],"network":false,"process":false,"diagnostic":false,"env_keys":[]})";
    base = {std::string(kSimulationDrivesVariable) + "=C=" + *world.config.drives[2],
            std::string(kSimulationObjectsVariable) + "=" + world.config.objects_directory,
            std::string(kSimulationUserSidVariable) + "=" + kTestUserSid, "LOCALAPPDATA=C:\\local"};
    options.environment = base;
  }
  Bytes data_descriptor() const {
    SimulationPlatform platform(world.config);
    return *platform.get_named_security_info(to_wide_nul("C:\\data"), kSeFileObject,
                                             kDaclSecurityInformation);
  }
  // No run directory, profile or job is left.
  bool clean() const {
    const auto empty = [](const std::filesystem::path& path) {
      return !std::filesystem::exists(path) || std::filesystem::is_empty(path);
    };
    const std::filesystem::path objects = world.config.objects_directory;
    return empty(world.on_disk("local\\KavorSandbox")) && empty(objects / "profiles") &&
           empty(objects / "jobs");
  }

  SimWorld world;
  Options options;
  std::vector<std::string> base;
};

TEST(SandboxProgram, PreparedRunIsCleanedUpAfterTheLaunchFails) {
  RunWorld r;
  const Bytes before = r.data_descriptor();
  const Outcome outcome = run_program(r.options);
  EXPECT_EQ(outcome.exit_status, 125);
  EXPECT_EQ(outcome.result, failure("HandlerSandboxProcessCreateFailed"));
  EXPECT_TRUE(r.clean());
  EXPECT_EQ(r.data_descriptor(), before);
}

TEST(SandboxProgram, CrashAtEveryCallIsRecoveredByTheNextRun) {
  RunWorld r;
  const Bytes before = r.data_descriptor();
  int crash_points = 0;
  for (int n = 1; n <= 1000; ++n) {
    Options crashing = r.options;
    crashing.environment.push_back("KAVOR_SANDBOX_SIM_CRASH=@" + std::to_string(n));
    const Outcome crashed = run_program(crashing);
    if (crashed.signal != SIGKILL) break;
    ++crash_points;
    const Outcome plain = run_program(r.options);
    ASSERT_EQ(plain.result, failure("HandlerSandboxProcessCreateFailed"))
        << "crash after call " << n;
    ASSERT_TRUE(r.clean()) << "crash after call " << n;
    ASSERT_EQ(r.data_descriptor(), before) << "crash after call " << n;
  }
  EXPECT_GT(crash_points, 100);
  RecordProperty("crash_points", crash_points);
}

}  // namespace
}  // namespace kavor::sandbox
