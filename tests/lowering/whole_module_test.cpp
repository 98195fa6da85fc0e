// A module using every declaration kind, statement kind and expression variant lowers to
// a document that reads back equal in object and in array form, and whose text rendering
// is the same on every run.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "air/writer.hpp"
#include "index/build_index.hpp"
#include "lowering/lower_module.hpp"
#include "reader/read_air.hpp"
#include "reshape.hpp"
#include "syntax/parse.hpp"

namespace {

using kavor::reader::testing::reshape;
using kavor::reader::testing::Shape;

// Binary mode keeps the bytes unchanged. A missing file yields empty text, which the caller's
// ASSERT_FALSE catches.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns nullopt only when parsing fails. Index and lowering diagnostics are reported as
// failures, but lowering is still attempted.
std::optional<kavor::air::AirDocument> compile(const std::string& text) {
  auto parsed = kavor::syntax::parse_source("everything.kv", text);
  EXPECT_TRUE(parsed.module.has_value());
  if (!parsed.module) return std::nullopt;
  auto index = kavor::index::build_module_declaration_index(*parsed.module);
  EXPECT_TRUE(index.diagnostics.empty());
  auto outcome = kavor::lowering::lower_module(index, *parsed.module);
  EXPECT_TRUE(outcome.diagnostics.empty());
  return outcome.document;
}

// The counts per definition kind and graph count are checked against the source at
// KAVOR_WHOLE_MODULE_SOURCE.
TEST(WholeModule, EveryKindLowersAndReadsBackInBothForms) {
  const std::string text = read_text(KAVOR_WHOLE_MODULE_SOURCE);
  ASSERT_FALSE(text.empty());
  auto document = compile(text);
  ASSERT_TRUE(document.has_value());
  const auto& definitions = document->definitions;
  EXPECT_EQ(definitions.types.size(), 2U);
  EXPECT_EQ(definitions.functions.size(), 1U);
  EXPECT_EQ(definitions.tools.size(), 1U);
  EXPECT_EQ(definitions.skills.size(), 1U);
  EXPECT_EQ(definitions.agents.size(), 2U);
  EXPECT_EQ(definitions.strategies.size(), 3U);
  EXPECT_EQ(definitions.triggers.size(), 2U);
  EXPECT_EQ(document->execution_graphs.size(), 5U);

  auto value = kavor::air::write_air_document_value(*document);
  ASSERT_TRUE(value.has_value());
  // The written value is reshaped into object form and array form, and each must read back equal
  // to the document.
  for (Shape shape : {Shape::Objects, Shape::Arrays}) {
    auto read =
        kavor::reader::read_air_document(reshape<kavor::air::AirDocument>(*value, shape, 0));
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(*read == *document);
  }

  // A second, independent compile of the same text must render byte-identical pretty text.
  auto first = kavor::air::write_air_document_pretty(*document);
  auto again = compile(text);
  ASSERT_TRUE(again.has_value());
  auto second = kavor::air::write_air_document_pretty(*again);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(*first, *second);
}

}  // namespace
