// Runs the built kavor_sandbox on the Linux simulation, the way the runner of tool handlers
// starts it: real pipes on descriptors 4 and 5, named by the simulated descriptor block.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_runner.hpp"

namespace kavor::sandbox {
namespace {

using namespace program;

// The exact probe line, 64 bytes including the trailing line feed.
const std::string kProbe =
    "{\"available\":true,\"mechanism\":\"windows-lpac-job\",\"version\":\"1\"}\n";

TEST(SandboxProgram, RefusesToRunUnlessTheSimulationIsEnabled) {
  // Only "1" enables the simulation: an absent variable, "0", an empty value and "yes" must all be
  // refused, both with and without the probe flag.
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
    // Extra arguments and a repeated probe flag still give the plain probe output.
    options.args = {"--probe-child", "ignored", "--probe-child"};
    // The probe also runs with no descriptor block at all.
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
  // Overwrites the flag byte at that offset with the pipe flag alone, leaving the open flag
  // cleared.
  flag_clear[4 + 4] = kDescriptorPipe;
  auto handle_zero = standard_block();
  // Zeroes the eight bytes at that offset, so the handle reads as 0; the next case fills them with
  // 0xFF, so it reads as -1.
  for (int b = 0; b < 8; ++b) handle_zero[4 + 6 + 8 * 4 + static_cast<std::size_t>(b)] = 0;
  auto handle_minus_one = standard_block();
  for (int b = 0; b < 8; ++b) handle_minus_one[4 + 6 + 8 * 4 + static_cast<std::size_t>(b)] = 0xFF;
  auto over_long = build_descriptor_block(
      std::vector<DescriptorEntry>(257, {kDescriptorOpen, simulated_handle_for_descriptor(4)}));
  auto short_block = to_hex(standard_block());
  // Dropping the last two hex characters removes one byte, so the block holds less than its count
  // claims.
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
    // With no usable result descriptor, the failure code can go only to standard error.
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
    // Descriptor 4 is present, so the failure result can be written, but there is no descriptor 5
    // to read the policy from.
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
    // The upper-case flag is not the probe flag, so a normal run starts; a policy with a trailing
    // line feed still parses.
    o.args = {"--PROBE-CHILD"};
    o.policy = kValidPolicy + "\n";
    cases.push_back({"valid policy without LOCALAPPDATA", o, "HandlerSandboxEnvironmentInvalid"});
  }
  {
    Options o;
    // The policy is padded with spaces to exactly 1,048,576 bytes and still parses; twice that
    // size is refused.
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
  // The child is expected to report the refused result write on standard error and exit with 125
  // rather than die from a signal.
  options.close_result_reader = true;
  const Outcome outcome = run_program(options);
  EXPECT_EQ(outcome.signal, 0);
  EXPECT_EQ(outcome.exit_status, 125);
  EXPECT_EQ(outcome.err, "HandlerSandboxResultWriteFailed\n");
}

TEST(SandboxProgram, RunsThroughTheFaultInjection) {
  char trace_path[] = "/tmp/kavor-sandbox-trace-XXXXXX";
  // mkstemp replaces the X characters and creates the file; only its path is handed to the child.
  const int trace = mkstemp(trace_path);
  ASSERT_GE(trace, 0);
  close(trace);
  {
    Options options;
    // The second DuplicateHandle call is made to fail, and the trace records the first call as ok
    // and the second as err 5.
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
    // The child is killed right after the first WriteFile, once the result has been written.
    options.environment = {"KAVOR_SANDBOX_SIM_CRASH=WriteFile#1"};
    const Outcome outcome = run_program(options);
    EXPECT_EQ(outcome.signal, SIGKILL);
    EXPECT_EQ(outcome.result, failure("HandlerSandboxEnvironmentInvalid"));
    EXPECT_EQ(outcome.err, "");
  }
  // Each malformed simulation variable is refused before any result is written.
  for (const std::string bad : {"KAVOR_SANDBOX_SIM_FAIL=Nope#1", "KAVOR_SANDBOX_SIM_CRASH=@0",
                                "KAVOR_SANDBOX_SIM_DRIVES=C=relative"}) {
    Options options;
    options.environment = {bad};
    const Outcome outcome = run_program(options);
    EXPECT_EQ(outcome.exit_status, 125) << bad;
    EXPECT_EQ(outcome.result, "") << bad;
    // The text before '=' is the variable's name, which the error output must contain.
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
  // This fails like any normal run without LOCALAPPDATA.
  EXPECT_EQ(outcome.result, failure("HandlerSandboxEnvironmentInvalid"));
}

}  // namespace
}  // namespace kavor::sandbox
