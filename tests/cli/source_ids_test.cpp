// Source ids rewritten relative to the root, on deep JSON values and on documents.

#include "cli/source_ids.hpp"

#include <gtest/gtest.h>

#include "air/writer.hpp"
#include "reader/read_air.hpp"

namespace kavor::cli {
namespace {

// Wraps an id the way documents hold it: {"source_ref": {"source_id": id}}.
nlohmann::json with_id(nlohmann::json id) {
  return {{"source_ref", {{"source_id", std::move(id)}}}};
}

// Only ids under the root are rewritten: the root itself becomes "", and "/pq" doesn't match "/p".
// Relative ids and non-string ids stay as they are. A rewritten id that isn't UTF-8 comes out as
// lossy text.
TEST(SourceIdsTest, RewritesIdsUnderTheRootComponentWise) {
  const SourcePath root = split_path("/p");
  struct Case {
    nlohmann::json id;
    nlohmann::json expected;
  };
  const std::vector<Case> cases = {
      {"/p/src/main.kv", "src/main.kv"},
      {"/p", ""},
      {"/pq/a.kv", "/pq/a.kv"},
      {"/p/a\\b.kv", "a\\b.kv"},  // a backslash is part of a POSIX name
      {"/p/x/\xFF.kv", "x/\xEF\xBF\xBD.kv"},
      {"p/a.kv", "p/a.kv"},
      {7, 7},
  };
  for (const Case& c : cases) {
    nlohmann::json value = with_id(c.id);
    relativize_source_ids(value, root);
    EXPECT_EQ(value, with_id(c.expected)) << c.id;
  }
  // A source_ref that isn't an object is left unchanged.
  nlohmann::json not_an_object = {{"source_ref", "/p/a.kv"}};
  relativize_source_ids(not_an_object, root);
  EXPECT_EQ(not_an_object, (nlohmann::json{{"source_ref", "/p/a.kv"}}));
  // Ids are found at any depth in arrays and objects, including inside another source_ref's
  // siblings. With the root "/", only the leading slash goes.
  nlohmann::json everywhere = {
      {"a", {with_id("/p/a.kv"), {{"b", with_id("/p/b.kv")}}}},
      {"source_ref", {{"source_id", "/p/c.kv"}, {"x", with_id("/p/d.kv")}}}};
  relativize_source_ids(everywhere, split_path("/"));
  EXPECT_EQ(everywhere,
            (nlohmann::json{{"a", {with_id("p/a.kv"), {{"b", with_id("p/b.kv")}}}},
                            {"source_ref", {{"source_id", "p/c.kv"}, {"x", with_id("p/d.kv")}}}}));
}

// 5000 levels of arrays and objects around the id; the walk has to reach the innermost one and
// rewrite it.
TEST(SourceIdsTest, WalksDeepValuesWithoutRecursion) {
  nlohmann::json value = with_id("/p/deep.kv");
  for (int level = 0; level < 5000; ++level) {
    nlohmann::json outer = nlohmann::json::array();
    outer.push_back(nlohmann::json{{"inner", std::move(value)}});
    value = std::move(outer);
  }
  relativize_source_ids(value, split_path("/p"));
  const nlohmann::json* at = &value;
  while (at->is_array()) at = &(*at)[0]["inner"];
  EXPECT_EQ(*at, with_id("deep.kv"));
}

// The rewrite on the document gives what the JSON value round trip gives, free values included.
TEST(SourceIdsTest, DocumentRewriteMatchesTheValueRoundTrip) {
  // Builds a SourceRef from the given id and fixed position numbers, so only the id varies between
  // refs.
  const auto at = [](std::string id) { return air::SourceRef{std::move(id), 0, 1, 0, 0, 0, 1}; };
  air::AirDocument document;
  document.module = {"module:m", "m", at("/p/src/m.kv")};
  document.imports.push_back({"type", "T", "lib", "lib:type/T", at("/p/src/lib.kv")});
  // Lies outside /p, so its id must stay absolute.
  document.imports.push_back({"type", "U", "far", "far:type/U", at("/q/far.kv")});
  air::AirType type{"m:type/T", "T", {}, {}, at("/p/src/m.kv")};
  air::AirTypeField field{"f", "builtin:Int", {}, std::nullopt, at("/p/src/m.kv")};
  // Free values: an object of the same shape is rewritten too, at any depth.
  field.constraints["source_ref"] = {{"source_id", "/p/free.kv"}};
  field.constraints["max"] = 3;
  field.default_ = {{"a", {with_id("/p/deep/x.kv"), with_id(5), with_id("/elsewhere")}}};
  type.fields.push_back(field);
  document.definitions.types.push_back(type);
  air::AirFlowGraph graph;
  graph.id = "graph:m:function/F";
  graph.owner_ref = "m:function/F";
  graph.source_ref = at("/p/src/m.kv");
  graph.edges.push_back({"a", "b", air::AirFlowEdgeRole::Next, at("/p/src/m.kv")});
  // An edge with no source_ref has to come through both paths unchanged.
  graph.edges.push_back({"b", "c", air::AirFlowEdgeRole::Next, std::nullopt});
  document.execution_graphs.push_back(graph);

  const SourcePath root = split_path("/p");
  // Reference result: write the document to JSON, rewrite the ids there, then read it back.
  // relativize_document_source_ids on the original document must then give an equal document.
  nlohmann::json value = air::write_air_document_value(document).value();
  relativize_source_ids(value, root);
  const auto read_back = reader::read_air_document(std::move(value));
  ASSERT_TRUE(read_back) << read_back.error().message;

  relativize_document_source_ids(document, root);
  EXPECT_EQ(document, *read_back);
  EXPECT_EQ(document.imports[0].source_ref.source_id, "src/lib.kv");
  EXPECT_EQ(document.imports[1].source_ref.source_id, "/q/far.kv");
  EXPECT_EQ(document.definitions.types[0].fields[0].constraints.at("source_ref"),
            (nlohmann::json{{"source_id", "free.kv"}}));
  // Equal documents must also print the same pretty text.
  EXPECT_EQ(air::write_air_document_pretty(document), air::write_air_document_pretty(*read_back));
}

}  // namespace
}  // namespace kavor::cli
