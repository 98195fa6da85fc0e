#pragma once

// Deeply nested JSON values for tests of code that must not recurse per level.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <utility>

namespace kavor::testing {

// A million levels; a tenth of that for a second value on the same path (still past any
// call stack of a recursive walk, and cheaper under ASan).
inline constexpr std::size_t deep_levels = 1'000'000;
inline constexpr std::size_t second_deep_levels = 100'000;

// `depth` levels around `leaf`, from the outside: a one-element array, then an object with
// the single key "k", and so on alternately. Built from the inside out, without recursion.
inline nlohmann::json deep_json(std::size_t depth, nlohmann::json leaf) {
  nlohmann::json value = std::move(leaf);
  for (std::size_t level = depth; level-- > 0;) {
    nlohmann::json outer;
    if (level % 2 == 0) {
      outer = nlohmann::json::array();
      outer.push_back(std::move(value));
    } else {
      outer = nlohmann::json::object();
      outer["k"] = std::move(value);
    }
    value = std::move(outer);
  }
  return value;
}

// The leaf of a value shaped as deep_json(depth, leaf) builds it; nullptr for any other shape.
inline const nlohmann::json* deep_json_leaf(const nlohmann::json& value, std::size_t depth) {
  const nlohmann::json* at = &value;
  for (std::size_t level = 0; level < depth; ++level) {
    if (level % 2 == 0) {
      if (!at->is_array() || at->size() != 1) {
        return nullptr;
      }
      at = &(*at)[0];
    } else {
      const auto* members = at->get_ptr<const nlohmann::json::object_t*>();
      if (members == nullptr || members->size() != 1 || !members->contains("k")) {
        return nullptr;
      }
      at = &members->at("k");
    }
  }
  return at->is_array() || at->is_object() ? nullptr : at;
}

}  // namespace kavor::testing
