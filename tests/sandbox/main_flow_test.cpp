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

namespace kavor::sandbox {
namespace {

// One object behind handles: what it yields when read and what was written to it.
struct Channel {
  std::string input;
  std::size_t position = 0;
  bool pipe = true;                       // the end of the data is a broken pipe
  std::deque<std::uint32_t> read_errors;  // returned before any data
  std::optional<std::uint32_t> fail_after_data;
  std::size_t largest_request = 0;
  std::string output;
  std::deque<WinResult<std::uint32_t>> write_script;  // overrides the next writes; a value
                                                      // caps the bytes taken
};

class FakePlatform final : public Platform {
 public:
  static constexpr Handle kStdout = 0x1000;
  static constexpr Handle kStderr = 0x1004;
  static constexpr Handle kSelf = kInvalidHandleValue;

  FakePlatform() {
    add(kStdout);
    add(kStderr);
  }

  std::shared_ptr<Channel> add(Handle handle) {
    auto channel = std::make_shared<Channel>();
    open_[handle] = channel;
    return channel;
  }

  // Descriptors 0 to count-1 open; 4 and 5 get channels.
  void give_block(std::uint32_t count = 6) {
    std::vector<DescriptorEntry> entries;
    for (std::uint32_t i = 0; i < count; ++i) entries.push_back({0x09, 0x200 + 4 * Handle{i}});
    block = build_descriptor_block(entries);
    result = add(0x210);
    policy = add(0x214);
  }

  StartupReserved get_startup_info() override {
    if (!block) return {};
    return {static_cast<std::uint16_t>(block->size()), block->data()};
  }
  Handle get_current_process() override { return kSelf; }
  WinResult<Handle> duplicate_handle(Handle source_process, Handle source, Handle target_process,
                                     std::uint32_t access, bool inherit,
                                     std::uint32_t options) override {
    EXPECT_EQ(source_process, kSelf);
    EXPECT_EQ(target_process, kSelf);
    EXPECT_EQ(access, 0U);
    EXPECT_FALSE(inherit);
    EXPECT_EQ(options, kDuplicateSameAccess);
    if (failing_duplicates.contains(source)) return std::unexpected(5U);
    const auto found = open_.find(source);
    if (found == open_.end()) return std::unexpected(kErrorInvalidHandle);
    const Handle duplicate = next_handle_ += 4;
    open_[duplicate] = found->second;
    duplicates.insert(duplicate);
    return duplicate;
  }
  WinResult<std::uint32_t> read_file(Handle file, std::span<std::uint8_t> buffer) override {
    auto& channel = *open_.at(file);
    channel.largest_request = std::max(channel.largest_request, buffer.size());
    if (!channel.read_errors.empty()) {
      const auto error = channel.read_errors.front();
      channel.read_errors.pop_front();
      return std::unexpected(error);
    }
    const std::size_t n = std::min(buffer.size(), channel.input.size() - channel.position);
    if (n == 0) {
      if (channel.fail_after_data) return std::unexpected(*channel.fail_after_data);
      if (channel.pipe) return std::unexpected(kErrorBrokenPipe);
      return 0U;
    }
    std::copy_n(channel.input.data() + channel.position, n, buffer.data());
    channel.position += n;
    return static_cast<std::uint32_t>(n);
  }
  WinResult<std::uint32_t> write_file(Handle file, std::span<const std::uint8_t> bytes) override {
    auto& channel = *open_.at(file);
    std::size_t take = bytes.size();
    if (!channel.write_script.empty()) {
      const auto step = channel.write_script.front();
      channel.write_script.pop_front();
      if (!step) return step;
      take = std::min<std::size_t>(take, *step);
    }
    channel.output.append(reinterpret_cast<const char*>(bytes.data()), take);
    return static_cast<std::uint32_t>(take);
  }
  bool close_handle(Handle handle) override {
    closed.push_back(handle);
    return open_.erase(handle) == 1;
  }
  Handle get_std_handle(std::uint32_t which) override {
    return which == kStdOutputHandle ? kStdout : which == kStdErrorHandle ? kStderr : 0;
  }
  void exit_process(std::uint32_t exit_code) override { exited_with = exit_code; }
  WinResult<DerivedSidArrays> derive_capability_sids_from_name(std::u16string_view) override {
    return std::unexpected(kErrorCallNotImplemented);
  }
  void local_free(void*) override {}

  std::string out() const { return open_.at(kStdout)->output; }
  std::string err() const { return open_.at(kStderr)->output; }

  std::optional<std::vector<std::uint8_t>> block;
  std::shared_ptr<Channel> result;
  std::shared_ptr<Channel> policy;
  std::set<Handle> failing_duplicates;
  std::set<Handle> duplicates;
  std::vector<Handle> closed;
  std::optional<std::uint32_t> exited_with;

 private:
  std::map<Handle, std::shared_ptr<Channel>> open_;
  Handle next_handle_ = 0x8000;
};

class FakeStages final : public RunStages {
 public:
  SandboxExpected<SandboxLease> prepare_state(const Policy& policy) override {
    calls.push_back("prepare");
    prepared_policy = policy;
    if (!prepare_outcome) return fail(prepare_outcome.error());
    SandboxLease lease;
    lease.profile_name = "kavor-0123456789abcdef0123456789abcdef";
    return lease;
  }
  SandboxExpected<std::uint32_t> run_sandboxed_process(const Policy&,
                                                       const SandboxLease&) override {
    calls.push_back("run");
    return run_outcome;
  }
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
  void drop_sandbox_lease(SandboxLease lease) override {
    calls.push_back("drop");
    if (!lease.cleaned) (void)cleanup_state(lease);
  }

  SandboxStatus prepare_outcome;
  SandboxExpected<std::uint32_t> run_outcome = 0U;
  int cleanup_failures = 0;
  std::optional<Policy> prepared_policy;
  std::vector<std::string> calls;
};

const std::string kValidPolicy =
    R"({"protocol":"kavor-windows-sandbox-policy-v1","command":"C:\\h.exe","args":[],)"
    R"("cwd":"C:\\w","code":["C:\\h.exe"],"read":[],"write":[],"network":false,)"
    R"("process":false,"diagnostic":false,"env_keys":[]})";

std::string failure(std::string_view code) {
  return "{\"code\":\"" + std::string(code) +
         "\",\"ok\":false,\"protocol\":\"kavor-windows-sandbox-result-v1\"}";
}

struct Fixture {
  FakePlatform platform;
  FakeStages stages;
  int run(std::vector<std::string_view> args = {"kavor_sandbox"}) {
    return sandbox_main(platform, stages, args);
  }
};

TEST(SandboxMainFlow, ProbeAnswersWhateverFollowsAndTouchesNoDescriptor) {
  for (const bool with_block : {false, true}) {
    Fixture f;
    if (with_block) f.platform.give_block();
    EXPECT_EQ(f.run({"kavor_sandbox", "--probe-child", "--anything", "x"}), 0);
    EXPECT_EQ(f.platform.out(), kProbeReply);
    EXPECT_EQ(f.platform.out().size(), 64U);
    EXPECT_EQ(f.platform.err(), "");
    EXPECT_TRUE(f.platform.duplicates.empty());
    EXPECT_TRUE(f.stages.calls.empty());
  }
}

TEST(SandboxMainFlow, ProbeSwitchElsewhereStartsANormalRun) {
  for (const std::vector<std::string_view>& args :
       {std::vector<std::string_view>{"kavor_sandbox", "x", "--probe-child"},
        std::vector<std::string_view>{"kavor_sandbox", "--PROBE-CHILD"},
        std::vector<std::string_view>{"kavor_sandbox", "--probe-child "},
        std::vector<std::string_view>{"--probe-child"}}) {
    Fixture f;
    EXPECT_EQ(f.run(args), 125);
    EXPECT_EQ(f.platform.out(), "");
    EXPECT_EQ(f.platform.err(), "HandlerSandboxProtocolDescriptorMissing\n");
  }
}

TEST(SandboxMainFlow, WithoutAUsableResultChannelNothingIsWritten) {
  {
    Fixture f;
    f.platform.give_block(5);
    f.platform.block->at(4 + 4) = 0;  // descriptor 4 not open
    EXPECT_EQ(f.run(), 125);
    EXPECT_EQ(f.platform.err(), "HandlerSandboxProtocolDescriptorMissing\n");
    EXPECT_EQ(f.platform.result->output, "");
  }
  {
    Fixture f;
    f.platform.give_block();
    f.platform.failing_duplicates.insert(0x210);
    EXPECT_EQ(f.run(), 125);
    EXPECT_EQ(f.platform.err(), "HandlerSandboxProtocolDuplicateFailed\n");
    EXPECT_EQ(f.platform.result->output, "");
    EXPECT_EQ(f.platform.policy->position, 0U);
  }
  {
    Fixture f;  // a handle that names nothing
    f.platform.block = build_descriptor_block(std::vector<DescriptorEntry>(6, {0x01, 0x4444}));
    EXPECT_EQ(f.run(), 125);
    EXPECT_EQ(f.platform.err(), "HandlerSandboxProtocolDuplicateFailed\n");
  }
}

TEST(SandboxMainFlow, PolicyChannelFailuresWriteAFailureResult) {
  {
    Fixture f;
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
    f.platform.policy->fail_after_data = 6;  // ERROR_INVALID_HANDLE
    EXPECT_EQ(f.run(), 125);
    EXPECT_EQ(f.platform.result->output, failure("HandlerSandboxPolicyReadFailed"));
    EXPECT_EQ(f.platform.err(), "HandlerSandboxPolicyReadFailed\n");
    EXPECT_TRUE(f.stages.calls.empty());
  }
}

TEST(SandboxMainFlow, ReadsThePolicyToItsEnd) {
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
    EXPECT_FALSE(f.platform.exited_with);
  }
}

TEST(SandboxMainFlow, ReadsNeverBeyondTheLimit) {
  {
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
    EXPECT_EQ(f.platform.policy->position, kPolicyReadLimit);
    EXPECT_LE(f.platform.policy->largest_request, kPolicyReadLimit);
    EXPECT_EQ(f.platform.result->output, failure("HandlerSandboxPolicyInvalid"));
    EXPECT_TRUE(f.stages.calls.empty());
  }
}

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
    for (int i = 0; i < 40; ++i) f.platform.result->write_script.push_back(1U);
    f.platform.result->write_script.push_back(std::unexpected(kErrorInterrupted));
    EXPECT_EQ(f.run(), 125);
    EXPECT_EQ(f.platform.result->output, failure("HandlerSandboxPolicyInvalid"));
    EXPECT_EQ(f.platform.err(), "HandlerSandboxPolicyInvalid\n");
  }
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
