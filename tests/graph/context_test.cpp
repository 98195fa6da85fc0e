// The graph lowering context: ids, trace points, finishing, display names, and
// lowering at the front end's nesting caps.

#include <gtest/gtest.h>

#include <string>

#include "graph/graph_lowering.hpp"
#include "index/build_index.hpp"
#include "lowered_module.hpp"
#include "syntax/parse.hpp"

namespace kavor::graph {
namespace {

TEST(GraphContext, EmptyBodyReportsEmptyFlowGraphAndHasTheScopeTracePoints) {
  const index::ModuleDeclarationIndex tables;
  syntax::DoBlockAst body;
  body.source_ref = syntax::SourceSpan{10, 20};
  const syntax::SourceFile source("m.kv", "module\n    do\n        \n");
  GraphLoweringContext context = open_graph_context(tables, "function:m/F", "graph:function:m/F",
                                                    body, source, {}, "builtin:Int", {});
  lower_statement_block(context, body.statements);
  FinishedGraph finished = finish_execution_graph(std::move(context));
  EXPECT_EQ(finished.graph.entry_node_id, "missing-entry");
  EXPECT_EQ(finished.graph.owner_ref, "function:m/F");
  ASSERT_EQ(finished.diagnostics.size(), 1u);
  EXPECT_EQ(finished.diagnostics[0].code, air::DiagnosticCode::EmptyFlowGraph);
  EXPECT_EQ(finished.diagnostics[0].message,
            "AIR graph `graph:function:m/F` has no executable node");
  EXPECT_EQ(finished.diagnostics[0].source_ref, syntax::to_source_ref(body.source_ref, source));
  ASSERT_EQ(finished.trace_points.size(), 2u);
  EXPECT_EQ(finished.trace_points[0],
            (air::AirTracePoint{"trace:graph:function:m/F:1", "graph:function:m/F",
                                air::AirTraceAnchorKind::ScopeEntry, std::nullopt, std::nullopt}));
  EXPECT_EQ(finished.trace_points[1].id, "trace:graph:function:m/F:2");
  EXPECT_EQ(finished.trace_points[1].anchor_kind, air::AirTraceAnchorKind::ScopeExit);
}

TEST(GraphContext, FailedStatementsLeaveGapsAndNoEmptyGraphFinding) {
  const auto only_failures = testing::lower_source(
      "m.kv", "module m\nstrategy S\n    do\n        Nowhere\n        Elsewhere\n");
  ASSERT_EQ(only_failures.diagnostics.size(), 2u);
  EXPECT_EQ(only_failures.diagnostics[1].code, air::DiagnosticCode::UnknownReference);
  ASSERT_EQ(only_failures.document.execution_graphs.size(), 1u);
  EXPECT_EQ(only_failures.document.execution_graphs[0].entry_node_id, "missing-entry");

  const auto gap = testing::lower_source(
      "m.kv", "module m\nstrategy S\n    do\n        Nowhere\n        stop\n");
  ASSERT_EQ(gap.document.execution_graphs.size(), 1u);
  const auto& graph = gap.document.execution_graphs[0];
  ASSERT_EQ(graph.nodes.size(), 1u);
  EXPECT_EQ(graph.nodes[0].id, "node:graph:strategy:m/S:2");
  EXPECT_EQ(graph.entry_node_id, "node:graph:strategy:m/S:2");
}

TEST(GraphContext, FirstCallNodeIsTheFirstCallStatementsNode) {
  const syntax::ParseOutcome parsed = syntax::parse_source(
      "m.kv",
      "module m\ntool T\n    gives Int\nskill S\n    gives Int\n    do\n"
      "        bind a as Int = 1\n        Nowhere\n        T\n        T\n        give a\n");
  ASSERT_TRUE(parsed.module);
  const index::ModuleDeclarationIndex tables =
      index::build_module_declaration_index(*parsed.module);
  const auto* skill = parsed.module->declarations[1].as<syntax::SkillDecl>();
  ASSERT_TRUE(skill && skill->do_block);
  GraphLoweringContext context =
      open_graph_context(tables, "skill:m/S", "graph:skill:m/S", *skill->do_block,
                         parsed.module->source_id, {}, "builtin:Int", {});
  EXPECT_FALSE(context.first_call_node_id);
  lower_statement_block(context, skill->do_block->statements);
  // The unknown target used up node 2 without making a node.
  EXPECT_EQ(context.first_call_node_id, "node:graph:skill:m/S:3");
  // A skill's failure clauses continue the counters.
  EXPECT_EQ(next_node_id(context), "node:graph:skill:m/S:6");
  EXPECT_EQ(add_trace_point(context, air::AirTraceAnchorKind::Failure, "node:graph:skill:m/S:3",
                            std::nullopt),
            "trace:graph:skill:m/S:7");
}

TEST(GraphContext, FlowNodeKindDisplayNames) {
  const std::pair<air::AirFlowNodeKind, std::string_view> cases[] = {
      {air::AirFlowNodeKind::CallFunction, "CallFunction"},
      {air::AirFlowNodeKind::CallTool, "CallTool"},
      {air::AirFlowNodeKind::ParallelCall, "ParallelCall"},
      {air::AirFlowNodeKind::HumanApproval, "HumanApproval"},
      {air::AirFlowNodeKind::UserInteraction, "UserInteraction"},
      {air::AirFlowNodeKind::Fallback, "Fallback"},
  };
  for (const auto& [kind, name] : cases) {
    std::string sink = "kind ";
    fmt_flow_node_kind(kind, sink);
    EXPECT_EQ(sink, "kind " + std::string(name));
  }
}

// A strategy whose body is a chain of `ifs` branches (each `else if` nests one level
// deeper); the final `else` binds a value nested in `parens` pairs of parentheses.
std::string deep_source(int ifs, int parens) {
  std::string text = "module m\nstrategy S\n    takes ok as Boolean\n    do\n";
  text += "        if ok\n            stop\n";
  for (int level = 1; level < ifs; ++level) text += "        else if ok\n            stop\n";
  text += "        else\n            bind x as Int = " +
          std::string(static_cast<std::size_t>(parens), '(') + "1" +
          std::string(static_cast<std::size_t>(parens), ')') + "\n";
  return text;
}

TEST(GraphNesting, BodyAtTheFrontEndCapsLowers) {
  // 999 chained ifs put the final bind at statement level 1000, and 999 parentheses
  // around the literal make its value 1000 expression levels deep.
  const struct {
    int ifs;
    int parens;
  } cases[] = {{999, 0}, {1, 999}, {999, 999}};
  for (const auto& c : cases) {
    const auto lowered = testing::lower_source("m.kv", deep_source(c.ifs, c.parens));
    EXPECT_TRUE(lowered.diagnostics.empty());
    ASSERT_EQ(lowered.document.execution_graphs.size(), 1u);
    const auto& nodes = lowered.document.execution_graphs[0].nodes;
    ASSERT_EQ(nodes.size(), static_cast<std::size_t>(c.ifs) * 2 + 1);
    EXPECT_EQ(nodes.back().kind, air::AirFlowNodeKind::Bind);
    EXPECT_EQ(nodes.back().arguments, std::vector<air::AirId>{"literal:int:1"});
  }
}

TEST(GraphNesting, LongMatchChainLowers) {
  constexpr int members = 5000;
  std::string text = "module m\nenum E\n";
  for (int i = 0; i < members; ++i) text += "    m" + std::to_string(i) + "\n";
  text += "strategy S\n    takes e as E\n    do\n        match e\n";
  for (int i = 0; i < members; ++i) {
    text += "            case E.m" + std::to_string(i) + "\n                stop\n";
  }
  const auto lowered = testing::lower_source("m.kv", text);
  EXPECT_TRUE(lowered.diagnostics.empty());
  ASSERT_EQ(lowered.document.execution_graphs.size(), 1u);
  // The temporary's bind, one branch per case but the last, and one stop per case.
  EXPECT_EQ(lowered.document.execution_graphs[0].nodes.size(), 1u + (members - 1) + members);
}

TEST(GraphScope, NestedScopesPutBackWhatTheyChanged) {
  // The comprehension's item `x` shadows the Text input with an Int; after it `x` is Text
  // again. The `if` block's `y` ends with the block, so `y` can be bound again after it.
  const auto lowered = testing::lower_source(
      "m.kv",
      "module m\nstrategy S\n    takes items as List of Int, x as Text, ok as Boolean\n"
      "    gives Text\n    do\n"
      "        bind ys as List of Int = [ x for x in items ]\n"
      "        if ok\n            bind y as Int = 1\n"
      "        bind y as Text = x\n"
      "        give y\n");
  EXPECT_TRUE(lowered.diagnostics.empty());
  EXPECT_EQ(lowered.document.execution_graphs.size(), 1u);
}

}  // namespace
}  // namespace kavor::graph
