// The give statement.

#include <fmt/format.h>

#include "graph/lowering_internal.hpp"

namespace kavor::graph {

using air::DiagnosticCode;
using syntax::ExpressionAst;

namespace {

// Finds the value reference a `give` hands back, in one of three ways: a bare local name, a module
// symbol, or any other expression. Failed lookups still return an "unresolved:..." id after their
// diagnostic, so the Give node always gets one argument when a value was written.
air::AirId lower_given_value(GraphLoweringContext& context, const ExpressionAst& value) {
  const air::SourceRef source_ref = source_ref_of(context, value.source_ref);
  if (const auto* name = value.as<ExpressionAst::Value>()) {
    // Only names currently visible in the local scope may be given. A name from a closed nested
    // scope has been removed from visible_names, so it fails here.
    if (!context.visible_names.contains(name->text)) {
      push_diagnostic(
          context, DiagnosticCode::InvalidGiveValue,
          fmt::format("give value `{}` is not explicit in the local graph scope", name->text),
          source_ref);
      return "unresolved:value:" + name->text;
    }
    // A visible name may have no entry in binding_types. The type then stays empty and
    // check_expected_type receives nullopt as the actual type.
    std::optional<std::string> type;
    if (const auto found = context.binding_types.find(name->text);
        found != context.binding_types.end()) {
      type = found->second;
    }
    check_expected_type(context, type, context.output_type, ExpressionRole::AsGive, source_ref);
    // A local is referenced by the "value:" + name form, and no expression record is created for
    // it.
    return "value:" + name->text;
  }
  if (const auto* symbol = value.as<ExpressionAst::Symbol>()) {
    const auto* entry = find_declaration(context, symbol->text);
    // Only module constants are givable symbols. They are referenced by their declaration id and
    // checked against the graph's output type.
    if (entry != nullptr && entry->kind == index::DeclarationKind::constant) {
      check_expected_type(context, entry->output_type, context.output_type, ExpressionRole::AsGive,
                          source_ref);
      return entry->id;
    }
    // Type names and unknown or non-constant symbols get different messages. Both still yield the
    // same placeholder id.
    if (entry != nullptr && entry->kind == index::DeclarationKind::type) {
      push_diagnostic(context, DiagnosticCode::InvalidGiveValue,
                      fmt::format("`{0}` is a type, not a value; construct a `record {0}` or "
                                  "return a bound value",
                                  symbol->text),
                      source_ref);
    } else {
      push_diagnostic(
          context, DiagnosticCode::InvalidGiveValue,
          fmt::format("give symbol `{}` must reference a module constant; a type is not a value",
                      symbol->text),
          source_ref);
    }
    return "unresolved:symbol:" + symbol->text;
  }
  // Every other expression goes through general lowering, with the graph's output type as the
  // expected type.
  return lower_expression_expecting(context, value, context.output_type, ExpressionRole::AsGive)
      .value_ref;
}

}  // namespace

StatementOutcome lower_give_statement(GraphLoweringContext& context,
                                      const syntax::StatementAst& statement,
                                      const syntax::StatementAst::Give& give) {
  // The id is taken first because the completion trace point below must name this node before the
  // node is stored.
  air::AirId id = next_node_id(context);
  air::SourceRef source_ref = source_ref_of(context, statement.source_ref);
  air::AirFlowNode node;
  // A bare `give` is accepted only when the graph has no output type. Otherwise it is reported,
  // and the node is still built with no arguments.
  if (give.value) {
    node.arguments.push_back(lower_given_value(context, *give.value));
  } else if (context.output_type) {
    push_diagnostic(context, DiagnosticCode::MissingGiveValue,
                    "`give` requires an explicit value when the graph declares an output",
                    source_ref);
  }
  node.trace_point_refs.push_back(
      add_trace_point(context, air::AirTraceAnchorKind::Completion, id, source_ref));
  node.id = id;
  node.kind = air::AirFlowNodeKind::Give;
  node.source_ref = std::move(source_ref);
  context.nodes.push_back(std::move(node));
  // No open ends are returned, so nothing is connected after a give. The node is the entry, and
  // "give" marks the path as terminated.
  return StatementOutcome{{}, std::move(id), "give"};
}

}  // namespace kavor::graph
