#pragma once

#include <expected>
#include <nlohmann/json.hpp>

#include "air/model.hpp"
#include "reader/read_error.hpp"

namespace kavor::reader {

// Reads an AIR document back from its JSON value. Every record may be a JSON object
// keyed by field name or a JSON array of its fields in field order, mixed at any depth;
// enum values are strings or single-key objects. The first failure ends the read.
std::expected<air::AirDocument, ReadError> read_air_document(nlohmann::json&& value);
std::expected<air::AirDocument, ReadError> read_air_document(const nlohmann::json& value);

}  // namespace kavor::reader
