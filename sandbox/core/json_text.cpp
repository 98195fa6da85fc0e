// The small JSON reader and writer of the sandbox: strings, booleans, numbers, compact objects.

#include "core/json_text.hpp"

#include "core/wide_text.hpp"

namespace kavor::sandbox {

namespace {

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0U) == 0x80U;
}

// Length of the well-formed UTF-8 sequence at `pos` (a non-ASCII lead byte), or 0.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
  // Each byte after the lead is checked against one range: the second byte against [low, high],
  // which starts as the full continuation range 0x80..0xBF and is narrowed for some leads. Bytes
  // three and four only need to be continuation bytes.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // Leads 0xC0 and 0xC1 are refused because they could only start overlong two-byte forms. Leads
  // above 0xF4 are refused as well. Example: E0 80 80 fails because E0 needs a second byte of at
  // least 0xA0. ED A0 80, which would be U+D800, fails because ED allows at most 0x9F.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // The caller passes a `pos` inside the text, so this subtraction cannot wrap. A sequence cut
  // short by the end of the text returns 0.
  if (text.size() - pos < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!is_continuation(byte(i))) return 0;
  }
  return length;
}

}  // namespace

void JsonCursor::skip_whitespace() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

bool JsonCursor::consume(char c) {
  skip_whitespace();
  if (pos_ < text_.size() && text_[pos_] == c) {
    ++pos_;
    return true;
  }
  return false;
}

char JsonCursor::peek() {
  skip_whitespace();
  return pos_ < text_.size() ? text_[pos_] : '\0';
}

bool JsonCursor::at_end() {
  skip_whitespace();
  return pos_ == text_.size();
}

// `pos_` moves past each digit as it is read, even when a later digit is bad. Every caller gives
// up on false, so the position is not used after that. Example: "00e9" builds 0, 0, 14 and then
// 233, which is U+00E9.
bool JsonCursor::read_hex4(std::uint32_t& value) {
  if (text_.size() - pos_ < 4) return false;
  value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = text_[pos_++];
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    value = value * 16 + digit;
  }
  return true;
}

// Unescaped ASCII is copied byte by byte. Non-ASCII bytes are validated as whole sequences and
// copied unchanged. Escapes are decoded, so the result is plain UTF-8 without JSON escaping.
std::optional<std::string> JsonCursor::read_string() {
  if (!consume('"')) return std::nullopt;
  std::string out;
  while (pos_ < text_.size()) {
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return out;
    }
    // JSON requires control characters inside strings to be escaped, so a raw byte below 0x20 ends
    // the read with failure.
    if (c < 0x20) return std::nullopt;
    if (c >= 0x80) {
      const std::size_t length = utf8_sequence_length(text_, pos_);
      if (length == 0) return std::nullopt;
      out.append(text_.substr(pos_, length));
      pos_ += length;
      continue;
    }
    ++pos_;
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (pos_ >= text_.size()) return std::nullopt;
    const char escape = text_[pos_++];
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
        std::uint32_t unit = 0;
        if (!read_hex4(unit)) return std::nullopt;
        // A low surrogate with no high surrogate before it cannot stand for a code point.
        if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          std::uint32_t low = 0;
          if (text_.substr(pos_, 2) != "\\u") return std::nullopt;
          pos_ += 2;
          if (!read_hex4(low) || low < 0xDC00 || low > 0xDFFF) return std::nullopt;
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, static_cast<char32_t>(unit));
        break;
      }
      default:
        return std::nullopt;
    }
  }
  // The text ended before a closing quote.
  return std::nullopt;
}

// Only the prefix is matched. In "truex" the cursor stops after "true" and leaves 'x' for the
// caller's next check to refuse.
std::optional<bool> JsonCursor::read_bool() {
  skip_whitespace();
  const std::string_view rest = text_.substr(pos_);
  if (rest.starts_with("true")) {
    pos_ += 4;
    return true;
  }
  if (rest.starts_with("false")) {
    pos_ += 5;
    return false;
  }
  return std::nullopt;
}

// The value is kept in 64 bits and checked after every digit, so it can never wrap. Example:
// "4294967296" exceeds 0xFFFFFFFF on its last digit and fails. A '-' or any other non-digit gives
// zero digits and also fails.
std::optional<std::uint32_t> JsonCursor::read_unsigned32() {
  skip_whitespace();
  const std::size_t start = pos_;
  std::uint64_t value = 0;
  while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
    value = value * 10 + static_cast<std::uint64_t>(text_[pos_] - '0');
    ++pos_;
    if (value > 0xFFFFFFFFU) return std::nullopt;
  }
  const std::size_t digits = pos_ - start;
  // "0" alone is accepted, while "01" or "007" is refused.
  if (digits == 0 || (digits > 1 && text_[start] == '0')) return std::nullopt;
  // A '.', 'e' or 'E' right after the digits makes the number fractional or exponential, so it is
  // refused instead of being cut short.
  if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E')) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

void append_json_string(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// The value is stored already quoted and escaped. Setting a name again replaces its earlier value.
void CompactObject::set_string(std::string_view name, std::string_view value) {
  std::string text;
  append_json_string(text, value);
  members_.insert_or_assign(std::string(name), std::move(text));
}

void CompactObject::set_bool(std::string_view name, bool value) {
  members_.insert_or_assign(std::string(name), value ? "true" : "false");
}

void CompactObject::set_unsigned(std::string_view name, std::uint64_t value) {
  members_.insert_or_assign(std::string(name), std::to_string(value));
}

// The map iterates in key order. Setting "path" and then "identity" therefore writes
// {"identity":…,"path":…}. Names go through the same escaping as values.
std::string CompactObject::text() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : members_) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, name);
    out.push_back(':');
    out += value;
  }
  out.push_back('}');
  return out;
}

}  // namespace kavor::sandbox
