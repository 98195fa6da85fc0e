// Project assembly: the entry module, run limits, contributing modules and the order of findings.

#include "project/assembly.hpp"

#include <gtest/gtest.h>

#include "assembly_fixture.hpp"

namespace kavor::project {
namespace {

using air::AirFlowNodeKind;
using testing::assemble;
using testing::at;
using testing::describe;
using testing::ModuleBuilder;
using testing::node;

// With two documents for module "a" and an entry that is absent, both findings are expected, and
// no project document is produced.
TEST(Assembly, EntryMissingAfterDuplicateModules) {
  ModuleBuilder a("a"), again("a"), b("b");
  // Without this line both "a" documents would sit at at("a", 0), and the test could not tell
  // which document's position the duplicate finding uses.
  again.document.module.source_ref = at("again", 0);
  // The assembly is called directly because assemble always takes the first document's module as
  // the entry, and this test needs an entry that no document has.
  const auto outcome = assemble_project_air("zzz", {a.document, again.document, b.document});
  EXPECT_FALSE(outcome.document);
  EXPECT_EQ(describe(outcome.diagnostics),
            (std::vector<std::string>{
                "DuplicateProjectModule: duplicate AIR module `a` in explicit project input",
                "ProjectEntryModuleNotFound: entry module `zzz` is not present in explicit project "
                "input"}));
  EXPECT_EQ(outcome.diagnostics[0].source_ref, at("again", 0));
  EXPECT_FALSE(outcome.diagnostics[1].source_ref);

  // A duplicate alone stops the assembly, the later document standing for the name.
  const auto duplicate = assemble_project_air("a", {a.document, again.document});
  EXPECT_FALSE(duplicate.document);
  EXPECT_EQ(duplicate.diagnostics.size(), 1u);
}

// The entry's own call from F to G needs nothing outside, so the project document must equal the
// entry document exactly. The unused function of "other" is not brought in.
TEST(Assembly, EntryWithoutOutsideReferencesIsItsOwnDocument) {
  ModuleBuilder e("e"), other("other");
  e.run_limit("max_provider_calls", 3);
  e.type("T");
  e.function("F", {node(AirFlowNodeKind::CallFunction, "function:e/G")});
  e.function("G");
  other.function("Unused");
  const auto outcome = assemble({e, other});
  ASSERT_TRUE(outcome.document);
  EXPECT_EQ(*outcome.document, e.document);
}

// Each case traces one outcome. In 10 against 5, the value 5 is taken with b's position. In 10
// against 20, the value 10 keeps e's position, and a tie of 10 and 10 also keeps e's. When the
// entry has no budgets, b's 7 is taken. The value 1 from c never wins, and b's max_tool_calls
// passes through as 4.
TEST(Assembly, RunLimitsTakeTheSmallestValueOfTheContributingModules) {
  struct Case {
    std::uint64_t entry, imported;
    bool entry_has_budgets;
    std::uint64_t expected;
    bool from_import;
  };
  for (const Case& tested : {Case{10, 5, true, 5, true}, Case{10, 20, true, 10, false},
                             Case{10, 10, true, 10, false}, Case{0, 7, false, 7, true}}) {
    ModuleBuilder e("e"), b("b"), c("c");
    if (tested.entry_has_budgets) e.run_limit("max_provider_calls", tested.entry);
    e.import("function", "F", "b").import("type", "T", "c");
    b.run_limit("max_provider_calls", tested.imported).run_limit("max_tool_calls", 4);
    b.function("F");
    c.run_limit("max_provider_calls", 1);  // only a type comes from c
    c.type("T");
    const auto outcome = assemble({e, b, c});
    ASSERT_TRUE(outcome.document);
    const auto& run = outcome.document->budgets->run;
    EXPECT_EQ(run.at("max_provider_calls").value, tested.expected);
    EXPECT_EQ(
        run.at("max_provider_calls").source_ref,
        (tested.from_import ? b : e).document.budgets->run.at("max_provider_calls").source_ref);
    EXPECT_EQ(run.at("max_tool_calls").value, 4u);
  }
}

// The module is the text between the first ':' and the first '/'. So "skill:a/b/c" gives "a" and
// ":m/X" gives "m", while "function:x" and "agent:" give none. Reached modules that no id names
// ("billing", "x", "zeta") are left out. The entry is always listed, and the expected list is
// sorted.
TEST(Assembly, ContributingModulesAreNamedByReferencedIds) {
  const TextSet ids = {"tool:billing.rates/charge", "function:x", "skill:a/b/c", "agent:", ":m/X"};
  const TextSet reached = {"entry", "billing", "billing.rates", "a", "m", "x", "zeta"};
  EXPECT_EQ(contributing_modules("entry", ids, reached),
            (std::vector<std::string>{"a", "billing.rates", "entry", "m"}));
  EXPECT_EQ(contributing_modules("entry", {}, {"entry"}), std::vector<std::string>{"entry"});
}

// The expected order shows the steps. First comes the missing tool found through the import of
// Remote. Then comes the check on the agent call in Plan's graph. Then come the two triggers in
// declaration order: Run's missing target, then Kick's argument. Last comes Keeper's memory check.
TEST(Assembly, FindingsInTheOrderOfImportsGraphsTriggersAndAgents) {
  ModuleBuilder e("e"), b("b");
  e.import("skill", "Remote", "b");
  e.strategy("Plan", {node(AirFlowNodeKind::CallAgent, "agent:b/Helper", 1)});
  // Run's target is unresolved, and its argument x draws no finding of its own. Only Kick's
  // identical argument is reported against Plan.
  e.trigger("Run", "strategy:b/Gone").arguments.push_back({"x", "literal:int:1", at("e", 80)});
  e.trigger("Kick", "strategy:e/Plan").arguments.push_back({"x", "literal:int:1", at("e", 81)});
  // Keeper reaches b's read of Notes through the tool Store but declares no scope.
  e.agent("Keeper", {"tool:b/Store"});
  b.memory("Notes");
  b.tool("Store", {{"memory:b/Notes", "read", at("b", 90)}});
  b.skill("Remote", {node(AirFlowNodeKind::CallTool, "tool:b/Ghost", 2)});
  b.agent("Helper");
  const auto outcome = assemble({e, b});
  EXPECT_FALSE(outcome.document);
  EXPECT_EQ(
      describe(outcome.diagnostics),
      (std::vector<std::string>{
          "ImportDeclarationNotFound: project AIR assembly cannot resolve dependency "
          "`tool:b/Ghost`",
          "AgentCallerNotAllowed: `strategy:e/Plan` cannot call agent `agent:b/Helper` without a "
          "matching `callable_by` rule",
          "ImportDeclarationNotFound: project AIR assembly cannot resolve dependency "
          "`strategy:b/Gone`",
          "UnknownTriggerArgument: trigger argument `x` does not match target strategy "
          "`strategy:e/Plan`",
          "OwnerMemoryScopeMissing: `agent:e/Keeper` cannot access `memory:b/Notes` with `read` "
          "without an explicit memory scope"}));
}

// The missing tool in Sync's graph is reported before the argument check on the trigger that
// targets Sync.
TEST(Assembly, ATriggersTargetIsResolvedBeforeItsArgumentsAreChecked) {
  ModuleBuilder e("e"), b("b");
  e.trigger("Run", "strategy:b/Sync").arguments.push_back({"x", "literal:int:1", at("e", 80)});
  b.strategy("Sync", {node(AirFlowNodeKind::CallTool, "tool:b/Ghost", 1)});
  const auto outcome = assemble({e, b});
  EXPECT_FALSE(outcome.document);
  EXPECT_EQ(describe(outcome.diagnostics),
            (std::vector<std::string>{
                "ImportDeclarationNotFound: project AIR assembly cannot resolve dependency "
                "`tool:b/Ghost`",
                "UnknownTriggerArgument: trigger argument `x` does not match target strategy "
                "`strategy:b/Sync`"}));
}

// The callable_by check on Plan's call comes first. The missing tool in Helper's uses is reported
// after it.
TEST(Assembly, ACallsCallerCheckComesBeforeTheResolutionOfItsTarget) {
  ModuleBuilder e("e"), b("b");
  e.strategy("Plan", {node(AirFlowNodeKind::CallAgent, "agent:b/Helper", 1)});
  b.agent("Helper", {"tool:b/Ghost"});
  const auto outcome = assemble({e, b});
  EXPECT_FALSE(outcome.document);
  EXPECT_EQ(describe(outcome.diagnostics),
            (std::vector<std::string>{
                "AgentCallerNotAllowed: `strategy:e/Plan` cannot call agent `agent:b/Helper` "
                "without a matching `callable_by` rule",
                "ImportDeclarationNotFound: project AIR assembly cannot resolve dependency "
                "`tool:b/Ghost`"}));
}

}  // namespace
}  // namespace kavor::project
