#pragma once

// The two JSON renderings of an AIR document and the JSON form of diagnostics.
//
// Value rendering: an in-memory JSON value; objects keep their members sorted by
// key and non-negative integers are held as unsigned numbers.
// Text rendering: pretty JSON text written straight from the records, every
// record's keys in declared field order, no newline after the final "}".

#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "air/diagnostic.hpp"
#include "air/json_text.hpp"
#include "air/model.hpp"

namespace kavor::air {

[[nodiscard]] std::expected<nlohmann::json, JsonError> write_air_document_value(
    const AirDocument& document);
[[nodiscard]] std::expected<std::string, JsonError> write_air_document_pretty(
    const AirDocument& document);

[[nodiscard]] std::expected<nlohmann::json, JsonError> write_diagnostic_value(
    const Diagnostic& diagnostic);
[[nodiscard]] std::expected<nlohmann::json, JsonError> write_diagnostic_list_value(
    std::span<const Diagnostic> diagnostics);

// The same renderings for any single described record (instantiated for every
// record of KAVOR_AIR_RECORDS).
template <class R>
[[nodiscard]] std::expected<nlohmann::json, JsonError> write_air_record_value(const R& record);
template <class R>
[[nodiscard]] std::expected<std::string, JsonError> write_air_record_pretty(const R& record);

}  // namespace kavor::air
