// Tests of the sandbox's JSON strings and compact objects.

#include "core/json_text.hpp"

#include <gtest/gtest.h>

namespace kavor::sandbox {
namespace {

TEST(SandboxJsonText, ReadsStringsWithEveryEscape) {
  JsonCursor cursor(R"( "a\"b\\c\/d\b\f\n\r\t\u00e9\ud83d\ude00\u0000" )");
  const auto value = cursor.read_string();
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, std::string("a\"b\\c/d\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80\0", 19));
  EXPECT_TRUE(cursor.at_end());
}

TEST(SandboxJsonText, RejectsMalformedStrings) {
  for (const std::string_view text : {
           R"("abc)",               // unterminated
           "\"a\tb\"",              // raw control character
           R"("\x")",               // unknown escape
           R"("\u12")",             // short escape
           R"("\ud83d")",           // lone high surrogate
           R"("\ude00")",           // lone low surrogate
           R"("\ud83d\u0041")",     // high surrogate without low
           "\"\xC3\"",              // truncated sequence
           "\"\xC0\xAF\"",          // overlong
           "\"\xED\xA0\x80\"",      // encoded surrogate
           "\"\xF4\x90\x80\x80\"",  // above U+10FFFF
           "\"\xFF\"",              // never valid
           "'a'",                   // wrong quotes
       }) {
    JsonCursor cursor(text);
    EXPECT_FALSE(cursor.read_string()) << text;
  }
}

TEST(SandboxJsonText, CompactObjectSortsMembersByteWise) {
  CompactObject object;
  object.set_string("protocol", "p");
  object.set_bool("ok", false);
  object.set_string("code", "c\"\\\n\x01");
  object.set_unsigned("Z", 4294967295U);
  object.set_string("\xC3\xA9", "x");  // a non-ASCII name sorts after every ASCII one
  EXPECT_EQ(object.text(),
            "{\"Z\":4294967295,\"code\":\"c\\\"\\\\\\n\\u0001\",\"ok\":false,\"protocol\":\"p\","
            "\"\xC3\xA9\":\"x\"}");
}

}  // namespace
}  // namespace kavor::sandbox
