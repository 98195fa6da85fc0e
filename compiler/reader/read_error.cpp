// The reader's error messages, describing the JSON values found and the names allowed.

#include "reader/read_error.hpp"

#include <cmath>

#include "air/json_text.hpp"

namespace kavor::reader {

namespace {

std::string describe_float(double number) {
  if (std::isnan(number)) {
    return "NaN";
  }
  if (std::isinf(number)) {
    return number < 0 ? "-inf" : "inf";
  }
  // Shortest form that reads back as the same number; integral values keep ".0".
  std::string text;
  (void)air::append_json_float(text, number);
  return text;
}

}  // namespace

std::string describe_json_value(const nlohmann::json& value) {
  using value_t = nlohmann::json::value_t;
  switch (value.type()) {
    case value_t::null:
    // A discarded value, left behind by a parse callback, is described as null too, so no value
    // type falls through unnamed.
    case value_t::discarded:
      return "null";
    case value_t::boolean:
      return value.get_ref<const nlohmann::json::boolean_t&>() ? "boolean `true`"
                                                               : "boolean `false`";
    case value_t::number_integer:
      return "integer `" +
             std::to_string(*value.get_ptr<const nlohmann::json::number_integer_t*>()) + "`";
    case value_t::number_unsigned:
      return "integer `" +
             std::to_string(*value.get_ptr<const nlohmann::json::number_unsigned_t*>()) + "`";
    case value_t::number_float:
      return "floating point `" +
             describe_float(*value.get_ptr<const nlohmann::json::number_float_t*>()) + "`";
    case value_t::string:
      // The text is dumped as a JSON string, quoted and escaped, with invalid UTF-8 bytes replaced
      // instead of throwing, so a message can always be built: the text x gives `string "x"`.
      return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case value_t::array:
      return "sequence";
    case value_t::object:
      return "map";
    case value_t::binary:
      return "byte array";
  }
  // Only reached for a type value outside the listed cases; such a value is described as "null"
  // like the null case.
  return "null";
}

// An empty span gives an empty string. With three names a, b, c the prefix comes first, then
// commas: "one of `a`, `b`, `c`". Two names are joined by " or " alone: "`a` or `b`".
std::string compose_name_list(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() > 2) {
    out += "one of ";
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      out += names.size() == 2 ? " or " : ", ";
    }
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

ReadError missing_field(std::string_view key) {
  return {"missing field `" + std::string(key) + "`"};
}

ReadError duplicate_field(std::string_view key) {
  return {"duplicate field `" + std::string(key) + "`"};
}

// The list names every key the record allows; with one key x, the message is "unknown field `k`,
// expected `x`".
ReadError unknown_field(std::string_view key, std::span<const std::string_view> names) {
  return {"unknown field `" + std::string(key) + "`, expected " + compose_name_list(names)};
}

ReadError unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  return {"unknown variant `" + std::string(name) + "`, expected " + compose_name_list(names)};
}

// The type error names the JSON kind found, while invalid_value flags a value of the right kind
// whose content is refused, such as a negative count.
ReadError invalid_type(const nlohmann::json& found, std::string_view expected) {
  return {"invalid type: " + describe_json_value(found) + ", expected " + std::string(expected)};
}

ReadError invalid_value(const nlohmann::json& found, std::string_view expected) {
  return {"invalid value: " + describe_json_value(found) + ", expected " + std::string(expected)};
}

ReadError invalid_length(std::size_t length, std::string_view expected) {
  return {"invalid length " + std::to_string(length) + ", expected " + std::string(expected)};
}

}  // namespace kavor::reader
