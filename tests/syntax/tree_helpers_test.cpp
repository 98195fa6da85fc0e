#include <string>

#include <gtest/gtest.h>

#include "syntax/context.hpp"

namespace kavor::syntax {
namespace {

TEST(TreeHelpers, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim_white_space(" \t\n\v\f\r x y \u0085\u00a0"), "x y");
    EXPECT_EQ(trim_white_space("\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000z\u3000"), "z");
    // Zero-width space and BOM are not White_Space.
    EXPECT_EQ(trim_white_space("\u200bz\ufeff"), "\u200bz\ufeff");
    EXPECT_EQ(trim_white_space_start("  a "), "a ");
    EXPECT_EQ(trim_white_space_end("  a "), "  a");
    EXPECT_EQ(trim_white_space("   "), "");
    // Invalid UTF-8 stops the trim instead of being read past.
    EXPECT_EQ(trim_white_space(std::string_view("\xff a \xe3", 5)), std::string_view("\xff a \xe3", 5));
}

TEST(TreeHelpers, Utf8Validation) {
    EXPECT_TRUE(is_valid_utf8("plain \u00e9 \U0001F600"));
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
    EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_FALSE(is_valid_utf8("\xe2\x82"));          // truncated
}

}  // namespace
}  // namespace kavor::syntax
