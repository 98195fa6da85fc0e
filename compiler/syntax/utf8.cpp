// UTF-8 decoding and validation, lossy text, scalar counts and white-space trimming.

#include "syntax/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace kavor::syntax {

Utf8Sequence decode_utf8(std::string_view text, std::size_t pos) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  char32_t code_point = 0;
  // The allowed range of the second byte narrows for the lead bytes that could otherwise
  // start an overlong form, a surrogate or a value above U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // 0xC0 and 0xC1 fall to the ill-formed branch because they could only start overlong two-byte
  // forms, and lead bytes from 0xF5 up would give values above U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code_point = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code_point = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;
    // With ED, a second byte of A0 would give D800, a surrogate, so the bound is 9F.
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code_point = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    // With F4, a second byte of 90 would start at U+110000, so the bound is 8F.
    if (lead == 0xF4) high = 0x8F;
  } else {
    // A stray continuation byte or an invalid lead byte is one ill-formed byte on its own.
    return {0, 1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    // A truncated or broken sequence reports the i bytes read so far as its ill-formed subpart, so
    // E2 82 followed by 41 gives length 2.
    if (pos + i >= text.size()) return {0, i, false};
    const unsigned char next = byte(i);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return {0, i, false};
    code_point = (code_point << 6) | (next & 0x3Fu);
  }
  return {code_point, length, true};
}

bool is_valid_utf8(std::string_view text) noexcept {
  for (std::size_t pos = 0; pos < text.size();) {
    // Eight ASCII bytes at a time.
    if (text.size() - pos >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + pos, sizeof word);
      // No byte of the word has its top bit set, so all eight are ASCII; memcpy reads them
      // whatever their alignment.
      if ((word & 0x8080808080808080) == 0) {
        pos += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Utf8Sequence sequence = decode_utf8(text, pos);
    if (!sequence.well_formed) return false;
    pos += sequence.length;
  }
  return true;
}

std::size_t count_unicode_scalars(std::string_view text) noexcept {
  std::size_t count = 0;
  // decode_utf8 never gives length 0, so each step advances at least one byte and the loop ends.
  for (std::size_t pos = 0; pos < text.size(); pos += decode_utf8(text, pos).length) ++count;
  return count;
}

void append_utf8(std::string& out, char32_t code_point) {
  // Keeps the low six bits under the 10xxxxxx continuation marker.
  const auto continuation = [](char32_t bits) { return static_cast<char>(0x80 | (bits & 0x3F)); };
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(continuation(code_point));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(continuation(code_point >> 6));
    out.push_back(continuation(code_point));
  } else {
    // U+1F600 gives F0 9F 98 80.
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(continuation(code_point >> 12));
    out.push_back(continuation(code_point >> 6));
    out.push_back(continuation(code_point));
  }
}

std::string lossy_text(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Sequence sequence = decode_utf8(bytes, pos);
    if (sequence.well_formed) {
      text.append(bytes.substr(pos, sequence.length));
    } else {
      // Each ill-formed subpart becomes one replacement character, so E2 82 41 turns into U+FFFD
      // followed by A.
      text += "\xEF\xBF\xBD";
    }
    pos += sequence.length;
  }
  return text;
}

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space_start(std::string_view text) noexcept {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Sequence sequence = decode_utf8(text, pos);
    if (!sequence.well_formed || !is_white_space(sequence.code_point)) break;
    pos += sequence.length;
  }
  return text.substr(pos);
}

std::string_view trim_white_space_end(std::string_view text) noexcept {
  std::size_t end = text.size();
  while (end > 0) {
    // The sequence that ends at end: back over at most three continuation bytes.
    std::size_t start = end - 1;
    // Backs up over at most three continuation bytes; a longer run is decoded from its fourth byte
    // back and then fails the end check.
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    const Utf8Sequence sequence = decode_utf8(text, start);
    // The decoded sequence must end exactly at end; otherwise the bytes before end are not one
    // whole character and trimming stops.
    if (!sequence.well_formed || start + sequence.length != end ||
        !is_white_space(sequence.code_point))
      break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) noexcept {
  return trim_white_space_end(trim_white_space_start(text));
}

}  // namespace kavor::syntax
