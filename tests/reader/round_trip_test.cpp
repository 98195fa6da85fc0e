// Documents written by the value writer read back equal, in object form, in array
// form and in forms that alternate by depth.
#include <gtest/gtest.h>

#include <string>

#include "air/writer.hpp"
#include "fixture.hpp"
#include "reader/read_air.hpp"
#include "reshape.hpp"

namespace kavor::reader {
namespace {

using nlohmann::json;
using namespace kavor::air;
using testing::reshape;
using testing::Shape;

// A writer failure fails the current test without stopping it, and yields a null json so the later
// read reports its own error.
json written(const AirDocument& document) {
  auto value = write_air_document_value(document);
  EXPECT_TRUE(value.has_value());
  return value ? *value : json();
}

struct RoundTripCase {
  const char* name;
  AirDocument document;
};

class ReaderRoundTrip : public ::testing::TestWithParam<Shape> {};

TEST_P(ReaderRoundTrip, WrittenDocumentsReadBackEqual) {
  const RoundTripCase cases[] = {
      {"full", testing::full_document()},
      {"minimal", testing::minimal_document()},
      {"empty", AirDocument{}},
  };
  for (const auto& c : cases) {
    // Every case is reshaped into the parameter's form, starting at depth 0, before it is read.
    json value = reshape<AirDocument>(written(c.document), GetParam(), 0);
    auto read = read_air_document(std::move(value));
    ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().message;
    EXPECT_TRUE(*read == c.document) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ReaderRoundTrip,
                         ::testing::Values(Shape::Objects, Shape::Arrays, Shape::ArraysAtEvenDepth,
                                           Shape::ArraysAtOddDepth));

TEST(ReaderRoundTripShapes, ArrayFormReallyUsesArraysAndLeavesOffTrailingDefaults) {
  json arrays = reshape<AirDocument>(written(testing::full_document()), Shape::Arrays, 0);
  ASSERT_TRUE(arrays.is_array());
  // Nine positions remain after the trailing fields that may be left out are trimmed.
  EXPECT_EQ(arrays.size(), 9U);
  // The graph is a record inside a vector at depth 1, and Arrays makes records at every depth
  // arrays.
  const json& graph = arrays[7][0];
  ASSERT_TRUE(graph.is_array());
  // An edge without source_ref has three positions, one with it four.
  EXPECT_EQ(graph[4][0].size(), 4U);
  EXPECT_EQ(graph[4][1].size(), 3U);
  json alternate =
      reshape<AirDocument>(written(testing::full_document()), Shape::ArraysAtOddDepth, 0);
  EXPECT_TRUE(alternate.is_object());
  // With odd depths as arrays, the document at depth 0 stays an object while its depth-1 records
  // become arrays.
  EXPECT_TRUE(alternate["module"].is_array());
  EXPECT_TRUE(alternate["execution_graphs"][0].is_array());
  // Position 3 of a depth-1 graph holds records at depth 2, which stay objects.
  EXPECT_TRUE(alternate["execution_graphs"][0][3][0].is_object());
}

TEST(ReaderRoundTripShapes, ParsedTextRenderingReadsBackEqual) {
  for (const AirDocument& document : {testing::full_document(), testing::minimal_document()}) {
    auto text = write_air_document_pretty(document);
    ASSERT_TRUE(text.has_value());
    // Parses with no callback and exceptions off, so bad text yields a discarded value, which the
    // next line checks.
    json parsed = json::parse(*text, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded());
    auto read = read_air_document(std::move(parsed));
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_TRUE(*read == document);
  }
}

TEST(ReaderEntry, ConstReferenceLeavesTheValueAndReadsTheSame) {
  const json value = written(testing::full_document());
  const json copy = value;
  // Reading from a const reference must leave the value untouched; the next check compares it with
  // the copy taken beforehand.
  auto read = read_air_document(value);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(value, copy);
  EXPECT_TRUE(*read == testing::full_document());
}

TEST(ReaderEntry, NullDefaultReadsBackAsNoDefault) {
  AirDocument document = testing::minimal_document();
  // A default explicitly holding JSON null must read back as no default at all.
  document.definitions.types[0].fields[0].default_ = json(nullptr);
  auto read = read_air_document(written(document));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_FALSE(read->definitions.types[0].fields[0].default_.has_value());
}

}  // namespace
}  // namespace kavor::reader
