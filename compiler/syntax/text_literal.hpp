// Decoding of Kavor Text literals, which are JSON strings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavor::syntax {

// Decodes `json_text` as one JSON text that must be a single JSON string
// (quotes included, JSON white space allowed around it). Gives the decoded
// UTF-8 text, or nothing when the text is not such a string: an unknown
// escape, a malformed or unpaired surrogate \u escape, a raw control
// character U+0000..U+001F, invalid UTF-8, or anything outside the quotes.
std::optional<std::string> decode_json_string(std::string_view json_text);

}  // namespace kavor::syntax
