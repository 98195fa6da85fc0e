// The graph lowering context: opening it, ids, trace points, findings and the finished graph.

#include <fmt/format.h>

#include <array>

#include "graph/lowering_internal.hpp"

namespace kavor::graph {

using air::AirFlowNodeKind;

// Graph inputs become visible with their types before any scope change is logged, so restore_scope
// never removes them. The first two trace points, for scope entry and exit, have no node or
// position and take trace numbers 1 and 2. Every later trace point, starting with the first
// node's, is numbered from 3.
GraphLoweringContext open_graph_context(const index::ModuleDeclarationIndex& tables,
                                        std::string owner_ref, std::string graph_id,
                                        const syntax::DoBlockAst& body,
                                        const syntax::SourceFile& source_id,
                                        std::span<const air::AirParameter> inputs,
                                        std::optional<std::string> output_type,
                                        std::span<const air::AirMemoryScope> memory_scopes) {
  GraphLoweringContext context;
  for (const auto& input : inputs) {
    context.visible_names.insert(input.name);
    context.binding_types.insert_or_assign(input.name, input.type_ref);
  }
  context.memory_scopes = index::memory_scope_set(memory_scopes);
  context.output_type = std::move(output_type);
  context.source_id = source_id;
  context.source_ref = syntax::to_source_ref(body.source_ref, source_id);
  context.owner_ref = std::move(owner_ref);
  context.graph_id = std::move(graph_id);
  // Built after graph_id is set; node ids and trace ids are both formed from this shared text.
  context.shared_graph_id = air::SharedText(context.graph_id);
  context.tables = &tables;
  add_trace_point(context, air::AirTraceAnchorKind::ScopeEntry, std::nullopt, std::nullopt);
  add_trace_point(context, air::AirTraceAnchorKind::ScopeExit, std::nullopt, std::nullopt);
  return context;
}

// The counter is incremented before use, so trace numbers start at 1 and each trace point in a
// graph gets a distinct one.
air::AirId add_trace_point(GraphLoweringContext& context, air::AirTraceAnchorKind anchor_kind,
                           std::optional<air::AirId> node_id,
                           std::optional<air::SourceRef> source_ref) {
  ++context.trace_counter;
  air::AirId id =
      air::AirId::numbered(air::AirIdForm::Trace, context.shared_graph_id, context.trace_counter);
  context.trace_points.push_back(air::AirTracePoint{id, context.shared_graph_id, anchor_kind,
                                                    std::move(node_id), std::move(source_ref)});
  return id;
}

// Node numbers come from their own counter, separate from trace numbers, and also start at 1.
air::AirId next_node_id(GraphLoweringContext& context) {
  ++context.node_counter;
  return air::AirId::numbered(air::AirIdForm::Node, context.shared_graph_id, context.node_counter);
}

// Consumes the context. EmptyFlowGraph is reported only when there are neither nodes nor earlier
// findings, so a graph left empty by errors gets no extra finding. The first appended node is the
// entry; with no nodes, a placeholder id is used.
FinishedGraph finish_execution_graph(GraphLoweringContext&& context) {
  if (context.nodes.empty() && context.diagnostics.empty()) {
    push_diagnostic(context, air::DiagnosticCode::EmptyFlowGraph,
                    fmt::format("AIR graph `{}` has no executable node", context.graph_id),
                    context.source_ref);
  }
  FinishedGraph finished;
  auto& graph = finished.graph;
  graph.entry_node_id = context.nodes.empty() ? air::AirId("missing-entry") : context.nodes[0].id;
  // The failure path ids are read here, before the paths themselves are moved out.
  for (const auto& path : context.failure_paths) graph.failure_path_refs.push_back(path.id);
  graph.id = std::move(context.graph_id);
  graph.owner_ref = std::move(context.owner_ref);
  graph.nodes = std::move(context.nodes);
  graph.edges = std::move(context.edges);
  graph.expressions = std::move(context.expressions);
  graph.failure_paths = std::move(context.failure_paths);
  graph.source_ref = std::move(context.source_ref);
  // The lists stop growing here; their spare capacity would stay until the document goes.
  graph.nodes.shrink_to_fit();
  graph.edges.shrink_to_fit();
  graph.expressions.shrink_to_fit();
  finished.trace_points = std::move(context.trace_points);
  finished.diagnostics = std::move(context.diagnostics);
  return finished;
}

std::string_view flow_node_kind_display_name(AirFlowNodeKind kind) noexcept {
  static constexpr std::array<std::string_view, air::enum_count<AirFlowNodeKind>> names = {
      "CallFunction", "CallTool", "CallSkill",     "CallStrategy",    "CallAgent",
      "ParallelCall", "Bind",     "HumanApproval", "UserInteraction", "Branch",
      "Loop",         "Give",     "Stop",          "Fallback"};
  // The kind's underlying value indexes the array, so the names must stay in the enum's
  // declaration order.
  return names[static_cast<std::size_t>(kind)];
}

void fmt_flow_node_kind(AirFlowNodeKind kind, std::string& sink) {
  sink += flow_node_kind_display_name(kind);
}

void push_diagnostic(GraphLoweringContext& context, air::DiagnosticCode code, std::string message,
                     air::SourceRef source_ref) {
  // Findings are kept in the order they are reported.
  context.diagnostics.push_back(air::Diagnostic{code, std::move(message), std::move(source_ref)});
}

// Looks the name up in the module's declaration table, returning a pointer into that table, or
// nullptr when the name is absent.
const index::DeclarationEntry* find_declaration(const GraphLoweringContext& context,
                                                std::string_view name) {
  const auto& table = context.tables->declaration_table;
  const auto found = table.find(name);
  return found == table.end() ? nullptr : &found->second;
}

}  // namespace kavor::graph
