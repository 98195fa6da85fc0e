// Decoding JSON string texts, and the finding on a text literal with a bad escape or raw tab.

#include "syntax/text_literal.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "syntax_fixture.hpp"

namespace kavor::syntax {
namespace {

struct DecodeCase {
  std::string input;
  std::optional<std::string> expected;
};

TEST(DecodeJsonString, EscapesSurrogatesAndControlCharacters) {
  const std::vector<DecodeCase> cases = {
      {R"("plain")", "plain"},
      {R"("")", ""},
      {R"("\" \\ \/ \b \f \n \r \t")", "\" \\ / \b \f \n \r \t"},
      {R"("\u00e9")", "\xC3\xA9"},
      {R"("\u00E9")", "\xC3\xA9"},
      {"\"\xC3\xA9 raw\"", "\xC3\xA9 raw"},
      {R"("\u20AC")", "\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD83D\uDE00x")", "\xF0\x9F\x98\x80x"},
      {R"("\u0000")", std::string(1, '\0')},
      {" \t\"padded\"\r\n", "padded"},
      // The encoder's boundaries: the last and first code point of each length.
      {R"("\u007f")", "\x7F"},
      {R"("\u0080")", "\xC2\x80"},
      {R"("\u07ff")", "\xDF\xBF"},
      {R"("\u0800")", "\xE0\xA0\x80"},
      {R"("\uffff")", "\xEF\xBF\xBF"},
      {R"("\ud800\udc00")", "\xF0\x90\x80\x80"},
      {R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF"},
      // failures
      {R"("\q")", std::nullopt},
      {R"("\ud83d")", std::nullopt},        // lone high surrogate
      {R"("\ud83dx")", std::nullopt},       // high surrogate not followed by an escape
      {R"("\ud83d\u0041")", std::nullopt},  // high surrogate followed by a non-low unit
      {R"("\ude00\ud83d")", std::nullopt},  // reversed pair
      {R"("\ude00")", std::nullopt},        // lone low surrogate
      {R"("\u12")", std::nullopt},
      {R"("\u12G4")", std::nullopt},
      {"\"tab\there\"", std::nullopt},  // raw control character
      {"\"a\nb\"", std::nullopt},
      {R"("unterminated)", std::nullopt},
      {R"("trailing\")", std::nullopt},
      {R"("a" x)", std::nullopt},
      {R"(x "a")", std::nullopt},
      {R"("a""b")", std::nullopt},
      {"", std::nullopt},
      {"\"\xC3\"", std::nullopt},  // invalid UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_json_string(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(DecodeTextLiteral, PushesTheTextMessageOnTheStringNode) {
  auto source = testing::expression_source(R"("bad \q escape")");
  ASSERT_FALSE(source->has_error());
  EXPECT_FALSE(testing::convert_value(*source).has_value());
  ASSERT_EQ(source->diagnostics().size(), 1u);
  const auto& d = source->diagnostics()[0];
  EXPECT_EQ(d.kind, ParseDiagnosticKind::InvalidTextEscape);
  EXPECT_EQ(d.message,
            "Text requires valid JSON escapes and no raw control characters; use \\n for a newline "
            "and \\\\ for a "
            "literal backslash");
  ASSERT_TRUE(d.source_ref.has_value());
  EXPECT_EQ(d.source_ref->start_byte, testing::kExpressionStart);
  EXPECT_EQ(d.source_ref->end_byte, testing::kExpressionStart + 15);
}

TEST(DecodeTextLiteral, RawTabInsideTextFails) {
  auto source = testing::expression_source("\"a\tb\"");
  ASSERT_FALSE(source->has_error());
  EXPECT_FALSE(testing::convert_value(*source).has_value());
  ASSERT_EQ(source->diagnostics().size(), 1u);
  EXPECT_EQ(source->diagnostics()[0].kind, ParseDiagnosticKind::InvalidTextEscape);
}

}  // namespace
}  // namespace kavor::syntax
