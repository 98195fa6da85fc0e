// Building the declaration index: tables, imports, signatures, access rules and the
// effect closure.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index/build_index.hpp"
#include "index_fixture.hpp"

namespace kavor::index::test {
namespace {

// Gathers just the diagnostic codes, in order, so a whole list can be compared in one expectation.
std::vector<air::DiagnosticCode> codes(const ModuleDeclarationIndex& index) {
  std::vector<air::DiagnosticCode> out;
  for (const auto& d : index.diagnostics) out.push_back(d.code);
  return out;
}

// Even an empty module holds the builtin Approval record with 7 fields. Its field source refs
// point at the module's own source.
TEST(DeclarationIndex, EmptyModuleHoldsOnlyTheApprovalRecord) {
  auto module = parse_module("module acme.core\n");
  ModuleDeclarationIndex index = build_module_declaration_index(module);
  EXPECT_EQ(index.module_name, "acme.core");
  EXPECT_TRUE(index.diagnostics.empty());
  EXPECT_TRUE(index.declaration_table.empty());
  EXPECT_TRUE(index.enum_types.empty());
  EXPECT_TRUE(index.effectful_ids.empty());
  ASSERT_EQ(index.record_types.size(), 1u);
  const FieldContractMap& approval = index.record_types.at("builtin:Approval");
  ASSERT_EQ(approval.size(), 7u);
  EXPECT_EQ(approval.at("subject_ref").type_ref, "optional:builtin:Text");
  EXPECT_EQ(approval.at("attested_roles").type_ref, "list:builtin:Text");
  EXPECT_EQ(approval.at("decision").source_ref,
            syntax::to_source_ref(module.source_ref, module.source_id));
}

// A tool and an agent share the name Lookup. The later agent owns the table entry, including its
// inputs and output, and only one DuplicateDefinition is reported.
TEST(DeclarationIndex, LaterDeclarationWinsItsName) {
  ModuleDeclarationIndex index = build_module_declaration_index(parse_module(
      "module m\ntool Lookup\n    takes a as Int\nagent Lookup\n    responsibility \"r\"\n"
      "    takes b as Text\n    gives Int\n"));
  EXPECT_EQ(codes(index), std::vector{air::DiagnosticCode::DuplicateDefinition});
  EXPECT_EQ(index.diagnostics[0].source_ref->start_line, 3u);
  const DeclarationEntry& entry = index.declaration_table.at("Lookup");
  EXPECT_EQ(entry.id, "agent:m/Lookup");
  EXPECT_EQ(entry.kind, DeclarationKind::agent);
  EXPECT_EQ(entry.inputs, (std::vector<DeclarationInput>{{"b", "builtin:Text"}}));
  EXPECT_EQ(entry.output_type, "builtin:Int");
  // The tool still gets its (empty) access list.
  EXPECT_TRUE(index.tool_memory_accesses.contains("tool:m/Lookup"));
}

// An imported define becomes an imported constant entry. Imported triggers and enums add no entry.
// The second import of Invoice leaves the first one, from billing, in place. The local function
// Fetch replaces the imported tool without a diagnostic, and its unknown parameter type Missing is
// left unresolved, also without a diagnostic.
TEST(DeclarationIndex, ImportsMakeUnresolvedEntries) {
  ModuleDeclarationIndex index = build_module_declaration_index(parse_module(
      "module m\nimport define Limit from billing\nimport trigger Nightly from billing\n"
      "import enum Color from billing\nimport tool Fetch from billing\n"
      "import type Invoice from billing\nimport type Invoice from other\n"
      "function Fetch\n    takes items as List of Invoice, other as Missing\n    do\n        "
      "stop\n"));
  EXPECT_TRUE(index.diagnostics.empty());
  EXPECT_EQ(
      index.declaration_table.at("Limit"),
      (DeclarationEntry{
          "constant:billing/Limit", {}, std::nullopt, true, false, DeclarationKind::constant}));
  EXPECT_FALSE(index.declaration_table.contains("Nightly"));
  EXPECT_FALSE(index.declaration_table.contains("Color"));
  EXPECT_EQ(index.declaration_table.at("Invoice").id, "type:billing/Invoice");
  const DeclarationEntry& fetch = index.declaration_table.at("Fetch");
  EXPECT_FALSE(fetch.imported);
  EXPECT_EQ(fetch.inputs, (std::vector<DeclarationInput>{{"items", "list:type:billing/Invoice"},
                                                         {"other", std::nullopt}}));
  EXPECT_EQ(fetch.output_type, std::nullopt);
}

// Three copies of red give two DuplicateEnumVariant findings and a set holding one member. A
// default of 3 is stored as JSON 3, and none(Text) is stored as an object with present set to
// false.
TEST(DeclarationIndex, EnumMembersAndRecordFields) {
  ModuleDeclarationIndex index = build_module_declaration_index(
      parse_module("module m\nenum Color\n    red\n    red\n    red\ntype Order\n    total is Int "
                   "min 1 default 3\n    note is Optional of Text default none(Text)\n"));
  EXPECT_EQ(codes(index), (std::vector{air::DiagnosticCode::DuplicateEnumVariant,
                                       air::DiagnosticCode::DuplicateEnumVariant}));
  EXPECT_EQ(index.diagnostics[1].source_ref->start_line, 4u);
  EXPECT_EQ(index.enum_types.at("type:m/Color"), (TextSet{"red"}));
  const FieldContractMap& order = index.record_types.at("type:m/Order");
  EXPECT_EQ(order.at("total").type_ref, "builtin:Int");
  EXPECT_EQ(order.at("total").default_, nlohmann::json(3));
  EXPECT_EQ(order.at("note").default_, (nlohmann::json{{"present", false}}));
}

// Unqualified Reviewer and billing.Reviewer both resolve to agent:billing/Reviewer, so the second
// is the duplicate. Remote resolves through its import to partner, and an agent without rules gets
// an empty list.
TEST(DeclarationIndex, CallableByRules) {
  ModuleDeclarationIndex index = build_module_declaration_index(parse_module(
      "module billing\nimport agent Remote from partner\nagent Reviewer\n    responsibility "
      "\"r\"\nagent Checker\n    responsibility \"c\"\n    callable_by agent Reviewer\n"
      "    callable_by agent billing.Reviewer\n    callable_by agent acme.core.Reviewer\n"
      "    callable_by agent Remote\n"));
  EXPECT_EQ(codes(index), std::vector{air::DiagnosticCode::DuplicateCallableByRule});
  std::vector<std::string> refs;
  for (const auto& rule : index.callable_by_rules.at("agent:billing/Checker")) {
    refs.push_back(rule.caller_ref);
  }
  // A qualified caller splits at its last dot: module names hold dots, names do not.
  EXPECT_EQ(refs, (std::vector<std::string>{"agent:billing/Reviewer", "agent:acme.core/Reviewer",
                                            "agent:partner/Remote"}));
  EXPECT_TRUE(index.callable_by_rules.at("agent:billing/Reviewer").empty());
}

// The tool's "requires network" is the source of the effect, and it spreads up the call chain:
// Work calls Fetch, and Plan calls Work. Imported skills and strategies count as effectful, but an
// imported function does not. The effect-free Ping and Pong cycle ends without being marked. A
// call nested under if, else and for still marks Nested, and the unknown Nowhere adds no
// diagnostic.
TEST(DeclarationIndex, EffectClosure) {
  ModuleDeclarationIndex index = build_module_declaration_index(
      parse_module("module m\nimport skill Remote from other\nimport function Helper from other\n"
                   "import strategy Later from other\n"
                   "strategy Plan\n    do\n        Work\n"
                   "skill Work\n    do\n        Fetch\n"
                   "tool Fetch\n    requires network\n"
                   "skill Ping\n    do\n        Pong\nskill Pong\n    do\n        Ping\n"
                   "function Nested\n    do\n        if true\n            stop\n        else\n"
                   "            for x in [1]\n                Remote\n"
                   "function Pure\n    do\n        Helper\n        Nowhere\n"));
  EXPECT_TRUE(index.diagnostics.empty()) << index.diagnostics[0].message;
  EXPECT_EQ(index.effectful_ids,
            (TextSet{"strategy:m/Plan", "skill:m/Work", "tool:m/Fetch", "skill:other/Remote",
                     "strategy:other/Later", "function:m/Nested"}));
}

TEST(DeclarationIndex, EffectClosureFollowsEveryCallOfAStatement) {
  // The one statement of Mixed calls a pure function first and the tool after it, both
  // inside nested blocks.
  ModuleDeclarationIndex index = build_module_declaration_index(
      parse_module("module m\ntool Fetch\n    requires network\n"
                   "function Quiet\n    do\n        stop\n"
                   "skill Mixed\n    do\n        if true\n            Quiet\n"
                   "            while true\n                Fetch\n"));
  EXPECT_TRUE(index.diagnostics.empty()) << index.diagnostics[0].message;
  // Quiet stays pure, while Mixed is effectful even though its first call is pure.
  EXPECT_EQ(index.effectful_ids, (TextSet{"tool:m/Fetch", "skill:m/Mixed"}));
}

// Building twice from the same module gives equal indexes, including the diagnostics from the
// duplicate memory, the duplicate enum variant and min above max.
TEST(DeclarationIndex, BuildIsPure) {
  auto module = parse_module(
      "module m\nmemory Notes\nmemory Notes\ntool T\n    uses memory Notes read\n"
      "enum E\n    a\n    a\ntype R\n    x is Int min 3 max 1\n");
  EXPECT_EQ(build_module_declaration_index(module), build_module_declaration_index(module));
}

// A hand-built chain of 5000 nested while loops wraps one call to Fetch. Whether the call counts
// comes from the id set passed in, not from the entry, so an empty set gives false.
TEST(DeclarationIndex, EffectWalkHandlesDeepNesting) {
  using syntax::StatementAst;
  DeclarationTable table;
  table.emplace("Fetch", DeclarationEntry{
                             "tool:m/Fetch", {}, std::nullopt, false, true, DeclarationKind::tool});
  StatementAst statement{StatementAst::Call{syntax::TextView::kept("Fetch"), {}, std::nullopt}, {}};
  for (int i = 0; i < 5000; ++i) {
    std::vector<StatementAst> body;
    body.push_back(std::move(statement));
    statement = StatementAst{
        StatementAst::While{syntax::ExpressionAst{syntax::ExpressionAst::Boolean{true}, {}},
                            std::move(body)},
        {}};
  }
  EXPECT_TRUE(calls_effectful_declaration(statement, table, TextSet{"tool:m/Fetch"}));
  EXPECT_FALSE(calls_effectful_declaration(statement, table, TextSet{}));
}

}  // namespace
}  // namespace kavor::index::test
