// JSON values of a million levels in `default` and `constraints` read back whole, borrowed
// or taken over, without recursion.
#include <gtest/gtest.h>

#include <utility>

#include "../air/deep_json.hpp"
#include "air/writer.hpp"
#include "fixture.hpp"
#include "reader/read_air.hpp"

namespace kavor::reader {
namespace {

using kavor::testing::deep_json;
using kavor::testing::deep_json_leaf;
using nlohmann::json;

constexpr std::size_t deep = kavor::testing::deep_levels;
constexpr std::size_t constraint_depth = kavor::testing::second_deep_levels;

// The minimal document's value with a deep default and a deep constraint on its first field.
json deep_document() {
  auto value = air::write_air_document_value(testing::minimal_document());
  EXPECT_TRUE(value.has_value());
  json document = value ? std::move(*value) : json();
  json& field = document["definitions"]["types"][0]["fields"][0];
  field["default"] = deep_json(deep, json(7));
  field["constraints"]["max"] = deep_json(constraint_depth, json(-2.5));
  return document;
}

void expect_deep_values(const air::AirDocument& document) {
  const air::AirTypeField& field = document.definitions.types.at(0).fields.at(0);
  ASSERT_TRUE(field.default_.has_value());
  const json* leaf = deep_json_leaf(*field.default_, deep);
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(leaf->type(), json::value_t::number_integer);
  ASSERT_TRUE(field.constraints.contains("max"));
  leaf = deep_json_leaf(field.constraints.at("max"), constraint_depth);
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(leaf->get<double>(), -2.5);
}

TEST(ReaderDeepValues, BorrowedReadCopiesAMillionLevels) {
  const json value = deep_document();
  const auto read = read_air_document(value);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  expect_deep_values(*read);
  // The borrowed value is left whole.
  const json& field = value["definitions"]["types"][0]["fields"][0];
  EXPECT_NE(deep_json_leaf(field["default"], deep), nullptr);
}

TEST(ReaderDeepValues, TakenReadMovesAMillionLevels) {
  const auto read = read_air_document(deep_document());
  ASSERT_TRUE(read.has_value()) << read.error().message;
  expect_deep_values(*read);
}

}  // namespace
}  // namespace kavor::reader
