// Call statements and parallel calls.

#include <fmt/format.h>

#include <map>
#include <unordered_set>

#include "graph/lowering_internal.hpp"

namespace kavor::graph {

using air::AirFlowNodeKind;
using air::DiagnosticCode;
using index::DeclarationKind;

namespace {

// Allows the call only when the agent has callable_by rules and the owner's ref is among that
// agent's listed callers. A missing rule set or a missing caller set both deny the call.
bool caller_may_call_agent(const GraphLoweringContext& context, const std::string& agent_id) {
  const index::CrossModuleView& tables = context.tables->cross_module;
  if (tables.callable_by_rules(agent_id) == nullptr) return false;
  const index::TextSet* callers = tables.callable_by_callers(agent_id);
  return callers != nullptr && callers->contains(context.owner_ref);
}

// For a tool with recorded memory accesses, this finds the accesses that the owner's memory scopes
// do not cover and reports each one. The uncovered list is computed once per tool and cached in
// the context, and later calls to the same tool reuse it. Tools with no access list return before
// anything is cached.
void check_tool_memory_scopes(GraphLoweringContext& context, const std::string& tool_id,
                              const air::SourceRef& source_ref) {
  const auto* found = context.tables->cross_module.tool_memory_accesses(tool_id);
  if (found == nullptr) return;
  const auto& accesses = *found;
  auto uncovered = context.uncovered_accesses.find(tool_id);
  if (uncovered == context.uncovered_accesses.end()) {
    uncovered = context.uncovered_accesses
                    .emplace(tool_id, index::uncovered_accesses(accesses, context.memory_scopes))
                    .first;
  }
  // Each stored index picks one entry of the tool's access list. The report is repeated at every
  // call site, so two calls to the tool give two findings per uncovered access.
  for (const std::size_t at : uncovered->second) {
    const auto& access = accesses[at];
    push_diagnostic(
        context, DiagnosticCode::OwnerMemoryScopeMissing,
        fmt::format("`{}` cannot access `{}` with `{}` without an explicit memory scope",
                    context.owner_ref, access.memory_ref, access.access),
        source_ref);
  }
}

}  // namespace

// Matches named arguments to the callee's declared inputs by name. Unknown names are reported and
// dropped, and when a name is given twice the first occurrence is the one kept. The result follows
// declaration order, not call order, and skips missing inputs, so it can be shorter than inputs.
// For example, inputs (a, b) called with b and c: c is reported unknown, a is reported missing,
// and only b's value is returned.
std::vector<air::AirId> lower_call_arguments(GraphLoweringContext& context, const CallView& call,
                                             const index::DeclarationEntry& entry) {
  std::unordered_set<std::string_view> parameters;
  for (const auto& input : entry.inputs) parameters.insert(input.name);
  std::map<std::string_view, const syntax::NamedValueAst*> given;
  for (const auto& argument : call.arguments) {
    if (!parameters.contains(argument.name)) {
      push_diagnostic(context, DiagnosticCode::UnknownCallArgument,
                      fmt::format("call argument `{}` does not match the signature of `{}`",
                                  argument.name, call.target),
                      source_ref_of(context, argument.source_ref));
      continue;
    }
    given.emplace(argument.name, &argument);
  }
  std::vector<air::AirId> values;
  for (const auto& input : entry.inputs) {
    const auto found = given.find(input.name);
    if (found == given.end()) {
      push_diagnostic(
          context, DiagnosticCode::MissingExplicitCallArgument,
          fmt::format("call to `{}` requires explicit argument `{}`", call.target, input.name),
          call.source_ref);
      continue;
    }
    // Each value is lowered against its input's declared type, so mismatches are reported in the
    // call-argument role.
    values.push_back(lower_expression_expecting(context, found->second->value, input.type_ref,
                                                ExpressionRole::AsCallArgument)
                         .value_ref);
  }
  return values;
}

// Resolves the target, picks the node kind from the declaration kind and applies that kind's
// rules. Any failure returns an empty outcome with no entry, which lower_statement_block skips.
// The node id is drawn before these checks, so a failed call still uses up a node number.
StatementOutcome lower_call_statement(GraphLoweringContext& context, const CallView& call,
                                      bool lower_arguments_step) {
  air::AirId id = next_node_id(context);
  const index::DeclarationEntry* entry = find_declaration(context, call.target);
  if (entry == nullptr) {
    push_diagnostic(context, DiagnosticCode::UnknownReference,
                    fmt::format("unknown call target `{}`", call.target), call.source_ref);
    return {};
  }
  // Enriched means the call has at least one `with` argument or an `into` binding.
  const bool enriched = !call.arguments.empty() || call.into != nullptr;
  AirFlowNodeKind kind = AirFlowNodeKind::CallFunction;
  switch (entry->kind) {
    case DeclarationKind::constant:
    case DeclarationKind::memory:
    case DeclarationKind::type:
    case DeclarationKind::trigger:
      push_diagnostic(context, DiagnosticCode::UnknownReference,
                      fmt::format("`{}` is not callable in Kavor V1", call.target),
                      call.source_ref);
      return {};
    case DeclarationKind::function:
      kind = AirFlowNodeKind::CallFunction;
      break;
    case DeclarationKind::skill:
      kind = AirFlowNodeKind::CallSkill;
      break;
    case DeclarationKind::tool:
      kind = AirFlowNodeKind::CallTool;
      check_tool_memory_scopes(context, entry->id, call.source_ref);
      break;
    case DeclarationKind::agent:
      // Only enriched agent calls need a resolved output type; a bare agent call passes this
      // check.
      if (enriched && !entry->output_type) {
        push_diagnostic(context, DiagnosticCode::EnrichedAgentCallBlocked,
                        "calls to an `agent` with `with` or `into` require an explicit, resolved "
                        "`takes` / `gives` interface",
                        call.source_ref);
        return {};
      }
      kind = AirFlowNodeKind::CallAgent;
      // The caller permission is checked after the interface rule, so an enriched agent call
      // without an output type reports only the interface finding.
      if (!caller_may_call_agent(context, entry->id)) {
        push_diagnostic(context, DiagnosticCode::AgentCallerNotAllowed,
                        fmt::format("`{}` cannot call agent `{}` without a matching "
                                    "`callable_by` rule",
                                    context.owner_ref, entry->id),
                        call.source_ref);
        return {};
      }
      break;
    case DeclarationKind::strategy:
      if (!entry->output_type) {
        push_diagnostic(context, DiagnosticCode::StrategyInterfaceRequired,
                        "a called strategy must declare an explicit takes/gives interface with "
                        "gives",
                        call.source_ref);
        return {};
      }
      kind = AirFlowNodeKind::CallStrategy;
      break;
  }

  air::AirFlowNode node;
  if (lower_arguments_step) {
    const bool agent_like =
        entry->kind == DeclarationKind::agent || entry->kind == DeclarationKind::strategy;
    // For an agent or strategy, any declared input sends even a bare call through argument
    // lowering, so missing inputs are reported. Other kinds are only matched when the call is
    // enriched. For example, an agent with input q called bare reports that argument `q` is
    // required.
    if (agent_like ? (enriched || !entry->inputs.empty()) : enriched) {
      node.arguments = lower_call_arguments(context, call, *entry);
    }
  }
  // The `into` name is declared after the arguments are lowered, so the arguments cannot refer to
  // it. Its type is the callee's output type, which may be absent.
  if (call.into != nullptr) {
    node.result_binding = declare_local_binding(
        context, call.into->text, source_ref_of(context, call.into->source_ref), entry->output_type,
        DiagnosticCode::DuplicateResultBinding, "result binding");
  }
  node.trace_point_refs.push_back(
      add_trace_point(context, air::AirTraceAnchorKind::Call, id, call.source_ref));
  node.id = id;
  node.kind = kind;
  node.target_ref = entry->id;
  node.source_ref = call.source_ref;
  context.nodes.push_back(std::move(node));
  // Records the first call node of the graph. This includes a parallel call's node, which is still
  // a call node when this runs.
  if (!context.first_call_node_id) context.first_call_node_id = id;
  return single_exit_outcome(std::move(id));
}

// Checks that the target has an output type and lowers the collection. In a temporary scope it
// declares the item, typed as the collection's items, and lowers the call as a call statement.
// After leaving that scope it declares the `into` name as a list of the output type. Finally it
// retypes the call node as ParallelCall and attaches the collection, item and limits.
StatementOutcome lower_parallel_statement(GraphLoweringContext& context,
                                          const syntax::StatementAst& statement,
                                          const syntax::StatementAst::Parallel& parallel) {
  const air::SourceRef source_ref = source_ref_of(context, statement.source_ref);
  const index::DeclarationEntry* entry = find_declaration(context, parallel.target);
  if (entry == nullptr || !entry->output_type) {
    push_diagnostic(context, DiagnosticCode::StrategyInterfaceRequired,
                    "parallel requires a callable with an explicit gives interface", source_ref);
    return {};
  }
  std::optional<LoopCollection> collection = lower_loop_collection(context, parallel.collection);
  if (!collection) return {};
  SavedScope saved = save_scope(context);
  const bool item_declared =
      declare_local_binding(context, parallel.item, source_ref, collection->item_type,
                            DiagnosticCode::DuplicateResultBinding, "parallel item")
          .has_value();
  const CallView call{parallel.target, parallel.arguments, nullptr, source_ref};
  const bool bare = parallel.arguments.empty();
  // A bare parallel call lowers its arguments only for the missing-argument findings and discards
  // the values. The call step is then told not to lower them, so the node gets no arguments.
  if (bare) lower_call_arguments(context, call, *entry);
  const std::size_t nodes_before = context.nodes.size();
  StatementOutcome outcome = lower_call_statement(context, call, !bare);
  restore_scope(context, std::move(saved));
  // Declared after the item's scope is restored, so the item name cannot clash with it. For
  // example, an output type "Report" gives the type "list:Report". The name stays declared even if
  // the call below produced no node.
  std::optional<std::string> result_binding = declare_local_binding(
      context, parallel.into.text, source_ref_of(context, parallel.into.source_ref),
      "list:" + *entry->output_type, DiagnosticCode::DuplicateResultBinding, "result binding");
  if (context.nodes.size() == nodes_before) return {};
  // lower_call_statement pushes its node last, so the back of the list is the call node just made.
  air::AirFlowNode& node = context.nodes.back();
  node.kind = AirFlowNodeKind::ParallelCall;
  air::AirFlowNodeDetails& details = node.details.edit();
  details.collection_ref = std::move(collection->value_ref);
  // Recorded only when the item name was accepted, in the same "value:" form as other value
  // references.
  if (item_declared) details.item_binding = "value:" + parallel.item;
  details.max_concurrency = parallel.max_concurrency;
  details.max_items = parallel.max_items;
  node.result_binding = std::move(result_binding);
  return outcome;
}

}  // namespace kavor::graph
