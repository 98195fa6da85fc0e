// JSON values far deeper than any call stack: copied, normalised and written without
// recursion, and destroyed without crashing.
#include "deep_json.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "air/json_text.hpp"
#include "air/json_value.hpp"
#include "air/writer.hpp"
#include "small_stack.hpp"

namespace kavor::air {
namespace {

using Json = nlohmann::json;
using kavor::testing::deep_json;
using kavor::testing::deep_json_leaf;
using kavor::testing::run_on_small_stack;

// A million levels are used for the copy and value tests. The constraint uses the shorter second
// depth, so that one record holds two deep values.
constexpr std::size_t deep = kavor::testing::deep_levels;
constexpr std::size_t constraint_depth = kavor::testing::second_deep_levels;

// Pretty text grows with the square of the depth, so the text writers are checked at a
// modest depth on a stack far too small for one frame per level.
constexpr std::size_t text_depth = 2'000;
// 64 KiB of stack. At 2,000 levels that leaves about 32 bytes per level, far too little for one
// frame per level.
constexpr std::size_t small_stack = 64 * 1024;

TEST(AirDeepJson, CopiesKeepEveryKindAndOrder) {
  // Covers every JSON kind, object keys out of order, negative zero and the largest unsigned
  // 64-bit integer.
  const Json value = Json::parse(
      R"({"b": [1, -2, 2.5, "t", null, true, {}, []], "a": {"z": 0, "y": [-0.0, 18446744073709551615]}})");
  EXPECT_EQ(copy_json_value(value), value);
  // The normalising copy turns non-negative integers into unsigned ones, keeps negative integers
  // signed and leaves floats as floats.
  const Json normalized = copy_json_value_unsigned(Json{{"n", 3}, {"m", -3}, {"f", 3.0}});
  EXPECT_TRUE(normalized["n"].is_number_unsigned());
  EXPECT_TRUE(normalized["m"].is_number_integer() && !normalized["m"].is_number_unsigned());
  EXPECT_TRUE(normalized["f"].is_number_float());
  // nlohmann's equality treats 3 and 3U as equal. The kind checks above carry the normalisation;
  // this line checks only the values.
  EXPECT_EQ(normalized, (Json{{"n", 3U}, {"m", -3}, {"f", 3.0}}));
}

TEST(AirDeepJson, CopiesAMillionLevels) {
  const Json value = deep_json(deep, Json(7));
  const Json copy = copy_json_value(value);
  // deep_json_leaf returns nullptr as soon as any level has lost its shape, so a non-null leaf
  // shows that the whole chain was copied.
  const Json* leaf = deep_json_leaf(copy, deep);
  ASSERT_NE(leaf, nullptr);
  // The plain copy keeps the leaf signed. Only the normalising copy below makes it unsigned.
  EXPECT_EQ(leaf->type(), Json::value_t::number_integer);

  // Taken from the same source value, which the last assertion checks is still intact after both
  // copies.
  const Json normalized = copy_json_value_unsigned(value);
  leaf = deep_json_leaf(normalized, deep);
  ASSERT_NE(leaf, nullptr);
  EXPECT_TRUE(leaf->is_number_unsigned());
  EXPECT_EQ(leaf->get<std::uint64_t>(), 7U);
  // The source is left as it was.
  ASSERT_NE(deep_json_leaf(value, deep), nullptr);
}

TEST(AirDeepJson, ValueRenderingOfAMillionLevels) {
  AirTypeField field;
  field.name = "deep";
  field.default_ = deep_json(deep, Json(7));
  field.constraints.emplace("max", deep_json(constraint_depth, Json(2.5)));
  // Both the default and a constraint are deep, so the value writer must walk two deep values in
  // one record.
  const auto written = write_air_record_value(field);
  ASSERT_TRUE(written.has_value());
  const Json* leaf = deep_json_leaf(written->at("default"), deep);
  ASSERT_NE(leaf, nullptr);
  // The value rendering makes the integer 7 unsigned, just as copy_json_value_unsigned does.
  EXPECT_TRUE(leaf->is_number_unsigned());
  leaf = deep_json_leaf(written->at("constraints").at("max"), constraint_depth);
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(leaf->get<double>(), 2.5);
}

TEST(AirDeepJson, TextWritersNeedNoFramePerLevel) {
  const Json value = deep_json(text_depth, Json(-1));
  AirTypeField field;
  field.default_ = deep_json(text_depth, Json(0.5));
  std::expected<std::string, JsonError> text, pretty, failed;
  // All three writes run on the small thread. A writer that took one frame per level would
  // overflow that stack instead of returning.
  run_on_small_stack(small_stack, [&] {
    text = write_json_text(value);
    pretty = write_air_record_pretty(field);
    // The infinity sits at the bottom of 2,000 levels, so the error has to make its way out of a
    // deep walk.
    failed = write_json_text(deep_json(text_depth, Json(std::numeric_limits<double>::infinity())));
  });
  ASSERT_TRUE(text.has_value());
  // Two spaces of indent per level, with arrays and single-key objects taking turns from the
  // outside in.
  EXPECT_TRUE(text->starts_with("[\n  {\n    \"k\": [\n      {\n        \"k\": ["));
  const Json reparsed = Json::parse(*text);
  const Json* leaf = deep_json_leaf(reparsed, text_depth);
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(leaf->get<std::int64_t>(), -1);
  // The leaf is the value of key "k" in the innermost object. That object's closing brace is
  // indented 2 × 1999 spaces, and the closing bracket of the array around it 2 × 1998.
  EXPECT_NE(text->find("\"k\": -1\n" + std::string(2 * (text_depth - 1), ' ') + "}\n" +
                       std::string(2 * (text_depth - 2), ' ') + "]"),
            std::string::npos);
  // The text ends with the second level's array closing at four spaces, the first level's object
  // at two, and the outermost array at column zero.
  EXPECT_TRUE(text->ends_with("\n    ]\n  }\n]"));

  ASSERT_TRUE(pretty.has_value());
  const Json field_value = Json::parse(*pretty);
  leaf = deep_json_leaf(field_value.at("default"), text_depth);
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(leaf->get<double>(), 0.5);

  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "JSON cannot hold a non-finite number");
}

}  // namespace
}  // namespace kavor::air
