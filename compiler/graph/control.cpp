// if, if present, match, while and for.

#include <fmt/format.h>

#include <algorithm>

#include "graph/lowering_internal.hpp"

namespace kavor::graph {

using air::AirExpressionKind;
using air::AirFlowEdgeRole;
using air::AirFlowNode;
using air::AirFlowNodeKind;
using air::DiagnosticCode;
using syntax::ExpressionAst;
using syntax::StatementAst;

namespace {

air::AirId lower_branch_condition(GraphLoweringContext& context, const ExpressionAst& condition) {
  if (const auto* name = condition.as<ExpressionAst::Value>()) {
    const air::SourceRef source_ref = source_ref_of(context, condition.source_ref);
    if (context.visible_names.contains(name->text)) {
      std::optional<std::string> type;
      if (const auto found = context.binding_types.find(name->text);
          found != context.binding_types.end()) {
        type = found->second;
      }
      check_expected_type(context, type, builtin_boolean_type(), ExpressionRole::AsCondition,
                          source_ref);
      return "value:" + name->text;
    }
    push_diagnostic(
        context, DiagnosticCode::InvalidBranchCondition,
        fmt::format("condition `{}` is not explicit in the local graph scope", name->text),
        source_ref);
    return "unresolved:" + name->text;
  }
  if (const auto* literal = condition.as<ExpressionAst::Boolean>()) {
    return literal->value ? "literal:bool:true" : "literal:bool:false";
  }
  return lower_expression_expecting(context, condition, builtin_boolean_type(),
                                    ExpressionRole::AsCondition)
      .value_ref;
}

// Appends a branch or loop node with its trace point.
void append_control_node(GraphLoweringContext& context, AirFlowNode node,
                         air::AirTraceAnchorKind anchor) {
  node.trace_point_refs.push_back(add_trace_point(context, anchor, node.id, node.source_ref));
  context.nodes.push_back(std::move(node));
}

void append_branch_node(GraphLoweringContext& context, const air::AirId& id, air::AirId condition,
                        air::SourceRef source_ref) {
  AirFlowNode node;
  node.id = id;
  node.kind = AirFlowNodeKind::Branch;
  node.condition_ref = std::move(condition);
  node.source_ref = std::move(source_ref);
  append_control_node(context, std::move(node), air::AirTraceAnchorKind::Branch);
}

// The outcome of a branch: the `true` arm's open ends, then the `false` arm's; it
// terminates when both arms do.
StatementOutcome branch_outcome(air::AirId id, BlockOutcome then_arm, BlockOutcome else_arm) {
  StatementOutcome outcome;
  outcome.open_ends = std::move(then_arm.open_ends);
  for (auto& end : else_arm.open_ends) outcome.open_ends.push_back(std::move(end));
  outcome.entry = std::move(id);
  if (then_arm.terminator && else_arm.terminator) outcome.terminator = "if";
  return outcome;
}

// The outcome of a chain of branches, each `else` arm holding the next branch: every `true`
// arm's open ends in chain order, then the last `else` arm's, gathered once rather than
// branch by branch. It terminates when every arm does.
template <class Branch>
BlockOutcome chain_outcome(std::vector<Branch>& branches, BlockOutcome last_else) {
  std::size_t count = last_else.open_ends.size();
  bool terminates = last_else.terminator.has_value();
  for (const Branch& branch : branches) {
    count += branch.then_arm.open_ends.size();
    terminates = terminates && branch.then_arm.terminator.has_value();
  }
  BlockOutcome outcome;
  outcome.open_ends.reserve(count);
  for (Branch& branch : branches) {
    for (auto& end : branch.then_arm.open_ends) outcome.open_ends.push_back(std::move(end));
  }
  for (auto& end : last_else.open_ends) outcome.open_ends.push_back(std::move(end));
  if (terminates) outcome.terminator = "if";
  return outcome;
}

// Back edges from the body's open ends to the loop node.
void append_back_edges(GraphLoweringContext& context, std::vector<OpenEnd>& open_ends,
                       const air::AirId& loop_id, const air::SourceRef& source_ref) {
  for (auto& end : open_ends) {
    const AirFlowEdgeRole role =
        end.role == AirFlowEdgeRole::Next ? AirFlowEdgeRole::LoopNext : end.role;
    context.edges.push_back(air::AirFlowEdge{std::move(end.node_id), loop_id, role, source_ref});
  }
}

// The branch node of an earlier match case, testing `temporary == Enum.member` as the
// branch condition of that comparison would: both operands, the binary record, then the
// Boolean check. Returns the node's id.
air::AirId append_match_case_test(GraphLoweringContext& context,
                                  const syntax::MatchCaseAst& match_case,
                                  const std::string& temporary, const air::SourceRef& match_ref) {
  const air::SourceRef case_ref = source_ref_of(context, match_case.source_ref);
  air::AirId id = next_node_id(context);
  LoweredExpression left =
      lower_value_name(context, temporary, match_ref, ExpressionRole::AsExpression);
  const syntax::TextSpan member{match_case.variant, match_case.source_ref};
  // The cases were checked against the subject's enum, so the member is an enum value.
  std::optional<LoweredExpression> right =
      lower_enum_member(context, match_case.type, member, case_ref);
  LoweredExpression comparison = make_binary_expression(
      context, syntax::BinaryOperator::equal, std::move(left), std::move(*right), case_ref);
  check_expected_type(context, comparison.type_ref, builtin_boolean_type(),
                      ExpressionRole::AsCondition, case_ref);
  append_branch_node(context, id, std::move(comparison.value_ref), case_ref);
  return id;
}

// Lowers the cases as the chain of `if`s they stand for: each earlier case an `if` whose
// `true` arm holds its statements and whose `else` holds the rest of the chain; the last
// case's statements end the chain untested. Iterative, however many cases there are: the
// `else` arms are closed from the innermost outwards, so edges and open ends come out as
// nested lowering would give them.
BlockOutcome lower_match_chain(GraphLoweringContext& context, const StatementAst::Match& match,
                               const std::string& temporary, const air::SourceRef& match_ref) {
  const std::size_t last = match.cases.size() - 1;
  const auto& last_body = match.cases[last].body;
  if (last == 0) return lower_statement_block(context, last_body);
  struct OpenBranch {
    air::AirId id;
    BlockOutcome then_arm;
    std::size_t nodes_before_else;
  };
  std::vector<OpenBranch> branches;
  branches.reserve(last);
  for (std::size_t index = 0; index < last; ++index) {
    const auto& match_case = match.cases[index];
    air::AirId id = append_match_case_test(context, match_case, temporary, match_ref);
    BlockOutcome then_arm =
        lower_nested_block(context, id, AirFlowEdgeRole::True, match_case.body, std::nullopt);
    branches.push_back(OpenBranch{std::move(id), std::move(then_arm), context.nodes.size()});
  }
  BlockOutcome chain;
  if (last_body.empty()) {
    chain.open_ends.push_back(OpenEnd{branches.back().id, AirFlowEdgeRole::False});
  } else {
    // Branch conditions declare nothing, so the scope here is that of every `else` arm.
    SavedScope saved = save_scope(context);
    chain = lower_statement_block(context, last_body);
    restore_scope(context, std::move(saved));
  }
  for (std::size_t index = branches.size(); index-- > 0;) {
    OpenBranch& branch = branches[index];
    const bool last_test = index + 1 == last;
    if (!(last_test && last_body.empty()) && context.nodes.size() > branch.nodes_before_else) {
      // The `else` arm's edge carries its first statement's position: the next case's
      // `if`, or the last case's first statement.
      const air::SourceRef edge_ref =
          last_test ? source_ref_of(context, last_body.front().source_ref)
                    : source_ref_of(context, match.cases[index + 1].source_ref);
      context.edges.push_back(air::AirFlowEdge{
          branch.id, context.nodes[branch.nodes_before_else].id, AirFlowEdgeRole::False, edge_ref});
    }
  }
  return chain_outcome(branches, std::move(chain));
}

}  // namespace

namespace {

// The branch node of one `if` with its condition; for `if present` also the binding that
// leads its `true` arm. Returns the node's id.
air::AirId append_if_branch(GraphLoweringContext& context, const StatementAst& statement,
                            const StatementAst::If& if_statement,
                            std::optional<LeadingBinding>& binding) {
  air::AirId id = next_node_id(context);
  const air::SourceRef source_ref = source_ref_of(context, statement.source_ref);
  air::AirId condition;
  if (!if_statement.binding) {
    condition = lower_branch_condition(context, if_statement.condition);
  } else {
    LoweredExpression value =
        lower_expression(context, if_statement.condition, ExpressionRole::AsCondition);
    std::string inner;
    if (value.type_ref && value.type_ref->starts_with("optional:")) {
      inner = value.type_ref->substr(9);
    } else {
      push_operand_type_diagnostic(context, "if present requires Optional of T", source_ref);
      inner = "unresolved:optional";
    }
    condition = make_expression(context, AirExpressionKind::OptionalPresent, {value.value_ref},
                                builtin_boolean_type(), source_ref)
                    .value_ref;
    const air::SourceRef binding_ref = source_ref_of(context, if_statement.binding->source_ref);
    air::AirId bound = make_expression(context, AirExpressionKind::OptionalValue,
                                       {std::move(value.value_ref)}, inner, binding_ref)
                           .value_ref;
    binding =
        LeadingBinding{if_statement.binding->text, std::move(inner), std::move(bound), binding_ref};
  }
  append_branch_node(context, id, std::move(condition), source_ref);
  return id;
}

}  // namespace

// An `else if` chain is walked in a loop rather than by recursion: an `else` block that
// is one `if` is that `if`'s nested block, so its `false` edge and the combined open ends
// are made once the inner `if` is done, innermost first, as nested lowering would.
StatementOutcome lower_if_statement(GraphLoweringContext& context, const StatementAst& statement,
                                    const StatementAst::If& if_statement) {
  struct OpenBranch {
    air::AirId id;
    BlockOutcome then_arm;
    std::size_t nodes_before_else;
    air::SourceRef else_ref;
  };
  std::vector<OpenBranch> chain;
  const StatementAst* current = &statement;
  const StatementAst::If* current_if = &if_statement;
  StatementOutcome outcome;
  for (;;) {
    std::optional<LeadingBinding> binding;
    air::AirId id = append_if_branch(context, *current, *current_if, binding);
    BlockOutcome then_arm = lower_nested_block(context, id, AirFlowEdgeRole::True,
                                               current_if->then_body, std::move(binding));
    const auto& else_body = current_if->else_body;
    if (else_body.size() == 1 && else_body.front().is<StatementAst::If>()) {
      chain.push_back(OpenBranch{std::move(id), std::move(then_arm), context.nodes.size(),
                                 source_ref_of(context, else_body.front().source_ref)});
      current = &else_body.front();
      current_if = current->as<StatementAst::If>();
      continue;
    }
    BlockOutcome else_arm =
        lower_nested_block(context, id, AirFlowEdgeRole::False, else_body, std::nullopt);
    outcome = branch_outcome(std::move(id), std::move(then_arm), std::move(else_arm));
    break;
  }
  if (chain.empty()) return outcome;
  for (std::size_t index = chain.size(); index-- > 0;) {
    OpenBranch& branch = chain[index];
    // The inner `if` always made its branch node, the first node of this `else` arm.
    context.edges.push_back(air::AirFlowEdge{branch.id, context.nodes[branch.nodes_before_else].id,
                                             AirFlowEdgeRole::False, std::move(branch.else_ref)});
  }
  // The innermost `if` is the last branch of the chain; its arms end the chain.
  BlockOutcome last_else{std::move(outcome.open_ends), outcome.terminator};
  BlockOutcome whole = chain_outcome(chain, std::move(last_else));
  StatementOutcome result;
  result.open_ends = std::move(whole.open_ends);
  result.entry = std::move(chain.front().id);
  result.terminator = whole.terminator;
  return result;
}

StatementOutcome lower_match_statement(GraphLoweringContext& context, const StatementAst& statement,
                                       const StatementAst::Match& match) {
  const air::SourceRef source_ref = source_ref_of(context, statement.source_ref);
  LoweredExpression subject = lower_expression(context, match.value, ExpressionRole::AsCondition);
  const index::TextSet* members =
      subject.type_ref ? context.tables->cross_module.enum_members(*subject.type_ref) : nullptr;
  if (members == nullptr) {
    push_diagnostic(context, DiagnosticCode::MatchRequiresEnum,
                    "match requires a nominal enum value", source_ref);
    return {};
  }
  bool reported = false;
  index::TextSet seen;
  for (const auto& match_case : match.cases) {
    const air::SourceRef case_ref = source_ref_of(context, match_case.source_ref);
    const auto* entry = find_declaration(context, match_case.type);
    if (entry == nullptr || entry->kind != index::DeclarationKind::type ||
        entry->id != *subject.type_ref) {
      push_diagnostic(context, DiagnosticCode::MatchCaseTypeMismatch,
                      fmt::format("case {}.{} does not belong to the matched enum", match_case.type,
                                  match_case.variant),
                      case_ref);
      reported = true;
    } else if (!members->contains(match_case.variant)) {
      push_diagnostic(context, DiagnosticCode::UnknownEnumVariant,
                      fmt::format("unknown enum member {}.{}", match_case.type, match_case.variant),
                      case_ref);
      reported = true;
    } else if (!seen.insert(match_case.variant).second) {
      push_diagnostic(context, DiagnosticCode::DuplicateMatchCase,
                      fmt::format("duplicate case {}.{}", match_case.type, match_case.variant),
                      case_ref);
      reported = true;
    }
  }
  std::vector<std::string_view> missing;
  for (const auto& member : *members) {
    if (!seen.contains(member)) missing.push_back(member);
  }
  if (!missing.empty()) {
    std::sort(missing.begin(), missing.end());
    push_diagnostic(context, DiagnosticCode::NonExhaustiveMatch,
                    fmt::format("match is missing cases: {}", fmt::join(missing, ", ")),
                    source_ref);
    reported = true;
  }
  if (reported) return {};

  std::string temporary = fmt::format("match:temporary:{}", context.nodes.size());
  SavedScope saved = save_scope(context);
  StatementOutcome bound =
      lower_bind(context, temporary, subject.type_ref, std::move(subject.value_ref), source_ref);
  StatementOutcome outcome;
  outcome.entry = bound.entry;
  if (!match.cases.empty()) {
    const std::size_t nodes_before = context.nodes.size();
    BlockOutcome chain = lower_match_chain(context, match, temporary, source_ref);
    if (context.nodes.size() > nodes_before) {
      append_edges(context,
                   connect_open_ends(bound.open_ends, context.nodes[nodes_before].id, source_ref));
    }
    outcome.open_ends = std::move(chain.open_ends);
    if (chain.terminator) outcome.terminator = "match";
  } else {
    // No case at all (an enum without members): control leaves by the temporary's node.
    outcome.open_ends = std::move(bound.open_ends);
  }
  restore_scope(context, std::move(saved));
  return outcome;
}

StatementOutcome lower_while_statement(GraphLoweringContext& context, const StatementAst& statement,
                                       const StatementAst::While& loop) {
  const air::SourceRef source_ref = source_ref_of(context, statement.source_ref);
  if (loop.condition.is<ExpressionAst::Boolean>()) {
    push_diagnostic(context, DiagnosticCode::InvariantLoopCondition,
                    "while condition is a manifestly invariant Boolean literal", source_ref);
  }
  air::AirId id = next_node_id(context);
  AirFlowNode node;
  node.id = id;
  node.kind = AirFlowNodeKind::Loop;
  node.condition_ref = lower_branch_condition(context, loop.condition);
  node.source_ref = source_ref;
  append_control_node(context, std::move(node), air::AirTraceAnchorKind::Loop);
  BlockOutcome body =
      lower_nested_block(context, id, AirFlowEdgeRole::LoopNext, loop.body, std::nullopt);
  append_back_edges(context, body.open_ends, id, source_ref);
  StatementOutcome outcome;
  outcome.open_ends.push_back(OpenEnd{id, AirFlowEdgeRole::LoopExit});
  outcome.entry = std::move(id);
  return outcome;
}

StatementOutcome lower_for_statement(GraphLoweringContext& context, const StatementAst& statement,
                                     const StatementAst::For& loop) {
  const air::SourceRef source_ref = source_ref_of(context, statement.source_ref);
  air::AirId id = next_node_id(context);
  std::optional<LoopCollection> collection = lower_loop_collection(context, loop.collection);
  if (!collection) return {};
  SavedScope saved = save_scope(context);
  if (!declare_local_binding(context, loop.item, source_ref, collection->item_type,
                             DiagnosticCode::DuplicateResultBinding, "loop item")) {
    restore_scope(context, std::move(saved));
    return {};
  }
  AirFlowNode node;
  node.id = id;
  node.kind = AirFlowNodeKind::Loop;
  node.condition_ref = "loop_has_next:" + collection->value_ref.text();
  node.arguments = {std::move(collection->value_ref), "value:" + loop.item};
  node.source_ref = source_ref;
  append_control_node(context, std::move(node), air::AirTraceAnchorKind::Loop);
  BlockOutcome body =
      lower_nested_block(context, id, AirFlowEdgeRole::LoopNext, loop.body, std::nullopt);
  restore_scope(context, std::move(saved));
  append_back_edges(context, body.open_ends, id, source_ref);
  StatementOutcome outcome;
  outcome.open_ends.push_back(OpenEnd{id, AirFlowEdgeRole::LoopExit});
  outcome.entry = std::move(id);
  return outcome;
}

}  // namespace kavor::graph
