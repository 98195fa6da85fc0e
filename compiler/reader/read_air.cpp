// Reading an AIR document from its JSON value.

#include "reader/read_air.hpp"

#include "reader/record_reader.hpp"

namespace kavor::reader {

std::expected<air::AirDocument, ReadError> read_air_document(nlohmann::json&& value) {
  return read_air_record<air::AirDocument>(std::move(value));
}

std::expected<air::AirDocument, ReadError> read_air_document(const nlohmann::json& value) {
  return read_air_record<air::AirDocument>(value);
}

}  // namespace kavor::reader
