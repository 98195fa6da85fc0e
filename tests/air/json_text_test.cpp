// JSON text: string escapes, float and integer forms, layout, members at the buffer's end.

#include "air/json_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace kavor::air {
namespace {

// Writes a JSON value as text. A write failure is reported as a test failure, and the helper then
// returns an empty string.
std::string text_of(const nlohmann::json& value) {
  auto text = write_json_text(value);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// append_json_float appends to out and reports whether the value could be written. Here it is
// expected to succeed.
std::string float_text(double value) {
  std::string out;
  EXPECT_TRUE(append_json_float(out, value));
  return out;
}

// Only the quote, the backslash and control bytes below 0x20 are escaped. DEL (0x7f), the slash
// and UTF-8 multibyte sequences are copied as raw bytes.
TEST(AirJsonText, StringEscapes) {
  const struct {
    std::string_view text;
    std::string_view written;
  } cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"\t", R"("\t")"},
      {"\n", R"("\n")"},
      {"\b\f\r", R"("\b\f\r")"},
      {"\x01", R"("\u0001")"},
      {"\x1f", R"("\u001f")"},
      {std::string_view("\0", 1), R"("\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"a/b", R"("a/b")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\"\\\t\n\x01\xc3\xa9", R"("\"\\\t\n\u0001)"
                               "\xc3\xa9\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    std::string out;
    // Appends to an empty string, so out holds exactly the escaped, quoted text.
    append_json_string(out, c.text);
    EXPECT_EQ(out, c.written);
  }
}

// Every byte value at every place of texts shorter and longer than a word of eight bytes, in a
// buffer and in a string: the word-wise scan escapes exactly what the byte-by-byte rule escapes.
TEST(AirJsonText, EveryByteAtEveryPlaceOfAText) {
  const auto expected = [](std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (byte < 0x20) {
        constexpr std::string_view letters = "btnvfr";
        if (byte >= 8 && byte <= 13 && byte != 11) {
          out += '\\';
          out += letters[byte - 8];
        } else {
          constexpr char hex[] = "0123456789abcdef";
          out += "\\u00";
          out += hex[byte >> 4];
          out += hex[byte & 0xf];
        }
      } else {
        out += c;
      }
    }
    return out + '"';
  };
  // Lengths 1 to 19 cover texts shorter than one eight-byte word, exactly one or two words, and
  // tails of one to seven bytes after whole words.
  for (std::size_t length = 1; length <= 19; ++length) {
    for (std::size_t place = 0; place < length; ++place) {
      for (int byte = 0; byte < 256; ++byte) {
        // A single odd byte in a run of 'x', so a wrong escape shows up at a known place.
        std::string text(length, 'x');
        text[place] = static_cast<char>(byte);
        std::string out;
        append_json_string(out, text);
        ASSERT_EQ(out, expected(text)) << "byte " << byte << " at " << place << " of " << length;
        std::string buffered;
        // The second path sends the same text through a TextBuffer that drains into a string. It
        // must match the plain-string output byte for byte.
        StringDrain drain(buffered);
        TextBuffer buffer(drain);
        append_json_string(buffer, text);
        // The buffer may still hold the text, so it is flushed before buffered is read.
        buffer.flush();
        ASSERT_EQ(buffered, out) << "byte " << byte << " at " << place << " of " << length;
      }
    }
  }
}

// Whole-number floats keep ".0" so they read back as floats, and digits are the shortest that
// round-trip. Plain decimals cover magnitudes from 0.00001 up to just below 1e16; outside that,
// exponent form is used, so 0.000001 becomes "1e-6" and 1e16 becomes "1e+16". Negative zero is
// written as "0.0".
TEST(AirJsonText, FloatForms) {
  const struct {
    double value;
    std::string_view written;
  } cases[] = {
      {0.0, "0.0"},
      {1.0, "1.0"},
      {250.0, "250.0"},
      {12.25, "12.25"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {0.00001, "0.00001"},
      {0.000123, "0.000123"},
      {0.000001, "1e-6"},
      {1e15, "1000000000000000.0"},
      {1000000000000000.5, "1000000000000000.5"},
      {1e16, "1e+16"},
      {1.5e-7, "1.5e-7"},
      {2.5e300, "2.5e+300"},
      {1.2345678901234568e17, "1.2345678901234568e+17"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-1.0, "-1.0"},
      {-12.25, "-12.25"},
      {-0.00001, "-0.00001"},
      {-1e16, "-1e+16"},
      {-2.5e-300, "-2.5e-300"},
      {-0.0, "0.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float_text(c.value), c.written) << c.written;
    // The same form must come out when the float sits inside a JSON value.
    EXPECT_EQ(text_of(nlohmann::json(c.value)), c.written);
  }
  std::string out;
  // Non-finite numbers cannot be written as JSON, so append reports false.
  EXPECT_FALSE(append_json_float(out, std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(append_json_float(out, std::numeric_limits<double>::quiet_NaN()));
  // A single NaN anywhere in a value makes the whole write fail.
  EXPECT_FALSE(
      write_json_text(nlohmann::json::array({1.0, std::numeric_limits<double>::quiet_NaN()})));
}

TEST(AirJsonText, Integers) {
  // Both ends of both integer kinds, including the most negative signed value, whose size is one
  // more than the largest positive one.
  EXPECT_EQ(text_of(nlohmann::json(std::numeric_limits<std::uint64_t>::max())),
            "18446744073709551615");
  EXPECT_EQ(text_of(nlohmann::json(std::uint64_t{0})), "0");
  EXPECT_EQ(text_of(nlohmann::json(std::int64_t{-42})), "-42");
  EXPECT_EQ(text_of(nlohmann::json(std::numeric_limits<std::int64_t>::min())),
            "-9223372036854775808");
}

// Members are indented two spaces per level, one per line, and keys come out sorted even though
// they were inserted as b, a, c. An empty object and an empty array stay on one line as {} and [].
TEST(AirJsonText, LayoutOfNestedValues) {
  nlohmann::json value = nlohmann::json::object();
  value["b"] =
      nlohmann::json::array({1, nlohmann::json::object(), nlohmann::json::array(), nullptr});
  value["a"] = nlohmann::json::object({{"y", true}, {"x", "t"}});
  value["c"] = false;
  EXPECT_EQ(text_of(value), R"({
  "a": {
    "x": "t",
    "y": true
  },
  "b": [
    1,
    {},
    [],
    null
  ],
  "c": false
})");
  EXPECT_EQ(text_of(nlohmann::json::object()), "{}");
  // Keys compare as unsigned bytes: "z" (0x7a) before "\xc3\xa9" (0xc3), and a prefix first.
  const auto keys = nlohmann::json::parse("{\"\xc3\xa9\": 1, \"z\": 2, \"zz\": 3, \"q\\\"\": 4}");
  // "q\"" comes first because 'q' is below 'z', "z" comes before its extension "zz", and the
  // two-byte é comes last. The quote inside the first key is written escaped.
  EXPECT_EQ(text_of(keys), "{\n  \"q\\\"\": 4,\n  \"z\": 2,\n  \"zz\": 3,\n  \"\xc3\xa9\": 1\n}");
  EXPECT_EQ(text_of(nlohmann::json::array()), "[]");
  EXPECT_EQ(text_of(nlohmann::json::array({nlohmann::json::array({2.5})})),
            "[\n  [\n    2.5\n  ]\n]");
}

// Members written where the buffer is full, nearly full or not: the same text whether a member
// goes out at once or piece by piece, and a name with escapes written escaped.
TEST(AirJsonText, MembersAtTheEndOfTheBuffer) {
  // The filler runs from 40 bytes short of capacity to one byte past it. This puts each piece of
  // the object at every offset near the buffer's end, including a buffer exactly full and one
  // already over.
  for (std::size_t filler = TextBuffer::capacity - 40; filler <= TextBuffer::capacity + 1;
       ++filler) {
    std::string out;
    StringDrain drain(out);
    TextBuffer buffer(drain);
    // Filler written first, so the writer's output begins near the buffer's end.
    buffer.append(filler, 'x');
    JsonTextWriter writer(buffer);
    writer.begin_object();
    writer.key("name");
    writer.string_value("a");
    // The key holding quotes must come out escaped even where it lands at the buffer's end.
    writer.key("say \"hi\"");
    writer.begin_object();
    writer.key("inner");
    writer.null_value();
    writer.end_object();
    writer.end_object();
    // Flushed before out is read, so out holds every byte.
    buffer.flush();
    EXPECT_EQ(out,
              std::string(filler, 'x') +
                  "{\n  \"name\": \"a\",\n  \"say \\\"hi\\\"\": {\n    \"inner\": null\n  }\n}")
        << filler;
  }
}

}  // namespace
}  // namespace kavor::air
