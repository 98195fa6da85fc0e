#pragma once
// Strict JSON text reading and compact writing for the sandbox's own documents. Records are read
// field by field against their schema, so any deviation from the expected shape is a failure.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kavor::sandbox {

class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text) : text_(text) {}

  // Skips JSON whitespace: space, tab, line feed, carriage return.
  void skip_whitespace();
  // Consumes `c` after optional whitespace.
  bool consume(char c);
  // Peeks the next byte after optional whitespace (0 at the end).
  char peek();
  // A string value (after optional whitespace), decoded to UTF-8; nullopt when the text is not a
  // well-formed string: a raw control character, a bad escape, a lone surrogate or invalid UTF-8.
  std::optional<std::string> read_string();
  // `true` or `false` (after optional whitespace).
  std::optional<bool> read_bool();
  // An unsigned number below 2^32 (after optional whitespace): digits only, no leading zero, no
  // fraction, no exponent.
  std::optional<std::uint32_t> read_unsigned32();
  // True when only whitespace is left.
  bool at_end();

 private:
  bool read_hex4(std::uint32_t& value);

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Appends `value` as a JSON string: only '"', '\' and control characters are escaped.
void append_json_string(std::string& out, std::string_view value);

// A compact JSON object whose members are written in byte order of their names, whatever the
// order they were set in. Values are stored as JSON text.
class CompactObject {
 public:
  void set_string(std::string_view name, std::string_view value);
  void set_bool(std::string_view name, bool value);
  void set_unsigned(std::string_view name, std::uint64_t value);
  std::string text() const;

 private:
  std::map<std::string, std::string, std::less<>> members_;
};

}  // namespace kavor::sandbox
