// Statement blocks, the local scope, bind and stop.

#include <fmt/format.h>

#include "graph/lowering_internal.hpp"

namespace kavor::graph {

using air::AirFlowEdgeRole;
using air::AirFlowNode;
using air::AirFlowNodeKind;
using air::DiagnosticCode;
using syntax::StatementAst;

namespace {

// Appends a Stop node, with a Completion trace point tied to the node's id, and returns an outcome
// with no open ends. Nothing is therefore connected after it. The "stop" terminator makes
// lower_statement_block report every later statement of the same block as unreachable.
StatementOutcome lower_stop(GraphLoweringContext& context, const StatementAst& statement) {
  std::string id = next_node_id(context);
  air::SourceRef source_ref = source_ref_of(context, statement.source_ref);
  AirFlowNode node;
  node.trace_point_refs.push_back(
      add_trace_point(context, air::AirTraceAnchorKind::Completion, id, source_ref));
  node.id = id;
  node.kind = AirFlowNodeKind::Stop;
  node.source_ref = std::move(source_ref);
  context.nodes.push_back(std::move(node));
  return StatementOutcome{{}, std::move(id), "stop"};
}

// Resolves the declared type first, so the value is lowered and checked against it in the bind
// role. Only then does lower_bind declare the name. The name is therefore not yet visible while
// its own value is lowered.
StatementOutcome lower_bind_statement(GraphLoweringContext& context, const StatementAst& statement,
                                      const StatementAst::Bind& bind) {
  std::string type = lower_graph_type_reference(context, bind.type.text,
                                                source_ref_of(context, bind.type.source_ref));
  LoweredExpression value =
      lower_expression_expecting(context, bind.value, type, ExpressionRole::AsBind);
  return lower_bind(context, bind.name, std::move(type), std::move(value.value_ref),
                    source_ref_of(context, statement.source_ref));
}

}  // namespace

// The node is both the entry and the single exit, leaving by a Next edge, with no terminator.
StatementOutcome single_exit_outcome(std::string node_id) {
  StatementOutcome outcome;
  outcome.open_ends.push_back(OpenEnd{node_id, AirFlowEdgeRole::Next});
  outcome.entry = std::move(node_id);
  return outcome;
}

// Turns each pending exit into an edge to target, keeping the exit's role and using the given
// source position for every edge. For example, exits (n3, True) and (n4, False) joined to n5 give
// n3→n5 True and n4→n5 False.
std::vector<air::AirFlowEdge> connect_open_ends(std::vector<OpenEnd>& open_ends,
                                                const std::string& target,
                                                const std::optional<air::SourceRef>& source_ref) {
  std::vector<air::AirFlowEdge> edges;
  edges.reserve(open_ends.size());
  for (auto& end : open_ends) {
    edges.push_back(air::AirFlowEdge{std::move(end.node_id), target, end.role, source_ref});
  }
  // The node ids were moved out above, so the list is emptied rather than left holding moved-from
  // exits that could be joined again.
  open_ends.clear();
  return edges;
}

// Keeps the edges in the order given, after those already in the context.
void append_edges(GraphLoweringContext& context, std::vector<air::AirFlowEdge> edges) {
  for (auto& edge : edges) context.edges.push_back(std::move(edge));
}

// Returns the name when it is newly declared. When the name is already visible, it reports the
// given code and returns nullopt. The kind word only shapes the message, as in "local binding `x`
// is already visible in this scope". Callers store the result as a node's result binding, so a
// rejected name leaves that node without one.
std::optional<std::string> declare_local_binding(GraphLoweringContext& context,
                                                 const std::string& name,
                                                 const air::SourceRef& source_ref,
                                                 std::optional<std::string> type,
                                                 DiagnosticCode code, std::string_view kind_word) {
  // Visible names include the graph's inputs and every enclosing block's bindings, so reusing any
  // of them in an inner block is reported rather than shadowing it.
  if (context.visible_names.contains(name)) {
    push_diagnostic(context, code,
                    fmt::format("{} `{}` is already visible in this scope", kind_word, name),
                    source_ref);
    return std::nullopt;
  }
  make_name_visible(context, name, std::move(type));
  return name;
}

// The Bind node is emitted even when the name is rejected. In that case it carries the value as
// its only argument and has no result binding.
StatementOutcome lower_bind(GraphLoweringContext& context, const std::string& name,
                            std::optional<std::string> type, std::string value_ref,
                            const air::SourceRef& source_ref) {
  std::string id = next_node_id(context);
  AirFlowNode node;
  node.result_binding =
      declare_local_binding(context, name, source_ref, std::move(type),
                            DiagnosticCode::DuplicateLocalBinding, "local binding");
  node.trace_point_refs.push_back(
      add_trace_point(context, air::AirTraceAnchorKind::Binding, id, source_ref));
  node.id = id;
  node.kind = AirFlowNodeKind::Bind;
  node.arguments.push_back(std::move(value_ref));
  node.source_ref = source_ref;
  context.nodes.push_back(std::move(node));
  return single_exit_outcome(std::move(id));
}

// Logs one ScopeChange per call so restore_scope can undo it. added_name is true only if the name
// was not visible before. A typed call saves the type it overwrote in replaced_type, or leaves
// replaced_type empty when the name had no type. An untyped call leaves binding_types untouched
// and records typed as false.
void make_name_visible(GraphLoweringContext& context, const std::string& name,
                       std::optional<std::string> type) {
  ScopeChange change{name, context.visible_names.insert(name).second, std::nullopt, false};
  if (type) {
    change.typed = true;
    if (auto found = context.binding_types.find(name); found != context.binding_types.end()) {
      // The old type is kept so restoring the scope can put it back.
      change.replaced_type = std::exchange(found->second, std::move(*type));
    } else {
      context.binding_types.emplace(name, std::move(*type));
    }
  }
  context.scope_changes.push_back(std::move(change));
}

// A scope mark is just the current length of the change log. Scopes nest like a stack, because
// restoring undoes only the changes logged after the mark.
SavedScope save_scope(const GraphLoweringContext& context) {
  return SavedScope{context.scope_changes.size()};
}

// Undoes changes newest first, so a name changed twice ends with the value it had at the mark. For
// example, with a mark of 2 and four logged changes, entries 3 then 2 are undone and the log
// shrinks back to 2.
void restore_scope(GraphLoweringContext& context, SavedScope saved) {
  auto& changes = context.scope_changes;
  while (changes.size() > saved.changes) {
    ScopeChange& change = changes.back();
    if (change.typed) {
      if (change.replaced_type) {
        context.binding_types.find(change.name)->second = std::move(*change.replaced_type);
      } else {
        context.binding_types.erase(change.name);
      }
    }
    // A name that was already visible before this change stays visible.
    if (change.added_name) context.visible_names.erase(change.name);
    changes.pop_back();
  }
}

// Dispatches each statement kind to its own lowering. A plain call statement is wrapped in a
// CallView, with a null into pointer when there is no `into`, and asks for its arguments to be
// lowered.
StatementOutcome lower_statement(GraphLoweringContext& context, const StatementAst& statement) {
  return statement.visit(Overloaded{
      [&](const StatementAst::Bind& s) { return lower_bind_statement(context, statement, s); },
      [&](const StatementAst::Call& s) {
        const CallView call{s.target, s.arguments, s.into ? &*s.into : nullptr,
                            source_ref_of(context, statement.source_ref)};
        return lower_call_statement(context, call, true);
      },
      [&](const StatementAst::Parallel& s) {
        return lower_parallel_statement(context, statement, s);
      },
      [&](const StatementAst::HumanApproval& s) {
        return lower_human_approval(context, statement, s);
      },
      [&](const StatementAst::UserInteraction& s) {
        return lower_user_interaction(context, statement, s);
      },
      [&](const StatementAst::Give& s) { return lower_give_statement(context, statement, s); },
      [&](const StatementAst::Stop&) { return lower_stop(context, statement); },
      [&](const StatementAst::If& s) { return lower_if_statement(context, statement, s); },
      [&](const StatementAst::Match& s) { return lower_match_statement(context, statement, s); },
      [&](const StatementAst::For& s) { return lower_for_statement(context, statement, s); },
      [&](const StatementAst::While& s) { return lower_while_statement(context, statement, s); },
  });
}

// Chains statements in source order: the previous statement's open ends are joined to the next
// statement's entry, with edges carrying that next statement's position. The first statement's
// entry is left for the caller to connect, since no open ends are pending yet. The returned block
// holds the last statement's open ends and terminator; an empty list gives a block with neither.
BlockOutcome lower_statement_block(GraphLoweringContext& context,
                                   std::span<const StatementAst> statements) {
  BlockOutcome block;
  for (const auto& statement : statements) {
    if (block.terminator) {
      push_diagnostic(context, DiagnosticCode::UnreachableStatement,
                      fmt::format("statement is unreachable because a previous `{}` terminates "
                                  "this execution path",
                                  *block.terminator),
                      source_ref_of(context, statement.source_ref));
      continue;
    }
    StatementOutcome outcome = lower_statement(context, statement);
    // A statement that yields no entry, such as a call to an unknown target, adds nothing, and the
    // pending open ends wait for the following statement.
    if (!outcome.entry) continue;
    append_edges(context, connect_open_ends(block.open_ends, *outcome.entry,
                                            source_ref_of(context, statement.source_ref)));
    block.open_ends = std::move(outcome.open_ends);
    block.terminator = outcome.terminator;
  }
  return block;
}

// Lowers a body entered from parent by an edge of the given role, inside its own scope. An empty
// body with no binding makes no nodes and leaves the parent's own edge open, so that arm falls
// through to whatever follows. An optional leading binding, as for `if present`, is lowered ahead
// of the statements.
BlockOutcome lower_nested_block(GraphLoweringContext& context, const std::string& parent,
                                AirFlowEdgeRole role, std::span<const StatementAst> statements,
                                std::optional<LeadingBinding> binding) {
  if (statements.empty() && !binding) {
    BlockOutcome outcome;
    outcome.open_ends.push_back(OpenEnd{parent, role});
    return outcome;
  }
  SavedScope saved = save_scope(context);
  // Nodes appended from here on belong to this block; the first of them is taken as the block's
  // entry.
  const std::size_t nodes_before = context.nodes.size();
  std::optional<StatementOutcome> bound;
  if (binding) {
    bound = lower_bind(context, binding->name, std::move(binding->type),
                       std::move(binding->value_ref), binding->source_ref);
  }
  // Separates the binding node from the body's nodes, so the binding's Next edge can go to the
  // body's first node.
  const std::size_t nodes_after_binding = context.nodes.size();
  BlockOutcome block = lower_statement_block(context, statements);
  std::optional<air::SourceRef> edge_ref;
  // Edges into the block carry the first statement's position, or no position when there are no
  // statements.
  if (!statements.empty()) edge_ref = source_ref_of(context, statements.front().source_ref);
  if (bound && context.nodes.size() > nodes_after_binding) {
    context.edges.push_back(air::AirFlowEdge{*bound->entry, context.nodes[nodes_after_binding].id,
                                             AirFlowEdgeRole::Next, edge_ref});
  }
  // When no node was added at all, because every statement failed, no edge leaves the parent for
  // this arm.
  if (context.nodes.size() > nodes_before) {
    context.edges.push_back(
        air::AirFlowEdge{parent, context.nodes[nodes_before].id, role, edge_ref});
  }
  // Restoring after the edges are made means names declared in the block, including the leading
  // binding, stop being visible to statements after it.
  restore_scope(context, std::move(saved));
  // Reaching here with no statements means a binding was given, so bound holds a value, and its
  // Next exit is the arm's only exit.
  if (statements.empty()) {
    return BlockOutcome{std::move(bound->open_ends), std::nullopt};
  }
  return block;
}

}  // namespace kavor::graph
