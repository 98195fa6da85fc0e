#pragma once
// UTF-8 and UTF-16 conversions for texts handed to and returned by Windows.

#include <string>
#include <string_view>

namespace kavor::sandbox {

bool is_valid_utf8(std::string_view text);

// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t code_point);

// UTF-8 to UTF-16; each ill-formed byte sequence becomes U+FFFD.
std::u16string to_wide(std::string_view text);
// The same with one terminating zero unit.
std::u16string to_wide_nul(std::string_view text);

// True when UTF-16 text holds a surrogate without its partner (it is not valid Unicode).
bool has_unpaired_surrogate(std::u16string_view text);

// UTF-16 to UTF-8 with unpaired surrogates replaced by U+FFFD; stops at nothing (a zero unit is
// kept).
std::string from_wide(std::u16string_view text);

}  // namespace kavor::sandbox
