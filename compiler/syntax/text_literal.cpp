// Decoding a JSON string text, \u escapes and surrogate pairs included.

#include "syntax/text_literal.hpp"

#include <cstddef>
#include <cstdint>

#include "syntax/utf8.hpp"

namespace kavor::syntax {
namespace {

bool is_json_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the four hex digits after "\u" at text[pos]; gives the code unit.
std::optional<std::uint32_t> read_code_unit(std::string_view text, std::size_t pos) {
  if (pos + 4 > text.size()) return std::nullopt;
  std::uint32_t unit = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int digit = hex_value(text[pos + i]);
    if (digit < 0) return std::nullopt;
    // Each digit shifts in four bits: `00e9` gives 0xE9.
    unit = (unit << 4) | static_cast<std::uint32_t>(digit);
  }
  return unit;
}

}  // namespace

std::optional<std::string> decode_json_string(std::string_view text) {
  // Checked up front, so the bytes copied unchanged into out are valid UTF-8 too.
  if (!is_valid_utf8(text)) return std::nullopt;
  std::size_t pos = 0;
  while (pos < text.size() && is_json_white_space(text[pos])) ++pos;
  if (pos >= text.size() || text[pos] != '"') return std::nullopt;
  ++pos;

  std::string out;
  // The decoded text is never longer than the rest of the input, since each escape shrinks or
  // keeps its length and every other character is copied one for one.
  out.reserve(text.size() - pos);
  bool closed = false;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '"') {
      closed = true;
      ++pos;
      break;
    }
    // Raw control characters must be escaped in JSON; bytes of 0x80 and up belong to multibyte
    // characters and pass through.
    if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      ++pos;
      continue;
    }
    if (pos + 1 >= text.size()) return std::nullopt;
    const char escape = text[pos + 1];
    pos += 2;
    switch (escape) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        const auto unit = read_code_unit(text, pos);
        if (!unit) return std::nullopt;
        pos += 4;
        std::uint32_t code_point = *unit;
        // A low surrogate with no high one before it is rejected.
        if (*unit >= 0xDC00 && *unit <= 0xDFFF) return std::nullopt;
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
          if (pos + 2 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u')
            return std::nullopt;
          const auto low = read_code_unit(text, pos + 2);
          if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
          pos += 6;
          code_point = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
        }
        append_utf8(out, static_cast<char32_t>(code_point));
        break;
      }
      default:
        return std::nullopt;
    }
  }
  // An opening quote with no closing one, as in `"abc`, is rejected.
  if (!closed) return std::nullopt;
  while (pos < text.size() && is_json_white_space(text[pos])) ++pos;
  // Only white space may follow the closing quote, so `"a" "b"` is rejected.
  if (pos != text.size()) return std::nullopt;
  return out;
}

}  // namespace kavor::syntax
