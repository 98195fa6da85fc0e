#pragma once

// Copies of JSON values made with an explicit stack, so a value of any depth is copied
// without recursion (nlohmann's copy recurses once per level).

#include <nlohmann/json.hpp>

namespace kavor::air {

// The same value.
[[nodiscard]] nlohmann::json copy_json_value(const nlohmann::json& value);

// The same value with every non-negative integer held as an unsigned number.
[[nodiscard]] nlohmann::json copy_json_value_unsigned(const nlohmann::json& value);

}  // namespace kavor::air
