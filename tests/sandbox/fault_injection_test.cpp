// Tests of the fault-injecting platform: forced failures, crashes, traces and rule parsing.

#include "platform/fault_injection.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fake_platform.hpp"

namespace kavor::sandbox {
namespace {

// Directories and closes succeed; everything else is not implemented.
class CountingFake final : public UnimplementedPlatform {
 public:
  WinStatus create_directory(std::u16string_view, std::span<const std::uint8_t>) override {
    ++created;
    return {};
  }
  WinStatus close_handle(Handle) override { return {}; }
  int created = 0;
};

// Rewinds before reading because the platform writes through a duplicate of this file's
// descriptor, and duplicates share one file offset; that offset sits at the end after the writes.
std::string read_file_text(FILE* file) {
  std::rewind(file);
  std::string text;
  char buffer[256];
  while (const auto n = std::fread(buffer, 1, sizeof(buffer), file)) text.append(buffer, n);
  return text;
}

TEST(SandboxFaultInjection, FailsCountsCrashesAndTraces) {
  CountingFake fake;
  FILE* trace = std::tmpfile();
  ASSERT_NE(trace, nullptr);
  FaultPlan plan;
  // The second CreateDirectoryW fails with its default error, and the first CloseHandle fails with
  // 0x1F (31). The crash fires after the second successful CreateDirectoryW.
  plan.failures = *parse_fail_rules("CreateDirectoryW#2,CloseHandle#1=0x1F");
  plan.crash = *parse_crash_rule("CreateDirectoryW#2");
  int crashes = 0;
  // The crash callback only counts, so the test can watch when the crash fires.
  FaultInjectingPlatform platform(
      fake, plan, [&] { ++crashes; }, dup(fileno(trace)));

  EXPECT_TRUE(platform.create_directory(u"C:\\a", {}));
  // A forced failure never reaches the fake, which is why fake.created ends at 2 after three
  // calls.
  EXPECT_EQ(platform.create_directory(u"C:\\b", {}), std::unexpected(5U))
      << "default: access denied";
  EXPECT_EQ(crashes, 0) << "a failed call is not a successful one";
  EXPECT_EQ(platform.close_handle(8), std::unexpected(31U));
  // This third attempt is the second success, so the crash fires right after it.
  EXPECT_TRUE(platform.create_directory(u"C:\\c", {}));
  EXPECT_EQ(crashes, 1) << "right after the second successful call";
  // A call the fake does not implement passes through as 120. It is still counted and traced.
  EXPECT_EQ(platform.bcrypt_gen_random({}, 2), std::unexpected(kErrorCallNotImplemented));

  EXPECT_EQ(fake.created, 2);
  EXPECT_EQ(platform.calls(Operation::CreateDirectoryW), 3U);
  EXPECT_EQ(platform.calls(Operation::CloseHandle), 1U);
  // 3 CreateDirectoryW + 1 CloseHandle + 1 BCryptGenRandom = 5, with forced failures counted as
  // calls.
  EXPECT_EQ(platform.total_calls(), 5U);
  // Exempt operations are neither counted nor traced.
  (void)platform.get_startup_info();
  (void)platform.get_current_process();
  EXPECT_EQ(platform.total_calls(), 5U);

  // Each trace line holds the global sequence number, the operation, its ordinal for that
  // operation, then "ok" or "err" with the decimal code.
  EXPECT_EQ(read_file_text(trace),
            "1 CreateDirectoryW 1 ok\n"
            "2 CreateDirectoryW 2 err 5\n"
            "3 CloseHandle 1 err 31\n"
            "4 CreateDirectoryW 3 ok\n"
            "5 BCryptGenRandom 1 err 120\n");
  std::fclose(trace);
}

TEST(SandboxFaultInjection, CrashAfterTheNthCallOfAnyKind) {
  CountingFake fake;
  FaultPlan plan;
  // "@3" names no operation, so the crash follows the third call of any kind.
  plan.crash = *parse_crash_rule("@3");
  int crashed_after = 0;
  // The callback reads this pointer only when it runs, after it has been set to the constructed
  // platform.
  FaultInjectingPlatform* self = nullptr;
  FaultInjectingPlatform platform(fake, plan,
                                  [&] { crashed_after = static_cast<int>(self->total_calls()); });
  self = &platform;
  for (int i = 0; i < 5; ++i) (void)platform.close_handle(8);
  EXPECT_EQ(crashed_after, 3);
}

TEST(SandboxFaultInjection, DefaultErrorsAndBadSpecifications) {
  const auto rules = parse_fail_rules(
      "BCryptGenRandom#1,CreateAppContainerProfile#1,DeleteAppContainerProfile#2=0x80070002,"
      "GetFileAttributesW#3=2");
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 4U);
  // Each rule without "=" takes a default error that differs by operation.
  EXPECT_EQ((*rules)[0].error, 0xC0000022U);
  EXPECT_EQ((*rules)[1].error, 0x80070005U);
  EXPECT_EQ((*rules)[2].error, 0x80070002U);
  EXPECT_EQ((*rules)[2].ordinal, 2U);
  EXPECT_EQ((*rules)[3].error, 2U);
  EXPECT_TRUE(parse_fail_rules("")->empty());
  for (const char* bad : {"CreateFile#1", "CreateFileW", "CreateFileW#0", "CreateFileW#x",
                          "CreateFileW#1=", "CreateFileW#1=0x100000000", "CreateFileW#1,"}) {
    EXPECT_FALSE(parse_fail_rules(bad)) << bad;
  }
  // A crash rule needs a positive count after "@" or a known operation with "#n".
  for (const char* bad : {"@0", "@", "@-1", "SetSecurityInfo", "Nope#1"}) {
    EXPECT_FALSE(parse_crash_rule(bad)) << bad;
  }
  EXPECT_EQ(parse_crash_rule("SetSecurityInfo#4")->ordinal, 4U);
  EXPECT_EQ(operation_name(Operation::GetFinalPathNameByHandleW), "GetFinalPathNameByHandleW");
}

}  // namespace
}  // namespace kavor::sandbox
