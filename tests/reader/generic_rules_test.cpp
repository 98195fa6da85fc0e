// The generic reading rules, on small records of the test's own.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "air/fields.hpp"
#include "error_of.hpp"
#include "reader/record_reader.hpp"

namespace sample {

enum class Mode : std::uint8_t { Fallback, Stop, Retry };

struct Span {
  std::string id;
  std::uint64_t begin = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

struct Item {
  std::string name;
  std::optional<std::string> note;
  std::optional<std::uint64_t> size;
  std::optional<bool> flag;
  Mode mode = Mode::Fallback;
  std::optional<Mode> second_mode;
  std::vector<std::string> tags;
  std::vector<Span> spans;
  std::map<std::string, std::string> labels;
  std::map<std::string, nlohmann::json> extras;
  std::optional<nlohmann::json> payload;
  std::optional<Span> where;
  std::uint64_t count = 0;
  friend bool operator==(const Item&, const Item&) = default;
};

struct Strict {
  std::optional<std::string> role;
  std::optional<std::uint64_t> timeout_ms;
  friend bool operator==(const Strict&, const Strict&) = default;
};

struct Pair {
  std::vector<Span> inputs;
  std::optional<std::string> output;
  friend bool operator==(const Pair&, const Pair&) = default;
};

}  // namespace sample

namespace kavor::air {

using sample::Item;
using sample::Mode;
using sample::Pair;
using sample::Span;
using sample::Strict;

template <>
struct EnumTraits<Mode> {
  static constexpr std::string_view name = "Mode";
  static constexpr std::array<std::string_view, 3> names{"fallback", "stop", "retry"};
};

#define TEST_F_(R, member, rule)         \
  Field<R, decltype(R::member)> {        \
#member, &R::member, WriteRule::rule \
  }

template <>
struct RecordTraits<Span> {
  static constexpr std::string_view name = "Span";
  static constexpr std::tuple fields{TEST_F_(Span, id, Always), TEST_F_(Span, begin, Always)};
};

template <>
struct RecordTraits<Item> {
  static constexpr std::string_view name = "Item";
  static constexpr std::tuple fields{
      TEST_F_(Item, name, Always),       TEST_F_(Item, note, IfPresent),
      TEST_F_(Item, size, IfPresent),    TEST_F_(Item, flag, IfPresent),
      TEST_F_(Item, mode, Always),       TEST_F_(Item, second_mode, IfPresent),
      TEST_F_(Item, tags, IfNotEmpty),   TEST_F_(Item, spans, Always),
      TEST_F_(Item, labels, IfNotEmpty), TEST_F_(Item, extras, IfNotEmpty),
      TEST_F_(Item, payload, IfPresent), TEST_F_(Item, where, IfPresent),
      TEST_F_(Item, count, Always)};
};

template <>
struct RecordTraits<Strict> {
  static constexpr std::string_view name = "Strict";
  static constexpr std::tuple fields{TEST_F_(Strict, role, IfPresent),
                                     TEST_F_(Strict, timeout_ms, IfPresent)};
};

template <>
struct RecordTraits<Pair> {
  static constexpr std::string_view name = "Pair";
  static constexpr std::tuple fields{TEST_F_(Pair, inputs, Always),
                                     TEST_F_(Pair, output, NullIfAbsent)};
};

#undef TEST_F_

}  // namespace kavor::air

namespace kavor::reader {

using sample::Item;
using sample::Mode;
using sample::Pair;
using sample::Span;
using sample::Strict;

template <>
struct ReaderRules<Span> : DefaultReaderRules {
  static constexpr std::string_view count_expected = "usize";
};

template <>
struct ReaderRules<Strict> : DefaultReaderRules {
  static constexpr bool strict = true;
};

namespace {

using nlohmann::json;

using testing::error_of;

json minimal_item() {
  return json::parse(R"({"name": "a", "mode": "stop", "spans": [], "count": 1})");
}

TEST(ReaderValueDescription, DescribesEveryJsonKind) {
  EXPECT_EQ(describe_json_value(json(nullptr)), "null");
  EXPECT_EQ(describe_json_value(json(true)), "boolean `true`");
  EXPECT_EQ(describe_json_value(json(false)), "boolean `false`");
  EXPECT_EQ(describe_json_value(json(-1)), "integer `-1`");
  EXPECT_EQ(describe_json_value(json(std::uint64_t{18446744073709551615U})),
            "integer `18446744073709551615`");
  EXPECT_EQ(describe_json_value(json(1.0)), "floating point `1.0`");
  EXPECT_EQ(describe_json_value(json(2.5)), "floating point `2.5`");
  EXPECT_EQ(describe_json_value(json("a\"b\\c\n")), R"(string "a\"b\\c\n")");
  EXPECT_EQ(describe_json_value(json::array()), "sequence");
  EXPECT_EQ(describe_json_value(json::object()), "map");
}

TEST(ReaderValueDescription, FloatsInShortestDigits) {
  const struct {
    double value;
    const char* described;
  } cases[] = {
      {1e-7, "floating point `1e-7`"},
      {0.00001, "floating point `0.00001`"},
      {-1e16, "floating point `-1e+16`"},
      {3.132231570226741e16, "floating point `3.132231570226741e+16`"},
      {4.1752050594835e78, "floating point `4.1752050594835e+78`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_json_value(json(c.value)), c.described);
  }
  EXPECT_EQ(error_of<Item>(
                json{{"name", "a"}, {"mode", "stop"}, {"spans", json::array()}, {"count", 1e-7}}),
            "invalid type: floating point `1e-7`, expected u64");
}

TEST(ReaderValueDescription, InvalidUtf8InStringDoesNotThrow) {
  EXPECT_NO_THROW((void)describe_json_value(json(std::string("\xff"))));
}

TEST(ReaderNameList, OneTwoAndMoreNames) {
  const std::array<std::string_view, 1> one{"run"};
  const std::array<std::string_view, 2> two{"value", "source_ref"};
  const std::array<std::string_view, 4> four{"role", "timeout_ms", "distinct_from",
                                             "exclude_signers"};
  EXPECT_EQ(compose_name_list(one), "`run`");
  EXPECT_EQ(compose_name_list(two), "`value` or `source_ref`");
  EXPECT_EQ(compose_name_list(four),
            "one of `role`, `timeout_ms`, `distinct_from`, `exclude_signers`");
}

TEST(ReaderObjectForm, MinimalRecordGetsDefaults) {
  auto item = read_air_record<Item>(minimal_item());
  ASSERT_TRUE(item) << item.error().message;
  EXPECT_EQ(item->name, "a");
  EXPECT_EQ(item->mode, Mode::Stop);
  EXPECT_FALSE(item->note || item->size || item->flag || item->second_mode || item->payload ||
               item->where);
  EXPECT_TRUE(item->tags.empty() && item->labels.empty() && item->extras.empty());
}

TEST(ReaderObjectForm, NullMeansAbsentOnlyForOptionalFields) {
  json value = minimal_item();
  for (const char* key : {"note", "size", "flag", "second_mode", "payload", "where"}) {
    value[key] = nullptr;
  }
  auto item = read_air_record<Item>(std::move(value));
  ASSERT_TRUE(item) << item.error().message;
  EXPECT_EQ(*item, *read_air_record<Item>(minimal_item()));
}

struct BadValueCase {
  const char* key;
  json value;
  const char* message;
};

TEST(ReaderObjectForm, WrongKindsGiveThePlainMessages) {
  const BadValueCase cases[] = {
      {"name", 5, "invalid type: integer `5`, expected a string"},
      {"name", nullptr, "invalid type: null, expected a string"},
      {"note", 5, "invalid type: integer `5`, expected a string"},
      {"count", -1, "invalid value: integer `-1`, expected u64"},
      {"count", 3.0, "invalid type: floating point `3.0`, expected u64"},
      {"count", "3", R"(invalid type: string "3", expected u64)"},
      {"count", nullptr, "invalid type: null, expected u64"},
      {"size", -1, "invalid value: integer `-1`, expected u64"},
      {"size", 2.5, "invalid type: floating point `2.5`, expected u64"},
      {"flag", "true", R"(invalid type: string "true", expected a boolean)"},
      {"tags", nullptr, "invalid type: null, expected a sequence"},
      {"tags", json::object(), "invalid type: map, expected a sequence"},
      {"tags", json::array({"x", nullptr}), "invalid type: null, expected a string"},
      {"spans", nullptr, "invalid type: null, expected a sequence"},
      {"spans", json::array({"x"}), R"(invalid type: string "x", expected struct Span)"},
      {"labels", nullptr, "invalid type: null, expected a map"},
      {"labels", json::array(), "invalid type: sequence, expected a map"},
      {"labels", json{{"a", 5}}, "invalid type: integer `5`, expected a string"},
      {"extras", nullptr, "invalid type: null, expected a map"},
      {"where", 7, "invalid type: integer `7`, expected struct Span"},
      {"mode", nullptr, "invalid type: null, expected string or map"},
      {"mode", true, "invalid type: boolean `true`, expected string or map"},
      {"mode", json::array({"stop"}), "invalid type: sequence, expected string or map"},
      {"mode", 0, "invalid type: integer `0`, expected string or map"},
      {"mode", "Stop", "unknown variant `Stop`, expected one of `fallback`, `stop`, `retry`"},
      {"mode", "", "unknown variant ``, expected one of `fallback`, `stop`, `retry`"},
      {"mode", json::object(), "invalid value: map, expected map with a single key"},
      {"mode", json{{"stop", nullptr}, {"retry", nullptr}},
       "invalid value: map, expected map with a single key"},
      {"mode", json{{"stop", 1}}, "invalid type: integer `1`, expected unit"},
      {"mode", json{{"stop", json::array()}}, "invalid type: sequence, expected unit"},
      {"mode", json{{"stp", 1}},
       "unknown variant `stp`, expected one of `fallback`, `stop`, `retry`"},
      {"second_mode", 1, "invalid type: integer `1`, expected string or map"},
  };
  for (const auto& c : cases) {
    json value = minimal_item();
    value[c.key] = c.value;
    EXPECT_EQ(error_of<Item>(std::move(value)), c.message) << c.key << " = " << c.value;
  }
}

TEST(ReaderObjectForm, AcceptedValueShapes) {
  json value = minimal_item();
  value["mode"] = json{{"retry", nullptr}};
  value["count"] = json(std::int64_t{7});  // a signed non-negative integer is a count
  value["size"] = json(std::uint64_t{18446744073709551615U});
  value["payload"] = false;
  value["extras"] = json{{"b", nullptr}, {"a", json::array({1, -2, 0.5})}};
  value["where"] = json::array({"s", 4});
  value["spans"] = json::array({json{{"id", "o"}, {"begin", 1}}, json::array({"p", 2})});
  value["unknown"] = json{{"anything", -1}};
  auto item = read_air_record<Item>(std::move(value));
  ASSERT_TRUE(item) << item.error().message;
  EXPECT_EQ(item->mode, Mode::Retry);
  EXPECT_EQ(item->count, 7U);
  EXPECT_EQ(item->size, std::uint64_t{18446744073709551615U});
  EXPECT_EQ(item->payload, json(false));
  EXPECT_EQ(item->extras.at("b"), json(nullptr));
  EXPECT_EQ(item->where, (Span{"s", 4}));
  EXPECT_EQ(item->spans, (std::vector<Span>{{"o", 1}, {"p", 2}}));
}

TEST(ReaderObjectForm, ValueErrorsInKeyOrderBeforeMissingKeys) {
  // "count" sorts before "name"; both are wrong.
  EXPECT_EQ(error_of<Item>(json{{"name", 1}, {"count", -1}}),
            "invalid value: integer `-1`, expected u64");
  // A wrong value is reported before any missing key.
  EXPECT_EQ(error_of<Item>(json{{"tags", 1}}), "invalid type: integer `1`, expected a sequence");
  // Missing keys in field order, not key order.
  EXPECT_EQ(error_of<Item>(json::object()), "missing field `name`");
  EXPECT_EQ(error_of<Item>(json{{"name", "a"}, {"count", 1}}), "missing field `mode`");
  // Letter case counts.
  EXPECT_EQ(
      error_of<Item>(json{{"Name", "a"}, {"mode", "stop"}, {"spans", json::array()}, {"count", 1}}),
      "missing field `name`");
  // A nested record's own error passes up unchanged.
  json value = minimal_item();
  value["spans"] = json::array({json{{"id", "x"}}});
  EXPECT_EQ(error_of<Item>(std::move(value)), "missing field `begin`");
}

TEST(ReaderObjectForm, StrictRecordsRejectUnknownKeysInWalkOrder) {
  EXPECT_EQ(error_of<Strict>(json{{"role", "x"}, {"roles", "y"}}),
            "unknown field `roles`, expected `role` or `timeout_ms`");
  // "aaa" sorts before the bad value: the key is reported.
  EXPECT_EQ(error_of<Strict>(json{{"aaa", 1}, {"timeout_ms", -1}}),
            "unknown field `aaa`, expected `role` or `timeout_ms`");
  // "zzz" sorts after it: the value is reported.
  EXPECT_EQ(error_of<Strict>(json{{"zzz", 1}, {"timeout_ms", -1}}),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(error_of<Strict>(json{{"role ", 1}}),
            "unknown field `role `, expected `role` or `timeout_ms`");
  EXPECT_EQ(error_of<Strict>(json{{"a`b", 1}}),
            "unknown field `a`b`, expected `role` or `timeout_ms`");
  auto empty = read_air_record<Strict>(json::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Strict{});
}

TEST(ReaderObjectForm, NullIfAbsentFieldMayBeMissingOrNull) {
  auto missing = read_air_record<Pair>(json{{"inputs", json::array()}});
  auto null = read_air_record<Pair>(json{{"inputs", json::array()}, {"output", nullptr}});
  ASSERT_TRUE(missing && null);
  EXPECT_FALSE(missing->output);
  EXPECT_EQ(*missing, *null);
  EXPECT_EQ(error_of<Pair>(json{{"output", "x"}}), "missing field `inputs`");
}

TEST(ReaderArrayForm, LengthAndLeftoverMessages) {
  EXPECT_EQ(error_of<Span>(json::array()),
            "invalid length 0, expected struct Span with 2 elements");
  EXPECT_EQ(error_of<Span>(json::array({"a", 1, 2})),
            "invalid length 3, expected fewer elements in array");
  // An element's error comes before the leftover check.
  EXPECT_EQ(error_of<Span>(json::array({"a", -1, 2})),
            "invalid value: integer `-1`, expected usize");
  EXPECT_EQ(error_of<Span>(json::array({"a", 2.0})),
            "invalid type: floating point `2.0`, expected usize");
  // The optional position of a NullIfAbsent field must be there.
  EXPECT_EQ(error_of<Pair>(json::array({json::array()})),
            "invalid length 1, expected struct Pair with 2 elements");
  auto pair = read_air_record<Pair>(json::array({json::array(), nullptr}));
  ASSERT_TRUE(pair);
  EXPECT_FALSE(pair->output);
  // A record without required positions has no length message.
  auto strict = read_air_record<Strict>(json::array());
  ASSERT_TRUE(strict);
  auto timeout = read_air_record<Strict>(json::array({nullptr, 30000}));
  ASSERT_TRUE(timeout);
  EXPECT_EQ(timeout->timeout_ms, 30000U);
  EXPECT_EQ(error_of<Strict>(json::array({nullptr, nullptr, nullptr})),
            "invalid length 3, expected fewer elements in array");
}

TEST(ReaderArrayForm, DefaultedPositionsInTheMiddleMustBeWrittenOut) {
  // Positions: name, note, size, flag, mode, ...; stopping after note reports mode (4).
  EXPECT_EQ(error_of<Item>(json::array({"a", nullptr})),
            "invalid length 4, expected struct Item with 13 elements");
  json full = json::array({"a", nullptr, nullptr, nullptr, "stop", nullptr, json::array(),
                           json::array(), json::object(), json::object(), nullptr, nullptr, 1});
  auto item = read_air_record<Item>(json(full));
  ASSERT_TRUE(item) << item.error().message;
  EXPECT_EQ(*item, *read_air_record<Item>(minimal_item()));
  full[6] = nullptr;
  EXPECT_EQ(error_of<Item>(std::move(full)), "invalid type: null, expected a sequence");
}

TEST(ReaderDispatch, OtherKindsFailWithTheStructText) {
  EXPECT_EQ(error_of<Span>(json("x")), R"(invalid type: string "x", expected struct Span)");
  EXPECT_EQ(error_of<Span>(json(nullptr)), "invalid type: null, expected struct Span");
  EXPECT_EQ(error_of<Span>(json(1)), "invalid type: integer `1`, expected struct Span");
}

}  // namespace
}  // namespace kavor::reader
