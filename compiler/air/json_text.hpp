#pragma once

// JSON text in the AIR layout: two-space indentation, one member per line,
// "{}" and "[]" for empty containers, only '"', '\\' and control characters
// escaped, floats in shortest round-trip digits.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kavor::air {

// An error of the JSON layer.
struct JsonError {
  std::string message;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

// Where buffered text goes: each full buffer, then the rest on flush().
class TextDrain {
 public:
  virtual ~TextDrain() = default;
  virtual void drain(std::string_view text) = 0;
};

// Text gathered in a fixed buffer and handed to a drain whenever the buffer fills, so text of
// any length is written with the same memory.
class TextBuffer {
 public:
  static constexpr std::size_t capacity = 16 * 1024;

  explicit TextBuffer(TextDrain& drain);
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;

  void push_back(char c) {
    if (size_ == capacity) flush();
    data_[size_++] = c;
  }
  void append(const char* text, std::size_t count) {
    if (count <= capacity - size_) {
      std::memcpy(data_.get() + size_, text, count);
      size_ += count;
    } else {
      append_long(text, count);
    }
  }
  void append(std::string_view text) { append(text.data(), text.size()); }
  // Where `count` more bytes go without a flush, or null when they do not fit; bytes written
  // there are taken by commit().
  char* room(std::size_t count) noexcept {
    return count <= capacity - size_ ? data_.get() + size_ : nullptr;
  }
  void commit(std::size_t count) noexcept { size_ += count; }
  void append(std::size_t count, char c) {
    if (count <= capacity - size_) {
      std::memset(data_.get() + size_, c, count);
      size_ += count;
    } else {
      append_fill_long(count, c);
    }
  }
  // Hands everything buffered to the drain.
  void flush();

 private:
  void append_long(const char* text, std::size_t count);
  void append_fill_long(std::size_t count, char c);

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  TextDrain& drain_;
};

// Whether writing the text as a JSON string escapes any of its bytes.
bool json_string_has_escape(std::string_view text) noexcept;

// Scalars, appended to `out`.
void append_json_string(std::string& out, std::string_view text);
void append_json_string(TextBuffer& out, std::string_view text);
void append_json_unsigned(std::string& out, std::uint64_t value);
void append_json_unsigned(TextBuffer& out, std::uint64_t value);
void append_json_integer(std::string& out, std::int64_t value);
void append_json_integer(TextBuffer& out, std::int64_t value);
// Fails only for a non-finite value, which JSON cannot hold.
[[nodiscard]] bool append_json_float(std::string& out, double value);
[[nodiscard]] bool append_json_float(TextBuffer& out, double value);

// The first thing in `value` that JSON text cannot hold (a non-finite number, binary data), as
// writing the value would meet it; nothing when the whole value can be written.
[[nodiscard]] std::expected<void, JsonError> check_json_text(const nlohmann::json& value);

// Streaming writer of pretty JSON text into a buffer.
class JsonTextWriter {
 public:
  explicit JsonTextWriter(TextBuffer& out) noexcept : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  // Starts an object member; its value follows.
  void key(std::string_view name) {
    // Separator, line break, indentation, quoted name and ": " at once when they fit the buffer
    // and the name needs no escape.
    const std::size_t indent = 2 * depth_;
    if (char* const start = out_.room(indent + name.size() + 6)) {
      if (!json_string_has_escape(name)) {
        char* at = start;
        if (!empty_) *at++ = ',';
        *at++ = '\n';
        std::memset(at, ' ', indent);
        at += indent;
        *at++ = '"';
        std::memcpy(at, name.data(), name.size());
        at += name.size();
        std::memcpy(at, "\": ", 3);
        at += 3;
        out_.commit(static_cast<std::size_t>(at - start));
        empty_ = false;
        return;
      }
    }
    next_item();
    append_json_string(out_, name);
    out_.append(": ", 2);
  }
  // Starts an array element; its value follows.
  void element() { next_item(); }

  void string_value(std::string_view text) { append_json_string(out_, text); }
  void unsigned_value(std::uint64_t value) { append_json_unsigned(out_, value); }
  void integer_value(std::int64_t value) { append_json_integer(out_, value); }
  [[nodiscard]] bool float_value(double value) { return append_json_float(out_, value); }
  void bool_value(bool value) { out_.append(value ? "true" : "false"); }
  void null_value() { out_.append("null", 4); }

  // Writes a whole JSON value at the current position; on a failure, what precedes the
  // failing item has been written.
  [[nodiscard]] std::expected<void, JsonError> value(const nlohmann::json& value);

 private:
  void open(char bracket) {
    out_.push_back(bracket);
    ++depth_;
    empty_ = true;
  }
  void close(char bracket) {
    --depth_;
    if (!empty_) {
      newline_indent();
    }
    out_.push_back(bracket);
    empty_ = false;
  }
  void next_item() {
    if (!empty_) {
      out_.push_back(',');
    }
    empty_ = false;
    newline_indent();
  }
  void newline_indent() {
    out_.push_back('\n');
    out_.append(2 * depth_, ' ');
  }

  TextBuffer& out_;
  std::size_t depth_ = 0;
  // Whether the innermost open container has no item yet. After an item's
  // value is complete the container is not empty, so this is all the state
  // a container needs.
  bool empty_ = false;
};

// A drain that appends everything to a string.
class StringDrain final : public TextDrain {
 public:
  explicit StringDrain(std::string& out) noexcept : out_(out) {}
  void drain(std::string_view text) override { out_.append(text); }

 private:
  std::string& out_;
};

// The whole value as pretty text, without a final newline.
[[nodiscard]] std::expected<std::string, JsonError> write_json_text(const nlohmann::json& value);

}  // namespace kavor::air
