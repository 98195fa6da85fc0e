// Tests of the main flow against scripted run stages: probe, policy and result channels.

#include "core/main_flow.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/descriptor_block.hpp"
#include "fake_platform.hpp"

namespace kavor::sandbox {
namespace {

// Stands in for the real stages and appends each call's name to calls in order, so a test can
// compare the whole sequence; prepare hands back a lease unless prepare_outcome holds an error,
// run returns run_outcome as it is, and cleanup fails once for each unit left in cleanup_failures.
class FakeStages final : public RunStages {
 public:
  SandboxExpected<SandboxLease> prepare_state(const Policy& policy) override {
    calls.push_back("prepare");
    prepared_policy = policy;
    // A failed prepare yields no lease, so the flow has nothing to clean up or drop, which is why
    // the "prepare fails" case expects calls to be only {"prepare"}.
    if (!prepare_outcome) return fail(prepare_outcome.error());
    SandboxLease lease;
    lease.profile_name = "kavor-0123456789abcdef0123456789abcdef";
    return lease;
  }
  SandboxExpected<std::uint32_t> run_sandboxed_process(const Policy&, SandboxLease&) override {
    calls.push_back("run");
    return run_outcome;
  }
  // A lease already marked cleaned is logged as "cleanup(cleaned)" and succeeds at once; otherwise
  // each failure spends one unit of cleanup_failures, so with 1 the first cleanup fails and the
  // retry from drop succeeds, and with 2 both fail.
  SandboxStatus cleanup_state(SandboxLease& lease) override {
    calls.push_back(lease.cleaned ? "cleanup(cleaned)" : "cleanup");
    if (lease.cleaned) return {};
    if (cleanup_failures > 0) {
      --cleanup_failures;
      return fail(SandboxErrorCode::AclCleanupFailed);
    }
    lease.cleaned = true;
    return {};
  }
  // Takes the lease by value and retries cleanup only while it is still uncleaned, ignoring the
  // status; this retry is the trailing "cleanup" in the expected call lists of the cleanup-failure
  // cases.
  void drop_sandbox_lease(SandboxLease lease) override {
    calls.push_back("drop");
    if (!lease.cleaned) (void)cleanup_state(lease);
  }

  // Left default-constructed, this counts as success; the case table passes {} for the same
  // meaning.
  SandboxStatus prepare_outcome;
  SandboxExpected<std::uint32_t> run_outcome = 0U;
  int cleanup_failures = 0;
  // Set only by prepare_state, so it stays empty whenever the flow stops before the stages.
  std::optional<Policy> prepared_policy;
  std::vector<std::string> calls;
};

// Holds every member, lists the command under code and leaves all flags false, so a run given this
// text reaches the stages.
const std::string kValidPolicy =
    R"({"protocol":"kavor-windows-sandbox-policy-v1","command":"C:\\h.exe","args":[],)"
    R"("cwd":"C:\\w","code":["C:\\h.exe"],"read":[],"write":[],"network":false,)"
    R"("process":false,"diagnostic":false,"env_keys":[]})";

// Builds the exact failure result the flow is expected to write, with keys in the order code, ok,
// protocol, so the comparisons are byte for byte.
std::string failure(std::string_view code) {
  return "{\"code\":\"" + std::string(code) +
         "\",\"ok\":false,\"protocol\":\"kavor-windows-sandbox-result-v1\"}";
}

struct Fixture {
  FakePlatform platform;
  FakeStages stages;
  // The default argument list holds only the program name, so the flow must find its channels
  // through the platform's descriptor block.
  int run(std::vector<std::u16string_view> args = {u"kavor_sandbox"}) {
    return sandbox_main(platform, stages, args);
  }
};

// With or without a block, the probe switch as the first argument gives exit 0 and the fixed
// 64-byte reply, duplicates no handle and calls no stage, whatever arguments follow it.
TEST(SandboxMainFlow, ProbeAnswersWhateverFollowsAndTouchesNoDescriptor) {
  for (const bool with_block : {false, true}) {
    Fixture f;
    if (with_block) f.platform.give_block();
    EXPECT_EQ(f.run({u"kavor_sandbox", u"--probe-child", u"--anything", u"x"}), 0);
    EXPECT_EQ(f.platform.out(), kProbeReply);
    EXPECT_EQ(f.platform.out().size(), 64U);
    EXPECT_EQ(f.platform.err(), "");
    EXPECT_TRUE(f.platform.duplicates.empty());
    EXPECT_TRUE(f.stages.calls.empty());
  }
}

// The switch counts only as an exact match in the first argument after the program name: a later
// position, other case, a trailing space, an argument list without a program name and look-alike
// dashes all start a normal run, which fails here because no block was given.
TEST(SandboxMainFlow, ProbeSwitchElsewhereStartsANormalRun) {
  using Args = std::vector<std::u16string_view>;
  // Look-alikes: fullwidth hyphen-minus (U+FF0D) and the en dash (U+2013) in place of "-".
  for (const Args& args :
       {Args{u"kavor_sandbox", u"x", u"--probe-child"}, Args{u"kavor_sandbox", u"--PROBE-CHILD"},
        Args{u"kavor_sandbox", u"--probe-child "}, Args{u"--probe-child"},
        Args{u"kavor_sandbox", u"\uFF0D\uFF0Dprobe\uFF0Dchild"},
        Args{u"kavor_sandbox", u"\u2013-probe-child"}}) {
    Fixture f;
    EXPECT_EQ(f.run(args), 125);
    EXPECT_EQ(f.platform.out(), "");
    EXPECT_EQ(f.platform.err(), "HandlerSandboxProtocolDescriptorMissing\n");
  }
}

// When the result channel cannot be set up, the failure code goes only to stderr, with a line
// feed, and the flow still returns 125.
TEST(SandboxMainFlow, WithoutAUsableResultChannelNothingIsWritten) {
  {
    Fixture f;
    f.platform.give_block(5);
    // Clears one byte of the five-entry block; with it cleared the flow reports the descriptor as
    // missing and writes no result.
    f.platform.block->at(4 + 4) = 0;  // descriptor 4 not open
    EXPECT_EQ(f.run(), 125);
    EXPECT_EQ(f.platform.err(), "HandlerSandboxProtocolDescriptorMissing\n");
    EXPECT_EQ(f.platform.result->output, "");
  }
  {
    Fixture f;
    f.platform.give_block();
    // Failing only the duplicate of 0x210 leaves the result output empty and the policy position
    // at 0, so the flow stops before it reads any policy.
    f.platform.failing_duplicates.insert(0x210);
    EXPECT_EQ(f.run(), 125);
    EXPECT_EQ(f.platform.err(), "HandlerSandboxProtocolDuplicateFailed\n");
    EXPECT_EQ(f.platform.result->output, "");
    EXPECT_EQ(f.platform.policy->position, 0U);
  }
  {
    Fixture f;  // a handle that names nothing
    // All six entries carry the same handle 0x4444, and its duplicate fails before either channel
    // opens.
    f.platform.block = build_descriptor_block(std::vector<DescriptorEntry>(6, {0x01, 0x4444}));
    EXPECT_EQ(f.run(), 125);
    EXPECT_EQ(f.platform.err(), "HandlerSandboxProtocolDuplicateFailed\n");
  }
}

// Once the result channel works, each failure on the policy side is written as a failure result as
// well as on stderr.
TEST(SandboxMainFlow, PolicyChannelFailuresWriteAFailureResult) {
  {
    Fixture f;
    // Five entries leave the result channel usable but the policy descriptor absent, so the
    // failure result carries DescriptorMissing.
    f.platform.give_block(5);
    EXPECT_EQ(f.run(), 125);
    EXPECT_EQ(f.platform.result->output, failure("HandlerSandboxProtocolDescriptorMissing"));
    EXPECT_EQ(f.platform.err(), "HandlerSandboxProtocolDescriptorMissing\n");
  }
  {
    Fixture f;
    f.platform.give_block();
    f.platform.failing_duplicates.insert(0x214);
    EXPECT_EQ(f.run(), 125);
    EXPECT_EQ(f.platform.result->output, failure("HandlerSandboxProtocolDuplicateFailed"));
  }
  {
    Fixture f;
    f.platform.give_block();
    f.platform.policy->input = kValidPolicy.substr(0, 10);
    // After the ten available bytes the next read fails; the flow reports a read failure instead
    // of parsing the partial text, and calls no stage.
    f.platform.policy->fail_after_data = 6;  // ERROR_INVALID_HANDLE
    EXPECT_EQ(f.run(), 125);
    EXPECT_EQ(f.platform.result->output, failure("HandlerSandboxPolicyReadFailed"));
    EXPECT_EQ(f.platform.err(), "HandlerSandboxPolicyReadFailed\n");
    EXPECT_TRUE(f.stages.calls.empty());
  }
}

TEST(SandboxMainFlow, ReadsThePolicyToItsEnd) {
  // Runs once with the policy channel as a pipe and once not; in both, two interrupted reads are
  // retried and the whole text is parsed.
  for (const bool pipe : {true, false}) {
    Fixture f;
    f.platform.give_block();
    f.platform.policy->input = kValidPolicy;
    f.platform.policy->pipe = pipe;
    f.platform.policy->read_errors = {kErrorInterrupted, kErrorInterrupted};
    EXPECT_EQ(f.run(), 0);
    ASSERT_TRUE(f.stages.prepared_policy);
    EXPECT_EQ(f.stages.prepared_policy->command, "C:\\h.exe");
    EXPECT_EQ(f.platform.result->output,
              "{\"exit_code\":0,\"ok\":true,\"protocol\":\"kavor-windows-sandbox-result-v1\"}");
    EXPECT_EQ(f.platform.err(), "");
    // A handler exit code of 0 is reported through the result alone, with no call to the
    // platform's exit.
    EXPECT_FALSE(f.platform.exited_with);
  }
}

TEST(SandboxMainFlow, ReadsNeverBeyondTheLimit) {
  {
    // A policy of exactly kPolicyMaxBytes bytes is consumed to its last byte.
    Fixture f;  // exactly the limit: read whole and accepted
    f.platform.give_block();
    f.platform.policy->input =
        kValidPolicy + std::string(kPolicyMaxBytes - kValidPolicy.size(), ' ');
    EXPECT_EQ(f.run(), 0);
    EXPECT_EQ(f.platform.policy->position, kPolicyMaxBytes);
  }
  {
    Fixture f;  // far more: the read stops one byte past the limit, the parser rejects it
    f.platform.give_block();
    f.platform.policy->input = kValidPolicy + std::string(3 * kPolicyMaxBytes, ' ');
    EXPECT_EQ(f.run(), 125);
    // The input runs on past this point, yet the position stops here and no single read asks for
    // more, so the excess is never consumed.
    EXPECT_EQ(f.platform.policy->position, kPolicyReadLimit);
    EXPECT_LE(f.platform.policy->largest_request, kPolicyReadLimit);
    EXPECT_EQ(f.platform.result->output, failure("HandlerSandboxPolicyInvalid"));
    EXPECT_TRUE(f.stages.calls.empty());
  }
}

// An invalid policy still ends with each of the flow's two duplicates closed once and no handle
// from the block closed.
TEST(SandboxMainFlow, ClosesItsDuplicatesButNeverTheInheritedHandles) {
  Fixture f;
  f.platform.give_block();
  f.platform.policy->input = "{}";
  EXPECT_EQ(f.run(), 125);
  std::set<Handle> closed(f.platform.closed.begin(), f.platform.closed.end());
  EXPECT_EQ(closed, f.platform.duplicates);
  EXPECT_EQ(f.platform.closed.size(), 2U);
}

TEST(SandboxMainFlow, StagesRunInOrderAndCleanupDecidesTheOutcome) {
  struct Case {
    std::string name;
    SandboxStatus prepare;
    SandboxExpected<std::uint32_t> run;
    int cleanup_failures;
    std::string result;
    int status;
    std::optional<std::uint32_t> exited_with;
    std::vector<std::string> calls;
  };
  const std::string ok = ",\"ok\":true,\"protocol\":\"kavor-windows-sandbox-result-v1\"}";
  // A successful run writes the handler's exit code and returns 0; nonzero codes such as 125 or
  // 3221225477 also reach exited_with, while stage failures give 125 without an exit call; a
  // failed cleanup replaces both a success and a run error.
  const std::vector<Case> cases = {
      {"handler exit 0",
       {},
       0U,
       0,
       "{\"exit_code\":0" + ok,
       0,
       std::nullopt,
       {"prepare", "run", "cleanup", "drop"}},
      {"NTSTATUS-style exit code",
       {},
       3221225477U,
       0,
       "{\"exit_code\":3221225477" + ok,
       0,
       3221225477U,
       {"prepare", "run", "cleanup", "drop"}},
      {"handler exit 125",
       {},
       125U,
       0,
       "{\"exit_code\":125" + ok,
       0,
       125U,
       {"prepare", "run", "cleanup", "drop"}},
      {"prepare fails",
       fail(SandboxErrorCode::StateInvalid),
       0U,
       0,
       failure("HandlerSandboxStateInvalid"),
       125,
       std::nullopt,
       {"prepare"}},
      {"run fails, cleanup still runs",
       {},
       fail(SandboxErrorCode::ProcessCreateFailed),
       0,
       failure("HandlerSandboxProcessCreateFailed"),
       125,
       std::nullopt,
       {"prepare", "run", "cleanup", "drop"}},
      {"cleanup failure replaces success, drop retries",
       {},
       0U,
       1,
       failure("HandlerSandboxAclCleanupFailed"),
       125,
       std::nullopt,
       {"prepare", "run", "cleanup", "drop", "cleanup"}},
      {"cleanup failure replaces a run failure",
       {},
       fail(SandboxErrorCode::TokenMismatch),
       2,
       failure("HandlerSandboxAclCleanupFailed"),
       125,
       std::nullopt,
       {"prepare", "run", "cleanup", "drop", "cleanup"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.platform.give_block();
    f.platform.policy->input = kValidPolicy;
    f.stages.prepare_outcome = c.prepare;
    f.stages.run_outcome = c.run;
    f.stages.cleanup_failures = c.cleanup_failures;
    EXPECT_EQ(f.run(), c.status) << c.name;
    EXPECT_EQ(f.platform.result->output, c.result) << c.name;
    EXPECT_EQ(f.platform.exited_with, c.exited_with) << c.name;
    EXPECT_EQ(f.stages.calls, c.calls) << c.name;
    if (c.status == 125) {
      // Every 125 case uses failure(), whose text starts with {"code":" (nine characters), so this
      // cuts out the code up to its closing quote, e.g. HandlerSandboxStateInvalid, to check
      // stderr.
      const auto code = c.result.substr(9, c.result.find('"', 9) - 9);
      EXPECT_EQ(f.platform.err(), code + "\n") << c.name;
    } else {
      EXPECT_EQ(f.platform.err(), "") << c.name;
    }
  }
}

TEST(SandboxMainFlow, ResultWriteRepeatsPartialWritesAndReportsFailures) {
  {
    Fixture f;
    f.platform.give_block();
    f.platform.policy->input = "[]";
    // Forty one-byte writes then an interrupted one; the output still ends up as the whole failure
    // result, so partial writes and interruption are both carried on.
    for (int i = 0; i < 40; ++i) f.platform.result->write_script.push_back(1U);
    f.platform.result->write_script.push_back(std::unexpected(kErrorInterrupted));
    EXPECT_EQ(f.run(), 125);
    EXPECT_EQ(f.platform.result->output, failure("HandlerSandboxPolicyInvalid"));
    EXPECT_EQ(f.platform.err(), "HandlerSandboxPolicyInvalid\n");
  }
  // After five bytes, either a no-data error or a write of zero bytes ends the result write:
  // stderr gets ResultWriteFailed and the flow returns 125 with no exit call, though the stages
  // succeeded.
  for (const WinResult<std::uint32_t>& step :
       {WinResult<std::uint32_t>(std::unexpected(kErrorNoData)), WinResult<std::uint32_t>(0U)}) {
    Fixture f;
    f.platform.give_block();
    f.platform.policy->input = kValidPolicy;
    f.platform.result->write_script = {5U, step};
    EXPECT_EQ(f.run(), 125);
    EXPECT_EQ(f.platform.err(), "HandlerSandboxResultWriteFailed\n");
    EXPECT_FALSE(f.platform.exited_with);
    EXPECT_EQ(f.platform.closed.size(), 2U);  // the result handle is closed all the same
  }
}

}  // namespace
}  // namespace kavor::sandbox
