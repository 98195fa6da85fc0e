#pragma once

// The two JSON renderings of an AIR document and the JSON form of diagnostics.
//
// Value rendering: an in-memory JSON value; objects keep their members sorted by
// key and non-negative integers are held as unsigned numbers.
// Text rendering: pretty JSON text written straight from the records, every
// record's keys in declared field order, no newline after the final "}".
// Sorted text: the text of the value rendering, written straight from the records with every
// record's keys in key order.
// The streaming forms look for the one failure of writing (a JSON value holding a non-finite
// number or binary data) before they write anything.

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

// Streamed through `out`.
[[nodiscard]] std::expected<void, JsonError> write_air_document_pretty(const AirDocument& document,
                                                                       TextBuffer& out);

// The failure the sorted text of the document would meet, if any.
[[nodiscard]] std::expected<void, JsonError> check_air_document_sorted(const AirDocument& document);
// The sorted text at the writer's position.
[[nodiscard]] std::expected<void, JsonError> write_air_document_sorted(const AirDocument& document,
                                                                       JsonTextWriter& writer);
void write_diagnostic_list_sorted(std::span<const Diagnostic> diagnostics, JsonTextWriter& writer);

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
