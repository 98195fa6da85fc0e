// Dependency resolution: what a definition brings along, cycles, purity, missing records, chains.

#include "project/dependency_resolution.hpp"

#include <gtest/gtest.h>

#include "assembly_fixture.hpp"

namespace kavor::project {
namespace {

using air::AirFlowNodeKind;
using testing::assemble;
using testing::describe;
using testing::ids_of;
using testing::ModuleBuilder;
using testing::node;

// Main reaches F, and G comes in through e's import alone. F's output type reaches Money, and
// Money's field reaches Rate through b's import. Later is imported by b but reached by nothing, so
// it is not copied.
TEST(DependencyResolution, DefinitionsFollowWhatTheyDependOnAndBringImportsAndGraphs) {
  ModuleBuilder e("e"), b("b"), c("c");
  e.import("function", "F", "b").import("function", "G", "b");
  e.function("Main", {node(AirFlowNodeKind::CallFunction, "function:b/F")});
  b.import("type", "Rate", "c").import("function", "Later", "c");
  b.type("Money", {"type:c/Rate"});
  // The list wrapper around Money still makes Money a dependency of F.
  b.function("F").signature.output_type = "list:type:b/Money";
  // The optional wrapper on an input also leads to Money.
  b.function("G").signature.inputs.push_back({"m", "optional:type:b/Money", testing::at("b", 90)});
  c.type("Rate");
  c.function("Later");

  const auto outcome = assemble({e, b, c});
  ASSERT_TRUE(outcome.document) << describe(outcome.diagnostics).front();
  const air::AirDocument& project = *outcome.document;
  // Rate comes before Money, the type that depends on it, while functions follow the order in
  // which they are reached from Main.
  EXPECT_EQ(ids_of(project.definitions.types),
            (std::vector<std::string>{"type:c/Rate", "type:b/Money"}));
  EXPECT_EQ(ids_of(project.definitions.functions),
            (std::vector<std::string>{"function:e/Main", "function:b/F", "function:b/G"}));
  EXPECT_EQ(ids_of(project.execution_graphs),
            (std::vector<std::string>{"graph:function:e/Main", "graph:function:b/F",
                                      "graph:function:b/G"}));
  // There is one trace point per graph, in the same order as the graphs.
  EXPECT_EQ(ids_of(project.trace_points),
            (std::vector<std::string>{"trace:graph:function:e/Main:1", "trace:graph:function:b/F:1",
                                      "trace:graph:function:b/G:1"}));
  // b's import of Rate is carried over; Later was never resolved.
  std::vector<std::string> imports;
  for (const air::AirImport& import : project.imports) imports.push_back(import.target_ref);
  // e's two imports come first, then b's import of Rate. b's import of Later is dropped.
  EXPECT_EQ(imports, (std::vector<std::string>{"function:b/F", "function:b/G", "type:c/Rate"}));
}

// There are three cycles: S calls itself, A and B refer to each other through wrappers, and T
// refers to itself. Each is expected exactly once, named at the definition first entered.
TEST(DependencyResolution, CyclesAreReportedWhereTheyCloseAndCopiedOnce) {
  ModuleBuilder e("e"), b("b");
  e.import("skill", "S", "b").import("type", "A", "b").import("type", "T", "b");
  b.skill("S", {node(AirFlowNodeKind::CallSkill, "skill:b/S", 7)});
  b.type("A", {"type:b/B"});
  b.type("B", {"list:optional:type:b/A"});
  b.type("T", {"list:type:b/T"});

  const auto outcome = assemble({e, b});
  ASSERT_FALSE(outcome.document);
  EXPECT_EQ(describe(outcome.diagnostics),
            (std::vector<std::string>{
                "ImportCycleDetected: definition dependency cycle detected at `skill:b/S`",
                "ImportCycleDetected: definition dependency cycle detected at `type:b/A`",
                "ImportCycleDetected: definition dependency cycle detected at `type:b/T`"}));
  EXPECT_EQ(outcome.diagnostics[0].source_ref, testing::at("node", 7));
  // types[1] is B. The A cycle is placed at B's field, the reference that leads back to A.
  EXPECT_EQ(outcome.diagnostics[1].source_ref,
            b.document.definitions.types[1].fields[0].source_ref);
  // types[2] is T. Its own field closes the self-reference.
  EXPECT_EQ(outcome.diagnostics[2].source_ref,
            b.document.definitions.types[2].fields[0].source_ref);
}

// Each impure node in an imported function gives its own finding, including two findings for the
// same kind. Bind in F gives none, and Pure, which holds only allowed kinds, gives none.
TEST(DependencyResolution, ImportedFunctionMustBePure) {
  ModuleBuilder e("e"), b("b");
  e.import("function", "F", "b").import("function", "Pure", "b");
  // Fetch declares no memory access, so calling it adds no scope finding.
  b.tool("Fetch");
  b.function(
      "F", {node(AirFlowNodeKind::CallTool, "tool:b/Fetch", 1), node(AirFlowNodeKind::Bind, "", 2),
            node(AirFlowNodeKind::CallTool, "tool:b/Fetch", 3),
            node(AirFlowNodeKind::HumanApproval, "", 4)});
  // Every pure kind: no finding of its own.
  b.function("Helper");
  b.function("Pure", {node(AirFlowNodeKind::CallFunction, "function:b/Helper", 5),
                      node(AirFlowNodeKind::Bind, "", 6), node(AirFlowNodeKind::Branch, "", 7),
                      node(AirFlowNodeKind::Loop, "", 8), node(AirFlowNodeKind::Give, "", 9),
                      node(AirFlowNodeKind::Stop, "", 10)});
  const auto outcome = assemble({e, b});
  const std::string prefix =
      "ImportFunctionNotPure: imported function `function:b/F` is not pure enough for IM-1 "
      "because its graph contains ";
  EXPECT_EQ(describe(outcome.diagnostics),
            (std::vector<std::string>{prefix + "`call_tool`", prefix + "`call_tool`",
                                      prefix + "`human_approval`"}));
  // The finding sits at the HumanApproval node itself.
  EXPECT_EQ(outcome.diagnostics[2].source_ref, testing::at("node", 4));
}

// Plan points at a graph that does not exist. The gap is expected once for the import and again
// for the trigger that targets Plan, with Main's missing tool between the two.
TEST(DependencyResolution, MissingDefinitionsAndGraphsAreReportedAtEachReference) {
  ModuleBuilder e("e"), b("b");
  e.import("strategy", "Plan", "b");
  e.function("Main", {node(AirFlowNodeKind::CallTool, "tool:b/Ghost", 3)});
  e.trigger("Nightly", "strategy:b/Plan");
  b.strategy("Plan").flow_graph_ref = "graph:strategy:b/Elsewhere";

  const auto outcome = assemble({e, b});
  const std::string missing_graph =
      "ImportDeclarationNotFound: project AIR assembly cannot resolve dependency "
      "`graph:strategy:b/Elsewhere`";
  EXPECT_EQ(describe(outcome.diagnostics),
            (std::vector<std::string>{missing_graph,
                                      "ImportDeclarationNotFound: project AIR assembly cannot "
                                      "resolve dependency `tool:b/Ghost`",
                                      missing_graph}));
  // The missing graph is reported at the strategy's own position.
  EXPECT_EQ(outcome.diagnostics[0].source_ref, b.document.definitions.strategies[0].source_ref);
  EXPECT_EQ(outcome.diagnostics[1].source_ref, testing::at("node", 3));
}

// Every callable_by entry must name something in the assembled project. The expected findings show
// what counts. c's Plan is not reported, though nothing imports c. strategy:c/Ghost and the bare
// "Ghost" are reported. trigger:c/Run is reported although c declares that trigger.
TEST(DependencyResolution, CallableByCallersMustBePresentSomewhere) {
  ModuleBuilder e("e"), b("b"), c("c");
  e.import("agent", "Helper", "b");
  // The entry module's own agents are checked too.
  e.agent("Local", {}, {"agent:demo/Ghost"});
  b.agent("Helper", {}, {"strategy:c/Plan", "strategy:c/Ghost", "Ghost", "trigger:c/Run"});
  c.strategy("Plan");  // nothing imports c
  c.trigger("Run", "strategy:c/Plan");

  const auto outcome = assemble({e, b, c});
  const auto caller = [](std::string agent, std::string ref) {
    return "ImportDeclarationNotFound: agent `" + agent + "` declares callable_by caller `" + ref +
           "` that is not present in the assembled project";
  };
  EXPECT_EQ(
      describe(outcome.diagnostics),
      (std::vector<std::string>{
          caller("agent:e/Local", "agent:demo/Ghost"), caller("agent:b/Helper", "strategy:c/Ghost"),
          caller("agent:b/Helper", "Ghost"), caller("agent:b/Helper", "trigger:c/Run")}));
  // The finding sits at the callable_by entry's own position.
  EXPECT_EQ(outcome.diagnostics[1].source_ref,
            b.document.definitions.agents[0].callable_by[1].source_ref);
}

// Three chains run 4000 deep. The function chain ends in a call with no target, the type chain
// ends at builtin:Int, and the skill chain ends at a tool that writes Notes. Only the deepest
// skill, which calls the tool itself, needs the scope. The skills that call skills draw no
// finding, while the agent's walk through S0 does.
TEST(DependencyResolution, LongDependencyChains) {
  constexpr int kLength = 4000;
  ModuleBuilder e("e"), b("b");
  e.import("function", "F0", "b").import("type", "T0", "b").import("agent", "A", "b");
  for (int i = 0; i < kLength; ++i) {
    const std::string next = std::to_string(i + 1);
    b.function("F" + std::to_string(i),
               {node(AirFlowNodeKind::CallFunction,
                     i + 1 < kLength ? "function:b/F" + next : std::string())});
    b.type("T" + std::to_string(i), {i + 1 < kLength ? "list:type:b/T" + next : "builtin:Int"});
    b.skill("S" + std::to_string(i),
            {node(i + 1 < kLength ? AirFlowNodeKind::CallSkill : AirFlowNodeKind::CallTool,
                  i + 1 < kLength ? "skill:b/S" + next : "tool:b/Store")});
  }
  b.memory("Notes");
  b.tool("Store", {{"memory:b/Notes", "write", testing::at("b", 99)}});
  b.agent("A", {"skill:b/S0"});

  const auto outcome = assemble({e, b});
  // The deepest skill and the agent lack the scope; the function and type chains are copied.
  const std::string missing =
      " cannot access `memory:b/Notes` with `write` without an explicit memory scope";
  EXPECT_EQ(describe(outcome.diagnostics),
            (std::vector<std::string>{
                "OwnerMemoryScopeMissing: `skill:b/S" + std::to_string(kLength - 1) + "`" + missing,
                "OwnerMemoryScopeMissing: `agent:b/A`" + missing}));
  EXPECT_EQ(outcome.diagnostics[1].source_ref, testing::at("node", 0));

  // agents[0] is A, and skills.back() is the deepest skill. Their two scopes are enough for a
  // project with no findings.
  b.document.definitions.agents[0].memory_scopes.push_back(
      {"memory:b/Notes", "write", testing::at("b", 98)});
  b.document.definitions.skills.back().memory_scopes.push_back(
      {"memory:b/Notes", "write", testing::at("b", 97)});
  const auto clean = assemble({e, b});
  ASSERT_TRUE(clean.document);
  const auto& functions = clean.document->definitions.functions;
  // Adding 0u makes the count unsigned to match size().
  ASSERT_EQ(functions.size(), kLength + 0u);
  // The deepest function comes first and F0 last, so each function is copied before the ones that
  // depend on it.
  EXPECT_EQ(functions.front().id, "function:b/F" + std::to_string(kLength - 1));
  EXPECT_EQ(functions.back().id, "function:b/F0");
  EXPECT_EQ(clean.document->definitions.types.size(), kLength + 0u);
  EXPECT_EQ(clean.document->definitions.skills.size(), kLength + 0u);
}

// list: and optional: wrappers are stripped down to a type: reference. Builtins, unresolved forms
// and truncated wrappers give no type, which value_or turns into "" for the comparison.
TEST(DependencyResolution, TypeRuleReachesOnlyDeclaredTypes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"type:m/T", "type:m/T"},
      {"list:optional:list:type:m/T", "type:m/T"},
      {"optional:type:m/T", "type:m/T"},
      {"builtin:Int", ""},
      {"list:builtin:Text", ""},
      {"unresolved:type:T", ""},
      {"unresolved:list", ""},
      {"list:", ""},
      {"list:type", ""},
      {"optional:list:", ""},
      {"optional", ""},
  };
  for (const auto& [text, declared] : cases) {
    EXPECT_EQ(declared_type_of(text).value_or(""), declared) << text;
  }
  // Eight kinds count as definition references. Triggers, graphs and the other prefixes do not,
  // and the prefix must match case exactly, as "Type:m/T" shows.
  for (const std::string_view text :
       {"type:m/T", "tool:m/T", "skill:m/T", "agent:m/T", "memory:m/T", "constant:m/T",
        "function:m/T", "strategy:m/T"}) {
    EXPECT_TRUE(is_definition_ref(text)) << text;
  }
  for (const std::string_view text : {"trigger:m/T", "graph:function:m/F", "value:x", "symbol:X",
                                      "literal:int:1", "builtin:Int", "expr:3", "Type:m/T"}) {
    EXPECT_FALSE(is_definition_ref(text)) << text;
  }
}

}  // namespace
}  // namespace kavor::project
