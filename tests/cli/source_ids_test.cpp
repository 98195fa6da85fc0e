#include "cli/source_ids.hpp"

#include <gtest/gtest.h>

namespace kavor::cli {
namespace {

nlohmann::json with_id(nlohmann::json id) {
  return {{"source_ref", {{"source_id", std::move(id)}}}};
}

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
  nlohmann::json not_an_object = {{"source_ref", "/p/a.kv"}};
  relativize_source_ids(not_an_object, root);
  EXPECT_EQ(not_an_object, (nlohmann::json{{"source_ref", "/p/a.kv"}}));
  nlohmann::json everywhere = {
      {"a", {with_id("/p/a.kv"), {{"b", with_id("/p/b.kv")}}}},
      {"source_ref", {{"source_id", "/p/c.kv"}, {"x", with_id("/p/d.kv")}}}};
  relativize_source_ids(everywhere, split_path("/"));
  EXPECT_EQ(everywhere,
            (nlohmann::json{{"a", {with_id("p/a.kv"), {{"b", with_id("p/b.kv")}}}},
                            {"source_ref", {{"source_id", "p/c.kv"}, {"x", with_id("p/d.kv")}}}}));
}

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

}  // namespace
}  // namespace kavor::cli
