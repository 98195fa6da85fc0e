// UTF-8 and UTF-16 text: validating, decoding and converting between the two.

#include "core/wide_text.hpp"

#include <cstdint>

namespace kavor::sandbox {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the UTF-8 sequence at `pos`; on an ill-formed sequence yields U+FFFD and advances by
// one byte.
char32_t decode_utf8(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length = 0;
  // These bounds hold only for the second byte. Lead E0 raises the low bound to A0, which rejects
  // overlong 3-byte forms. Lead ED lowers the high bound to 9F, which rejects the surrogates
  // D800–DFFF. Lead F0 raises the low bound to 90, which rejects overlong 4-byte forms. Lead F4
  // lowers the high bound to 8F, which keeps values at or below U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t value = 0;
  // Leads C0 and C1 fall through to the replacement, since they could only start overlong 2-byte
  // forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1FU;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0FU;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07U;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    ++pos;
    return kReplacement;
  }
  // A truncated sequence such as "\xE2\x82" at the end has 2 bytes left, fewer than 3, so it
  // yields U+FFFD and advances one byte.
  if (text.size() - pos < length || byte(1) < low || byte(1) > high) {
    ++pos;
    return kReplacement;
  }
  for (std::size_t i = 1; i < length; ++i) {
    // The second byte was already range-checked above, so later bytes only need the 10xxxxxx form.
    if (i > 1 && (byte(i) & 0xC0U) != 0x80U) {
      ++pos;
      return kReplacement;
    }
    // For E2 82 AC the value starts at 2, becomes 0x82, then becomes 0x20AC.
    value = (value << 6) | (byte(i) & 0x3FU);
  }
  pos += length;
  return value;
}

}  // namespace

// Assumes `c` is at most 0x10FFFF; a larger value would overflow the 4-byte lead.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0U | (c >> 6)));
    out.push_back(static_cast<char>(0x80U | (c & 0x3FU)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0U | (c >> 12)));
    out.push_back(static_cast<char>(0x80U | ((c >> 6) & 0x3FU)));
    out.push_back(static_cast<char>(0x80U | (c & 0x3FU)));
  } else {
    out.push_back(static_cast<char>(0xF0U | (c >> 18)));
    out.push_back(static_cast<char>(0x80U | ((c >> 12) & 0x3FU)));
    out.push_back(static_cast<char>(0x80U | ((c >> 6) & 0x3FU)));
    out.push_back(static_cast<char>(0x80U | (c & 0x3FU)));
  }
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = decode_utf8(text, pos);
    // A genuine U+FFFD, encoded as EF BF BD, decodes to the replacement value with a 3-byte
    // advance. A decoding error advances only one byte, which tells the two apart.
    if (c == kReplacement && !(pos - start == 3 && text.substr(start, 3) == "\xEF\xBF\xBD")) {
      return false;
    }
  }
  return true;
}

std::u16string to_wide(std::string_view text) {
  std::u16string out;
  // UTF-16 never needs more units than the UTF-8 input has bytes.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = decode_utf8(text, pos);
    // For U+1F600, 0xF600 >> 10 gives 0x3D, which makes D83D, and the low 10 bits 0x200 make DE00.
    if (c >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::u16string to_wide_nul(std::string_view text) {
  std::u16string out = to_wide(text);
  out.push_back(u'\0');
  return out;
}

bool has_unpaired_surrogate(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate at the end, or one followed by anything other than a low surrogate,
      // counts as unpaired.
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return true;
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      // A low surrogate reached here had no high surrogate just before it.
      return true;
    }
  }
  return false;
}

std::string from_wide(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // Reverses the split in `to_wide`, so D83D DE00 yields 0x1F600.
      append_utf8(out, 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

}  // namespace kavor::sandbox
