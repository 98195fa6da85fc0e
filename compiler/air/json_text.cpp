// JSON text: string escapes, number forms, the buffered text and the JSON text writer.

#include "air/json_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace kavor::air {

namespace {

// 0 for bytes copied as they are, else the escape letter ('u' for \u00XX).
constexpr std::array<char, 256> escape_table = [] {
  // The table starts all zero, so every byte not set below, including 0x7f and every byte from
  // 0x80 up, is copied as it is; control bytes first get 'u', and five of them are then given a
  // short letter.
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) {
    table[static_cast<std::size_t>(c)] = 'u';
  }
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

template <class Out>
void put_json_unsigned(Out& out, std::uint64_t value);

// Whether any of the eight bytes in `word` is escaped: a control character, '"' or '\\'.
constexpr bool word_has_escape(std::uint64_t word) {
  // Multiplying a byte value by `ones` repeats it in all eight bytes, e.g. 0x20 * ones is
  // 0x2020202020202020.
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t high_bits = 0x8080808080808080;
  // Nonzero when some byte is below n (n <= 128); a zero byte is one below 1.
  const auto has_byte_below = [](std::uint64_t bytes, std::uint64_t n) {
    // Subtracting n from a byte below n borrows and sets its high bit, and `& ~bytes` drops bytes
    // whose high bit was already set, so bytes from 0x80 up are never flagged. For byte 0x0a and n
    // = 0x20, 0x0a - 0x20 leaves 0xea, and ~0x0a also has the high bit. A borrow spills into the
    // next byte only after some byte has been flagged, so the result is nonzero exactly when a
    // byte is below n.
    return (bytes - n * ones) & ~bytes & high_bits;
  };
  // XOR with a repeated '"' or '\\' turns exactly the matching bytes into zero, which the test for
  // bytes below 1 then finds.
  return (has_byte_below(word, 0x20) | has_byte_below(word ^ ('"' * ones), 1) |
          has_byte_below(word ^ ('\\' * ones), 1)) != 0;
}

}  // namespace

// Eight bytes at a time, the last word overlapping.
bool json_string_has_escape(std::string_view text) noexcept {
  const std::size_t size = text.size();
  // Texts shorter than one word go through the table, which flags the same bytes as
  // word_has_escape.
  if (size < 8) {
    for (const char c : text) {
      if (escape_table[static_cast<unsigned char>(c)] != 0) return true;
    }
    return false;
  }
  std::uint64_t word = 0;
  // The loop stops while a full word remains, so the last one to eight bytes are read by the final
  // overlapping word: for size 20, words start at 0 and 8, then at 12; for size 16, at 0 and then
  // 8.
  for (std::size_t i = 0; i + 8 < size; i += 8) {
    // memcpy reads the eight bytes whatever their alignment; the test looks at each byte on its
    // own, so the machine's byte order does not change the answer.
    std::memcpy(&word, text.data() + i, sizeof word);
    if (word_has_escape(word)) return true;
  }
  std::memcpy(&word, text.data() + size - 8, sizeof word);
  return word_has_escape(word);
}

namespace {

template <class Out>
void put_json_string(Out& out, std::string_view text) {
  out.push_back('"');
  // Without any escaped byte, the text is copied in one append.
  if (!json_string_has_escape(text)) {
    out.append(text.data(), text.size());
    out.push_back('"');
    return;
  }
  // `run` is the start of the bytes not yet copied; each escaped byte first copies the stretch
  // before it, then writes its escape and moves `run` past itself.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char escape = escape_table[static_cast<unsigned char>(text[i])];
    if (escape == 0) {
      continue;
    }
    out.append(text.data() + run, i - run);
    run = i + 1;
    if (escape == 'u') {
      constexpr char hex[] = "0123456789abcdef";
      const auto byte = static_cast<unsigned char>(text[i]);
      const char unicode[6] = {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 0xf]};
      out.append(unicode, sizeof unicode);
    } else {
      const char pair[2] = {'\\', escape};
      out.append(pair, sizeof pair);
    }
  }
  // The bytes after the last escape.
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

template <class Out>
void put_json_unsigned(Out& out, std::uint64_t value) {
  // Twenty bytes hold the longest value, 18446744073709551615.
  char buffer[20];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, static_cast<std::size_t>(result.ptr - buffer));
}

template <class Out>
void put_json_integer(Out& out, std::int64_t value) {
  // Twenty bytes hold the longest value, -9223372036854775808, sign included.
  char buffer[20];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, static_cast<std::size_t>(result.ptr - buffer));
}

template <class Out>
bool put_json_float(Out& out, double value) {
  // NaN and the infinities write nothing and report failure.
  if (!std::isfinite(value)) {
    return false;
  }
  // Zero of either sign is written 0.0.
  if (value == 0.0) {
    out.append("0.0", 3);
    return true;
  }
  // The sign is written here, so the scientific text below holds only digits, one '.', 'e' and the
  // exponent.
  if (value < 0.0) {
    out.push_back('-');
    value = -value;
  }
  // Shortest round-trip digits in scientific form: d[.ddd]e(+|-)XX.
  char buffer[32];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
  // Example: 1234.5 gives "1.2345e+03", so digits is "12345", count is 5, and the exponent read
  // below is 3.
  const std::size_t e = scientific.find('e');
  char digits[24];
  std::size_t count = 0;
  for (std::size_t i = 0; i < e; ++i) {
    if (scientific[i] != '.') {
      digits[count++] = scientific[i];
    }
  }
  int exponent = 0;
  const char* exponent_first = scientific.data() + e + 1;
  // from_chars does not accept a leading '+', so it is skipped; a '-' is parsed with the number.
  if (*exponent_first == '+') {
    ++exponent_first;
  }
  std::from_chars(exponent_first, scientific.data() + scientific.size(), exponent);

  // Exponents from -5 to 15 are written positionally; outside that range the number is written in
  // scientific form.
  if (exponent >= -5 && exponent <= 15) {
    // 0.00125 has digits "125" and exponent -3, so "0.", two zeros and the digits give 0.00125.
    if (exponent < 0) {
      out.append("0.", 2);
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits, count);
    } else {
      const auto integral = static_cast<std::size_t>(exponent) + 1;
      // When all digits fit before the point, they are padded with zeros and ".0" keeps the text a
      // float: 100.0 has digits "1" and exponent 2, giving "1", two zeros and ".0"; 1e15 gets
      // fifteen zeros.
      if (count <= integral) {
        out.append(digits, count);
        out.append(integral - count, '0');
        out.append(".0", 2);
      } else {
        // For 1234.5, the first four digits, the point and "5" make 1234.5.
        out.append(digits, integral);
        out.push_back('.');
        out.append(digits + integral, count - integral);
      }
    }
    return true;
  }
  // The exponent has no leading zeros and always a sign: 1.5e-7 is written 1.5e-7 and 1e16 as
  // 1e+16.
  out.push_back(digits[0]);
  if (count > 1) {
    out.push_back('.');
    out.append(digits + 1, count - 1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  put_json_unsigned(out, static_cast<std::uint64_t>(std::abs(exponent)));
  return true;
}

}  // namespace

// The buffer is allocated once at full capacity and left uninitialized, since only the first size_
// bytes are ever read.
TextBuffer::TextBuffer(TextDrain& drain)
    : data_(std::make_unique_for_overwrite<char[]>(capacity)), drain_(drain) {}

// Reached from append(count, c) when the fill exceeds the free room: it fills what is free,
// flushes the full buffer to the drain, and repeats until count is used up.
void TextBuffer::append_fill_long(std::size_t count, char c) {
  while (count > 0) {
    if (size_ == capacity) flush();
    const std::size_t part = std::min(count, capacity - size_);
    std::memset(data_.get() + size_, c, part);
    size_ += part;
    count -= part;
  }
}

// The copying counterpart of append_fill_long. A 40960-byte text into an empty buffer reaches the
// drain as two full buffers and leaves 8192 bytes buffered.
void TextBuffer::append_long(const char* text, std::size_t count) {
  while (count > 0) {
    if (size_ == capacity) flush();
    const std::size_t part = std::min(count, capacity - size_);
    std::memcpy(data_.get() + size_, text, part);
    size_ += part;
    text += part;
    count -= part;
  }
}

// An empty buffer makes no drain call; afterwards the whole capacity is free again.
void TextBuffer::flush() {
  if (size_ == 0) return;
  drain_.drain(std::string_view(data_.get(), size_));
  size_ = 0;
}

// Each pair of overloads instantiates one template for std::string and for TextBuffer, which offer
// the same push_back and append calls.
void append_json_string(std::string& out, std::string_view text) {
  put_json_string(out, text);
}
void append_json_string(TextBuffer& out, std::string_view text) {
  put_json_string(out, text);
}
void append_json_unsigned(std::string& out, std::uint64_t value) {
  put_json_unsigned(out, value);
}
void append_json_unsigned(TextBuffer& out, std::uint64_t value) {
  put_json_unsigned(out, value);
}
void append_json_integer(std::string& out, std::int64_t value) {
  put_json_integer(out, value);
}
void append_json_integer(TextBuffer& out, std::int64_t value) {
  put_json_integer(out, value);
}
bool append_json_float(std::string& out, double value) {
  return put_json_float(out, value);
}
bool append_json_float(TextBuffer& out, double value) {
  return put_json_float(out, value);
}

// Walks the value with an explicit stack, so a value of any depth is checked without recursion.
std::expected<void, JsonError> check_json_text(const nlohmann::json& value) {
  using Json = nlohmann::json;
  // Items still to look at, the next one last; each container's items are pushed in reverse,
  // so items are met in the order writing meets them.
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json* next = pending.back();
    pending.pop_back();
    switch (next->type()) {
      case Json::value_t::number_float:
        // Only floats can be non-finite; signed and unsigned integers can always be written.
        if (!std::isfinite(next->get_ref<const Json::number_float_t&>())) {
          return std::unexpected(JsonError{"JSON cannot hold a non-finite number"});
        }
        break;
      case Json::value_t::binary:
        return std::unexpected(JsonError{"JSON text cannot hold binary data"});
      case Json::value_t::array: {
        const auto& items = next->get_ref<const Json::array_t&>();
        for (auto item = items.rbegin(); item != items.rend(); ++item) pending.push_back(&*item);
        break;
      }
      case Json::value_t::object: {
        const auto& members = next->get_ref<const Json::object_t&>();
        // Only member values are pushed: keys are strings, which can always be written.
        for (auto member = members.rbegin(); member != members.rend(); ++member) {
          pending.push_back(&member->second);
        }
        break;
      }
      // Null, booleans, integers, strings and discarded values can all be written.
      default:
        break;
    }
  }
  return {};
}

// Each pass writes one scalar or opens one container, then finds the next item. For [1, {}] it
// writes '[', an element and 1, an element and '{', closes the empty object with '}', then closes
// the array.
std::expected<void, JsonError> JsonTextWriter::value(const nlohmann::json& value) {
  using Json = nlohmann::json;
  // Open containers, innermost last, each with the next item to write.
  struct Open {
    // Only the pair of iterators chosen by `object` is used; the other pair stays
    // value-initialized.
    Json::array_t::const_iterator item{}, items_end{};
    Json::object_t::const_iterator member{}, members_end{};
    bool object = false;
  };
  std::vector<Open> open;
  const Json* next = &value;
  while (true) {
    switch (next->type()) {
      // A discarded value is written as null.
      case Json::value_t::null:
      case Json::value_t::discarded:
        null_value();
        break;
      case Json::value_t::boolean:
        bool_value(next->get_ref<const Json::boolean_t&>());
        break;
      case Json::value_t::number_unsigned:
        unsigned_value(next->get_ref<const Json::number_unsigned_t&>());
        break;
      case Json::value_t::number_integer:
        integer_value(next->get_ref<const Json::number_integer_t&>());
        break;
      case Json::value_t::number_float:
        if (!float_value(next->get_ref<const Json::number_float_t&>())) {
          return std::unexpected(JsonError{"JSON cannot hold a non-finite number"});
        }
        break;
      case Json::value_t::string:
        string_value(next->get_ref<const Json::string_t&>());
        break;
      case Json::value_t::array: {
        const auto& items = next->get_ref<const Json::array_t&>();
        begin_array();
        open.push_back({.item = items.begin(), .items_end = items.end()});
        break;
      }
      case Json::value_t::object: {
        const auto& members = next->get_ref<const Json::object_t&>();
        begin_object();
        open.push_back({.member = members.begin(), .members_end = members.end(), .object = true});
        break;
      }
      case Json::value_t::binary:
        return std::unexpected(JsonError{"JSON text cannot hold binary data"});
    }
    // Close every finished container, then go on with the next item, if any.
    next = nullptr;
    while (next == nullptr && !open.empty()) {
      Open& top = open.back();
      // key() or element() writes the separator now, and the value follows in the next pass; the
      // iterator is advanced first, so a later return to this container moves on.
      if (top.object && top.member != top.members_end) {
        key(top.member->first);
        next = &(top.member++)->second;
      } else if (!top.object && top.item != top.items_end) {
        element();
        next = &*top.item++;
      } else {
        if (top.object) {
          end_object();
        } else {
          end_array();
        }
        open.pop_back();
      }
    }
    // No open container is left, so the whole value has been written.
    if (next == nullptr) {
      return {};
    }
  }
}

// The writer fills the buffer, and the buffer drains each full buffer into `out`.
std::expected<std::string, JsonError> write_json_text(const nlohmann::json& value) {
  std::string out;
  StringDrain drain(out);
  TextBuffer buffer(drain);
  JsonTextWriter writer(buffer);
  // On an error, the partial text is dropped along with `out`, and only the error is returned.
  if (auto written = writer.value(value); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // The last partial buffer reaches `out` only through this flush, which must come before `out` is
  // returned.
  buffer.flush();
  return out;
}

}  // namespace kavor::air
