#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

namespace kavor::reader {

// One reader failure: a single message text, no position.
struct ReadError {
  std::string message;

  friend bool operator==(const ReadError&, const ReadError&) = default;
};

using ReadStatus = std::expected<void, ReadError>;

// "null", "boolean `true`", "integer `-1`", "floating point `2.5`", "string \"x\"",
// "sequence" or "map".
std::string describe_json_value(const nlohmann::json& value);

// Names in backquotes: one alone, two joined by " or ", more after "one of ".
std::string compose_name_list(std::span<const std::string_view> names);

ReadError missing_field(std::string_view key);
ReadError duplicate_field(std::string_view key);
ReadError unknown_field(std::string_view key, std::span<const std::string_view> names);
ReadError unknown_variant(std::string_view name, std::span<const std::string_view> names);
ReadError invalid_type(const nlohmann::json& found, std::string_view expected);
ReadError invalid_value(const nlohmann::json& found, std::string_view expected);
ReadError invalid_length(std::size_t length, std::string_view expected);

}  // namespace kavor::reader
