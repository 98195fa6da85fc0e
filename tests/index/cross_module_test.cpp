// The cross-module tables: merging by the one list of tables, and the read-only view that tells
// an observer of every lookup that finds nothing.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "index/declaration_index.hpp"

namespace kavor::index {
namespace {

class Misses final : public LookupMisses {
 public:
  void missed(std::string_view key) override { keys.emplace_back(key); }
  std::vector<std::string> keys;
};

// One entry in each table, under a key of its own.
CrossModuleTables one_of_each(std::string_view module) {
  const std::string m(module);
  CrossModuleTables tables;
  tables.record_types["type:" + m + "/R"] = {{"f", FieldContract{"builtin:Int", {}, {}, {}}}};
  tables.enum_types["type:" + m + "/E"] = {"a"};
  tables.callable_by_rules["agent:" + m + "/A"] = {
      air::AirCallableBy{"strategy:" + m + "/S", "strategy", {}}};
  tables.callable_by_callers["agent:" + m + "/A"] = {"strategy:" + m + "/S"};
  tables.tool_memory_accesses["tool:" + m + "/T"] = {
      air::AirMemoryAccess{"memory:" + m + "/W", "read", {}}};
  return tables;
}

// Each lookup of the view, by the key it takes, found or not.
struct Lookup {
  const char* name;
  std::function<bool(const CrossModuleView&, std::string_view)> found;
  std::string key;  // of module `m`
};

const std::vector<Lookup> lookups = {
    {"record_fields", [](auto& v, auto k) { return v.record_fields(k) != nullptr; }, "type:m/R"},
    {"enum_members", [](auto& v, auto k) { return v.enum_members(k) != nullptr; }, "type:m/E"},
    {"callable_by_rules", [](auto& v, auto k) { return v.callable_by_rules(k) != nullptr; },
     "agent:m/A"},
    {"callable_by_callers", [](auto& v, auto k) { return v.callable_by_callers(k) != nullptr; },
     "agent:m/A"},
    {"tool_memory_accesses", [](auto& v, auto k) { return v.tool_memory_accesses(k) != nullptr; },
     "tool:m/T"},
};

TEST(CrossModuleView, EveryLookupThatFindsNothingIsTold) {
  const CrossModuleTables tables = one_of_each("m");
  for (const Lookup& lookup : lookups) {
    Misses misses;
    const CrossModuleView view(tables, &misses);
    EXPECT_TRUE(lookup.found(view, lookup.key)) << lookup.name;
    EXPECT_TRUE(misses.keys.empty()) << lookup.name;
    EXPECT_FALSE(lookup.found(view, "type:later/X")) << lookup.name;
    EXPECT_EQ(misses.keys, std::vector<std::string>{"type:later/X"}) << lookup.name;
    // Without an observer, or over no tables, lookups find the same and tell nobody.
    EXPECT_TRUE(lookup.found(CrossModuleView(tables), lookup.key)) << lookup.name;
    Misses nothing_there;
    EXPECT_FALSE(lookup.found(CrossModuleView(), lookup.key)) << lookup.name;
    EXPECT_FALSE(lookup.found(CrossModuleView(CrossModuleTables{}, &nothing_there), lookup.key));
    EXPECT_EQ(nothing_there.keys, std::vector<std::string>{lookup.key}) << lookup.name;
  }
}

TEST(CrossModuleTables, MergeMovesEveryTableAndTheLaterEntryWins) {
  CrossModuleTables merged = one_of_each("m");
  CrossModuleTables later = one_of_each("m");
  later.record_types["type:m/R"] = {};
  later.enum_types["type:m/E"] = {"b"};
  later.callable_by_callers["agent:m/A"] = {};
  CrossModuleTables expected = later;
  merge_cross_module_tables(expected, one_of_each("n"));
  merge_cross_module_tables(merged, std::move(later));
  merge_cross_module_tables(merged, one_of_each("n"));
  EXPECT_EQ(merged, expected);
  EXPECT_EQ(later, CrossModuleTables{});
  const CrossModuleView view(merged);
  for (const Lookup& lookup : lookups) {
    std::string of_n = lookup.key;
    of_n.replace(of_n.find(":m/"), 3, ":n/");
    EXPECT_TRUE(lookup.found(view, of_n)) << lookup.name;
  }
  EXPECT_TRUE(view.record_fields("type:m/R")->empty());
  EXPECT_EQ(*view.enum_members("type:m/E"), TextSet{"b"});
}

}  // namespace
}  // namespace kavor::index
