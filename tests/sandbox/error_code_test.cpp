// Tests of the sandbox error code names.

#include "core/error_code.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

namespace kavor::sandbox {
namespace {

// Each code from 0 to count-1 must name itself with letters only, start with the 14-character
// prefix HandlerSandbox and continue with a capital letter; the size of the set then shows that no
// two names repeat.
TEST(SandboxErrorCode, FortyEightDistinctCamelCaseCodes) {
  EXPECT_EQ(kSandboxErrorCodeCount, 48U);
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < kSandboxErrorCodeCount; ++i) {
    const auto name = error_code_name(static_cast<SandboxErrorCode>(i));
    EXPECT_TRUE(name.starts_with("HandlerSandbox")) << name;
    // Fatal so that name[14] on the next line is never read past the end.
    ASSERT_GT(name.size(), 14U);
    EXPECT_TRUE(name[14] >= 'A' && name[14] <= 'Z') << name;
    for (const char c : name) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(c))) << name;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), kSandboxErrorCodeCount);
  EXPECT_EQ(error_code_name(SandboxErrorCode::ProtocolDescriptorMissing),
            "HandlerSandboxProtocolDescriptorMissing");
  EXPECT_EQ(error_code_name(SandboxErrorCode::TokenMismatch), "HandlerSandboxTokenMismatch");
}

}  // namespace
}  // namespace kavor::sandbox
