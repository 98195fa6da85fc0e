#pragma once

// UTF-8 text: one decoder for every stage, validity, scalar counts, the lossy form for
// display, and the Unicode White_Space property with trimming by it.

#include <cstddef>
#include <string>
#include <string_view>

namespace kavor::syntax {

// One sequence of UTF-8 text. Well formed: the scalar value and its byte length.
// Ill formed: code_point 0 and the length of the maximal ill-formed subpart (at least 1),
// the bytes one U+FFFD stands for.
struct Utf8Sequence {
  char32_t code_point = 0;
  std::size_t length = 0;
  bool well_formed = false;
};

// Decodes the sequence that starts at text[pos]; pos must be inside text.
Utf8Sequence decode_utf8(std::string_view text, std::size_t pos) noexcept;

bool is_valid_utf8(std::string_view text) noexcept;

// The number of scalar values of the text; each ill-formed subpart counts as one.
std::size_t count_unicode_scalars(std::string_view text) noexcept;

// Appends the code point (at most U+10FFFF) in UTF-8; a surrogate gets the three bytes of its
// generalized form, which WTF-8 uses for an unpaired one.
void append_utf8(std::string& out, char32_t code_point);

// The text with every ill-formed subpart replaced by U+FFFD.
std::string lossy_text(std::string_view bytes);

bool is_white_space(char32_t code_point) noexcept;
// Trimming stops at the first ill-formed sequence.
std::string_view trim_white_space_start(std::string_view text) noexcept;
std::string_view trim_white_space_end(std::string_view text) noexcept;
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace kavor::syntax
