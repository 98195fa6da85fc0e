// Checks across modules: agent calls and callable_by rules, memory scopes and the memory walk.

#include "project/cross_module_checks.hpp"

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

// This builds the exact line that describe produces for a refused agent call.
std::string not_allowed(std::string_view owner, std::string_view agent) {
  return "AgentCallerNotAllowed: `" + std::string(owner) + "` cannot call agent `" +
         std::string(agent) + "` without a matching `callable_by` rule";
}

// This builds the exact line that describe produces for an access made without a matching scope.
std::string scope_missing(std::string_view owner, std::string_view memory,
                          std::string_view access) {
  return "OwnerMemoryScopeMissing: `" + std::string(owner) + "` cannot access `" +
         std::string(memory) + "` with `" + std::string(access) +
         "` without an explicit memory scope";
}

// The rule must name the caller itself. When it names Other, Plan is refused. Step is never named,
// so it is refused in both runs. The absent agent Ghost gives an unresolved dependency, not a
// caller finding.
TEST(CrossModuleChecks, AgentCallsNeedAnExactCallableByRule) {
  for (const bool allowed : {true, false}) {
    ModuleBuilder e("e"), b("b");
    e.import("agent", "Helper", "b");
    e.strategy("Plan", {node(AirFlowNodeKind::CallAgent, "agent:b/Helper", 1)});
    e.strategy("Other");
    e.skill("Step", {node(AirFlowNodeKind::CallAgent, "agent:b/Helper", 2),
                     node(AirFlowNodeKind::CallAgent, "agent:b/Ghost", 3)});
    b.agent("Helper", {}, {allowed ? "strategy:e/Plan" : "strategy:e/Other"});
    const auto outcome = assemble({e, b});
    std::vector<std::string> expected;
    if (!allowed) expected.push_back(not_allowed("strategy:e/Plan", "agent:b/Helper"));
    expected.push_back(not_allowed("skill:e/Step", "agent:b/Helper"));
    expected.push_back(
        "ImportDeclarationNotFound: project AIR assembly cannot resolve dependency "
        "`agent:b/Ghost`");
    EXPECT_EQ(describe(outcome.diagnostics), expected) << allowed;
    // The first finding sits at the refused call's node: node 1 when Plan is refused, otherwise
    // node 2 in Step.
    EXPECT_EQ(outcome.diagnostics.front().source_ref, at("node", allowed ? 2 : 1));
  }
}

// Each parallel call is checked like a direct call to its target. The tool brings the memory
// check, and the agent brings the callable_by check. The skill Each has no nodes and adds no
// finding.
TEST(CrossModuleChecks, ParallelCallsAreCheckedByTheirTargetsKind) {
  ModuleBuilder e("e");
  e.memory("Notes");
  e.tool("Store", {{"memory:e/Notes", "read", at("e", 90)}});
  e.agent("Helper");
  e.skill("Each");
  e.strategy("Plan", {node(AirFlowNodeKind::ParallelCall, "tool:e/Store", 1),
                      node(AirFlowNodeKind::ParallelCall, "agent:e/Helper", 2),
                      node(AirFlowNodeKind::ParallelCall, "skill:e/Each", 3)});
  const auto outcome = assemble({e});
  EXPECT_EQ(describe(outcome.diagnostics),
            (std::vector<std::string>{scope_missing("strategy:e/Plan", "memory:e/Notes", "read"),
                                      not_allowed("strategy:e/Plan", "agent:e/Helper")}));
}

// A scope must match both the memory and the access. Save covers the read of Notes, but its write
// scope names Other, so only the write of Notes is missing. Pure has no scopes, so both of the
// tool's accesses are reported, in the tool's order.
TEST(CrossModuleChecks, ScopesMustMatchMemoryAndAccess) {
  ModuleBuilder e("e"), b("b");
  e.import("tool", "Store", "b");
  e.skill("Save", {node(AirFlowNodeKind::CallTool, "tool:b/Store", 1)},
          {{"memory:b/Notes", "read", at("e", 90)}, {"memory:b/Other", "write", at("e", 91)}});
  e.function("Pure", {node(AirFlowNodeKind::CallTool, "tool:b/Store", 2)});
  b.memory("Notes");
  b.memory("Other");
  b.tool("Store",
         {{"memory:b/Notes", "read", at("b", 90)}, {"memory:b/Notes", "write", at("b", 91)}});
  const auto outcome = assemble({e, b});
  EXPECT_EQ(
      describe(outcome.diagnostics),
      (std::vector<std::string>{scope_missing("skill:e/Save", "memory:b/Notes", "write"),
                                scope_missing("function:e/Pure", "memory:b/Notes", "read"),
                                scope_missing("function:e/Pure", "memory:b/Notes", "write")}));
  // The scope finding sits at the calling node, not at the tool's access.
  EXPECT_EQ(outcome.diagnostics[0].source_ref, at("node", 1));
}

// Deep lists Outer twice, and Outer and Inner call each other. Still only one finding is expected
// for Deep, so repeated uses and cycles in the walk add no findings.
TEST(CrossModuleChecks, AgentMemoryWalkFollowsUsesThroughGraphs) {
  ModuleBuilder e("e"), b("b");
  const air::AirMemoryScope read{"memory:b/Notes", "read", at("e", 80)};
  e.import("agent", "Far", "b");
  // Uses reach the tool through a skill and a strategy; both carry the scope themselves.
  e.agent("Deep", {"skill:e/Outer", "skill:e/Outer", "skill:e/Twin"});
  e.skill("Outer", {node(AirFlowNodeKind::CallStrategy, "strategy:e/Inner", 1)}, {read});
  e.skill("Twin", {node(AirFlowNodeKind::CallTool, "tool:b/Store", 2)}, {read});
  e.strategy("Inner", {node(AirFlowNodeKind::CallTool, "tool:b/Store", 3),
                       node(AirFlowNodeKind::CallSkill, "skill:e/Outer", 4)})
      .memory_scopes.push_back(read);
  // Another agent and its tools are not followed; a direct tool use is checked at the use.
  e.agent("Direct", {"agent:b/Far", "tool:b/Store"});
  b.memory("Notes");
  b.tool("Store", {{"memory:b/Notes", "read", at("b", 90)}});
  // Far declares its own scope, so Far itself gives no finding.
  b.agent("Far", {"tool:b/Store"}, {"agent:e/Deep"})
      .memory_scopes.push_back({"memory:b/Notes", "read", at("b", 91)});
  const auto outcome = assemble({e, b});
  EXPECT_EQ(describe(outcome.diagnostics),
            (std::vector<std::string>{scope_missing("agent:e/Deep", "memory:b/Notes", "read"),
                                      scope_missing("agent:e/Direct", "memory:b/Notes", "read")}));
  // Deep's finding sits at node 3, Inner's call of the tool, which is the tool call reached first
  // through Outer.
  EXPECT_EQ(outcome.diagnostics[0].source_ref, at("node", 3));
  // Direct's finding sits at its second use, the direct tool use, rather than at any node.
  EXPECT_EQ(outcome.diagnostics[1].source_ref,
            e.document.definitions.agents[1].use_refs[1].source_ref);
}

// Owners with different scopes call the same tool and agent twice each: every call is
// checked against its own owner's scopes and callers, however often the pair recurs.
TEST(CrossModuleChecks, RepeatedCallsAreCheckedPerOwner) {
  using air::AirMemoryScope;
  // The missing field lists pairs flattened, so ("memory:e/Notes", "write") takes two entries.
  struct Case {
    std::string owner;
    std::vector<AirMemoryScope> scopes;
    std::vector<std::string> missing;  // (memory, access) pairs, flattened
    bool allowed;
  };
  // Full covers both accesses. Half misses the write of Notes, because its write scope names
  // Other. Wrong misses the read of Notes. Bare misses both. Half and Bare are also refused as
  // callers.
  const std::vector<Case> cases{
      {"Full",
       {{"memory:e/Notes", "write", at("e", 80)}, {"memory:e/Notes", "read", at("e", 81)}},
       {},
       true},
      {"Half",
       {{"memory:e/Notes", "read", at("e", 82)}, {"memory:e/Other", "write", at("e", 83)}},
       {"memory:e/Notes", "write"},
       false},
      {"Wrong",
       {{"memory:e/Other", "read", at("e", 84)}, {"memory:e/Notes", "write", at("e", 85)}},
       {"memory:e/Notes", "read"},
       true},
      {"Bare", {}, {"memory:e/Notes", "read", "memory:e/Notes", "write"}, false},
  };
  ModuleBuilder e("e");
  e.memory("Notes");
  e.memory("Other");
  e.tool("Store",
         {{"memory:e/Notes", "read", at("e", 90)}, {"memory:e/Notes", "write", at("e", 91)}});
  // Only allowed owners (Full and Wrong) go into Helper's callable_by.
  std::vector<std::string> callers;
  for (const Case& test : cases) {
    if (test.allowed) callers.push_back("skill:e/" + test.owner);
  }
  e.agent("Helper", {}, callers);
  std::vector<std::string> expected;
  // One counter across all owners gives every node a distinct position.
  std::uint64_t line = 0;
  for (const Case& test : cases) {
    const std::string owner = "skill:e/" + test.owner;
    std::vector<air::AirFlowNode> nodes;
    // Each round adds a tool call and then an agent call, and adds the expected findings in that
    // order. The second round repeats them, because repeated calls are expected to be reported
    // again.
    for (int round = 0; round < 2; ++round) {
      nodes.push_back(node(AirFlowNodeKind::CallTool, "tool:e/Store", ++line));
      nodes.push_back(node(AirFlowNodeKind::CallAgent, "agent:e/Helper", ++line));
      // Here at is an index into the flattened pairs, stepping by two: pair k sits at 2k and 2k +
      // 1.
      for (std::size_t at = 0; at < test.missing.size(); at += 2) {
        expected.push_back(scope_missing(owner, test.missing[at], test.missing[at + 1]));
      }
      if (!test.allowed) expected.push_back(not_allowed(owner, "agent:e/Helper"));
    }
    // Every owner is added after Helper, whose callers were fixed above, and all of them live in
    // the one module e.
    e.skill(test.owner, std::move(nodes), test.scopes);
  }
  EXPECT_EQ(describe(assemble({e}).diagnostics), expected);
}

}  // namespace
}  // namespace kavor::project
