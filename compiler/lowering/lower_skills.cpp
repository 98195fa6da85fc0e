// Lowering a skill, with its failure handlers as fallback and stop lines of its graph.

#include <fmt/format.h>

#include <cstdlib>
#include <utility>
#include <variant>

#include "graph/graph_lowering.hpp"
#include "lowering/lower_callables.hpp"

namespace kavor::lowering {

namespace {

using air::AirFlowEdgeRole;
using air::AirTraceAnchorKind;

// Path ids number from 1 within the graph, so with two paths already recorded for graph "g" the
// next id is "failure:g:3". Each id must be taken before its path is pushed, or two paths would
// share a number.
std::string next_failure_path_id(const graph::GraphLoweringContext& context) {
  return fmt::format("failure:{}:{}", context.graph_id, context.failure_paths.size() + 1);
}

// Turns one fallback handler line into a Fallback node whose target is the named declaration. The
// trigger node reaches that node by both a Failure edge and a Fallback edge, and a Fallback
// failure path is recorded. An unknown target reports UnknownReference and returns before any node
// id, trace point or edge is created.
void add_fallback_line(index::ModuleDeclarationIndex& index, graph::GraphLoweringContext& context,
                       const air::AirId& trigger_node, air::AirFailureFamily family,
                       const syntax::FailureHandlerDecl::Fallback& line,
                       const syntax::SourceFile& source_id) {
  air::SourceRef where = syntax::to_source_ref(line.source_ref, source_id);
  auto entry = index.declaration_table.find(line.target);
  if (entry == index.declaration_table.end()) {
    context.diagnostics.push_back(
        air::make_diagnostic(air::DiagnosticCode::UnknownReference,
                             fmt::format("unknown fallback target `{}`", line.target), where));
    return;
  }
  // The id is reserved before the trace points are added so that the Fallback trace point can
  // anchor on the node that does not exist yet.
  air::AirId node_id = graph::next_node_id(context);
  air::AirId failure_point =
      graph::add_trace_point(context, AirTraceAnchorKind::Failure, trigger_node, where);
  air::AirId fallback_point =
      graph::add_trace_point(context, AirTraceAnchorKind::Fallback, node_id, where);
  std::string path_id = next_failure_path_id(context);
  context.edges.push_back(air::AirFlowEdge{trigger_node, node_id, AirFlowEdgeRole::Failure, where});
  context.edges.push_back(
      air::AirFlowEdge{trigger_node, node_id, AirFlowEdgeRole::Fallback, where});
  air::AirFlowNode node;
  node.id = node_id;
  node.kind = air::AirFlowNodeKind::Fallback;
  node.target_ref = entry->second.id;
  node.trace_point_refs.push_back(std::move(fallback_point));
  node.source_ref = where;
  context.nodes.push_back(std::move(node));
  // The Failure trace point belongs to the trigger node, which is found by a linear scan over the
  // nodes. The scan runs after the push above, so it also sees the node that was just added.
  for (auto& existing : context.nodes) {
    if (existing.id == trigger_node) {
      existing.trace_point_refs.push_back(std::move(failure_point));
      break;
    }
  }
  context.failure_paths.push_back(air::AirFailurePath{
      std::move(path_id), context.graph_id, trigger_node, air::AirFailureMode::Fallback, family,
      std::move(node_id), std::move(where)});
}

// Unlike a fallback line, a stop line resolves no target and adds one Failure edge, not two. Its
// only trace point is a Completion point on the new Stop node, and the trigger node gets none.
void add_stop_line(graph::GraphLoweringContext& context, const air::AirId& trigger_node,
                   air::AirFailureFamily family, const syntax::FailureHandlerDecl::Stop& line,
                   const syntax::SourceFile& source_id) {
  air::SourceRef where = syntax::to_source_ref(line.source_ref, source_id);
  air::AirId node_id = graph::next_node_id(context);
  air::AirId completion_point =
      graph::add_trace_point(context, AirTraceAnchorKind::Completion, node_id, where);
  context.edges.push_back(air::AirFlowEdge{trigger_node, node_id, AirFlowEdgeRole::Failure, where});
  air::AirFlowNode node;
  node.id = node_id;
  node.kind = air::AirFlowNodeKind::Stop;
  node.trace_point_refs.push_back(std::move(completion_point));
  node.source_ref = where;
  context.nodes.push_back(std::move(node));
  context.failure_paths.push_back(
      air::AirFailurePath{next_failure_path_id(context), context.graph_id, trigger_node,
                          air::AirFailureMode::Stop, family, std::move(node_id), std::move(where)});
}

}  // namespace

// Any word outside the family enum aborts the process instead of reporting a diagnostic. Callers
// must therefore pass only words that the parser accepted.
air::AirFailureFamily parse_failure_family(std::string_view word) noexcept {
  auto family = air::enum_from_name<air::AirFailureFamily>(word);
  // The failure_family token admits only the four family words.
  if (!family) std::abort();
  return *family;
}

// Returns nothing only when the `do` block is missing or the signature fails to lower. Diagnostics
// raised later, from graph lowering, fallback lookup or use resolution, still yield a record.
std::optional<LoweredExecutable<air::AirSkill>> lower_skill(index::ModuleDeclarationIndex& index,
                                                            const syntax::SkillDecl& skill,
                                                            const syntax::SourceFile& source_id) {
  std::string id =
      index::make_declaration_id(index::DeclarationKind::skill, index.module_name, skill.name);
  if (!skill.do_block) {
    index::report(index, air::DiagnosticCode::MissingExecutableBody,
                  fmt::format("skill `{}` requires an explicit `do` block for AIR", skill.name),
                  std::nullopt);
    return std::nullopt;
  }
  auto signature = lower_required_signature(index, "skill", skill.name, skill.parameters,
                                            skill.output_type, skill.source_ref, source_id);
  if (!signature) return std::nullopt;
  auto memory_scopes = lower_memory_scopes(index, skill.memory_scopes, source_id);
  std::string graph_id = index::owner_graph_id(id);
  auto context =
      graph::open_graph_context(index, id, graph_id, *skill.do_block, source_id, signature->inputs,
                                signature->output_type, memory_scopes);
  graph::lower_statement_block(context, skill.do_block->statements);
  // Failure handlers attach to the first call node of the body only. A skill with `on_failure` but
  // no call node drops its handlers, and its family word is never parsed.
  if (skill.on_failure && context.first_call_node_id) {
    const air::AirId trigger_node = *context.first_call_node_id;
    const air::AirFailureFamily family = parse_failure_family(skill.on_failure->family);
    // Handlers are lowered in declaration order, so failure path numbers rise in the same order as
    // the lines of the handler block.
    for (const auto& handler : skill.on_failure->handlers) {
      std::visit(
          [&](const auto& line) {
            using L = std::remove_cvref_t<decltype(line)>;
            if constexpr (std::is_same_v<L, syntax::FailureHandlerDecl::Fallback>) {
              add_fallback_line(index, context, trigger_node, family, line, source_id);
            } else {
              add_stop_line(context, trigger_node, family, line, source_id);
            }
          },
          handler.handler);
    }
  }
  // Finishing consumes the context. Its diagnostics are moved into the module index because only
  // the graph and trace points travel on in the result.
  auto finished = graph::finish_execution_graph(std::move(context));
  for (auto& diagnostic : finished.diagnostics) index.diagnostics.push_back(std::move(diagnostic));
  auto uses = resolve_use_refs(index, skill.uses, source_id);

  LoweredExecutable<air::AirSkill> lowered;
  auto& record = lowered.record;
  record.id = std::move(id);
  record.name = skill.name;
  record.description = skill.description;
  record.signature = std::move(*signature);
  record.uses = std::move(uses.uses);
  record.use_refs = std::move(uses.use_refs);
  record.memory_scopes = std::move(memory_scopes);
  record.flow_graph_ref = std::move(graph_id);
  // The refs are copied here, not moved, because the whole graph is moved into the body further
  // down.
  record.failure_path_refs = finished.graph.failure_path_refs;
  record.source_ref = syntax::to_source_ref(skill.source_ref, source_id);
  lowered.body = LoweredBody{std::move(finished.graph), std::move(finished.trace_points)};
  return lowered;
}

}  // namespace kavor::lowering
