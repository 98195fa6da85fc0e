// Human approval statements and user interaction (show / ask).

#include <fmt/format.h>

#include "graph/lowering_internal.hpp"
#include "index/static_literal.hpp"
#include "syntax/utf8.hpp"

namespace kavor::graph {

using air::AirFlowNodeKind;
using air::DiagnosticCode;
using syntax::ExpressionAst;
using syntax::StatementAst;

namespace {

// Inclusive upper bound for timeout_ms; the lower bound is 1.
constexpr std::uint64_t kMaxApprovalTimeoutMs = 2592000000;  // 30 days
// Counted in bytes of UTF-8, not code points.
constexpr std::size_t kMaxStaticTextBytes = 128;

// A Text literal node whose text is non-empty, untrimmed, short and free of control
// characters.
std::optional<std::string> static_text(const ExpressionAst& value) {
  // Rejects anything that is not a Text literal, then applies the limits in order: length in bytes
  // first, then each decoded code point, then surrounding white space.
  const auto* literal = value.as<ExpressionAst::Text>();
  if (literal == nullptr) return std::nullopt;
  const std::string& text = literal->value;
  if (text.empty() || text.size() > kMaxStaticTextBytes) return std::nullopt;
  for (std::size_t i = 0; i < text.size();) {
    const syntax::Utf8Sequence sequence = syntax::decode_utf8(text, i);
    const char32_t code = sequence.code_point;
    // Malformed UTF-8, C0 controls below 0x20, DEL (0x7F) and the C1 range 0x80–0x9F all reject
    // the text, so a role containing a tab or newline is refused.
    if (!sequence.well_formed || code < 0x20 || (code >= 0x7F && code <= 0x9F)) return std::nullopt;
    i += sequence.length;
  }
  // Trimming shortens the text only when it starts or ends with white space: "reviewer" passes,
  // while " reviewer" or "reviewer " is refused.
  if (syntax::trim_white_space(text).size() != text.size()) return std::nullopt;
  return text;
}

std::optional<std::uint64_t> static_timeout(const ExpressionAst& value) {
  const auto* literal = value.as<ExpressionAst::Int>();
  if (literal == nullptr) return std::nullopt;
  const auto parsed = index::read_uint64_text(literal->text);
  // Zero, values above the bound, and literals that do not read as a uint64 are all refused.
  if (!parsed || *parsed < 1 || *parsed > kMaxApprovalTimeoutMs) return std::nullopt;
  return parsed;
}

std::optional<std::string> static_distinct_from(const ExpressionAst& value) {
  const auto* literal = value.as<ExpressionAst::Text>();
  if (literal == nullptr) return std::nullopt;
  const std::string& text = literal->value;
  // Only these three exact spellings are accepted; any other text, including a different case, is
  // refused.
  if (text == "previous" || text == "initiator" || text == "initiator_and_previous") return text;
  return std::nullopt;
}

bool is_policy_argument(std::string_view name) {
  return name == "role" || name == "timeout_ms" || name == "distinct_from" ||
         name == "exclude_signers";
}

// Sets the policy field of one argument; false when its value is not accepted.
bool set_policy_field(air::AirApprovalPolicy& policy, const syntax::NamedValueAst& argument) {
  // Each branch stores the parsed value, or nullopt when it is refused, and reports whether it was
  // set. A repeated argument overwrites the earlier one, so a later invalid value clears an
  // earlier valid one.
  if (argument.name == "role") return (policy.role = static_text(argument.value)).has_value();
  if (argument.name == "timeout_ms") {
    return (policy.timeout_ms = static_timeout(argument.value)).has_value();
  }
  if (argument.name == "distinct_from") {
    return (policy.distinct_from = static_distinct_from(argument.value)).has_value();
  }
  // Reached only for exclude_signers, because the caller passes only names accepted by
  // is_policy_argument; it follows the same text rules as role.
  return (policy.exclude_signers = static_text(argument.value)).has_value();
}

// Lowers an `on expired` / `on rejected` block; its open ends lead nowhere.
void lower_must_terminate_block(GraphLoweringContext& context, const air::AirId& parent,
                                air::AirFlowEdgeRole role,
                                const std::optional<std::vector<StatementAst>>& block,
                                DiagnosticCode code, std::string_view message,
                                const air::SourceRef& source_ref) {
  // An absent block is accepted and reports nothing.
  if (!block) return;
  BlockOutcome outcome = lower_nested_block(context, parent, role, *block, std::nullopt);
  // Any open end, or a block with no terminator, means some path could leave the block, and that
  // gets one diagnostic for the whole block.
  if (!outcome.open_ends.empty() || !outcome.terminator) {
    push_diagnostic(context, code, std::string(message), source_ref);
  }
}

}  // namespace

StatementOutcome lower_human_approval(GraphLoweringContext& context, const StatementAst& statement,
                                      const StatementAst::HumanApproval& approval) {
  air::AirId id = next_node_id(context);
  const air::SourceRef source_ref = source_ref_of(context, statement.source_ref);
  // Inside a function nothing is lowered: no node, no binding and no nested blocks, and the empty
  // outcome is returned.
  if (index::declaration_id_kind(context.owner_ref) == index::DeclarationKind::function) {
    push_diagnostic(context, DiagnosticCode::HumanApprovalInFunction,
                    "human approval is not allowed inside `function`; functions must remain pure",
                    source_ref);
    return {};
  }
  air::AirFlowNode node;
  // edit() creates the details block, so every approval node carries one.
  air::AirFlowNodeDetails& details = node.details.edit();
  bool has_context = false;
  // First pass: each context argument is lowered and appended, so several context arguments give
  // several references; names that are neither context nor policy are reported.
  for (const auto& argument : approval.arguments) {
    if (argument.name == "context") {
      details.context_refs.push_back(lower_expression_expecting(context, argument.value,
                                                                std::nullopt,
                                                                ExpressionRole::AsCallArgument)
                                         .value_ref);
      has_context = true;
    } else if (!is_policy_argument(argument.name)) {
      push_diagnostic(context, DiagnosticCode::UnknownHumanApprovalArgument,
                      fmt::format("human approval argument `{}` is not supported; expected "
                                  "context, role, timeout_ms, distinct_from or exclude_signers",
                                  argument.name),
                      source_ref_of(context, argument.source_ref));
    }
  }
  if (!has_context) {
    push_diagnostic(context, DiagnosticCode::MissingHumanApprovalContextArgument,
                    "human approval requires `with context as <expression>`", source_ref);
  }
  air::AirApprovalPolicy policy;
  // Second pass: policy arguments are read only after all context expressions are lowered, and
  // each refused value gets its own diagnostic.
  for (const auto& argument : approval.arguments) {
    if (!is_policy_argument(argument.name)) continue;
    if (!set_policy_field(policy, argument)) {
      push_diagnostic(
          context, DiagnosticCode::InvalidHumanApprovalPolicy,
          fmt::format("human approval {} requires a valid static literal", argument.name),
          source_ref_of(context, argument.source_ref));
    }
  }
  // The policy is stored only when some field was set; with no valid policy arguments,
  // approval_policy stays unset.
  if (policy != air::AirApprovalPolicy{}) details.approval_policy = std::move(policy);
  // A missing `into` is reported, but the node is still built, with no result binding.
  if (!approval.into) {
    push_diagnostic(context, DiagnosticCode::MissingHumanApprovalDecisionBinding,
                    "`human.approve` and `human.review` require an explicit `into` decision "
                    "binding",
                    source_ref);
  } else {
    node.result_binding = declare_local_binding(
        context, approval.into->text, source_ref_of(context, approval.into->source_ref),
        std::string(index::builtin_approval_type_ref), DiagnosticCode::DuplicateResultBinding,
        "result binding");
  }
  node.trace_point_refs.push_back(
      add_trace_point(context, air::AirTraceAnchorKind::HumanApproval, id, source_ref));
  // Built from the graph id and node id, e.g. graph "g" and node "n3" give "approval:g:n3".
  details.approval_ref = fmt::format("approval:{}:{}", context.graph_id, id.text());
  node.id = id;
  node.kind = AirFlowNodeKind::HumanApproval;
  // Any mode other than Review maps to RequiredApproval.
  details.approval_mode = approval.mode == syntax::HumanApprovalKind::Review
                              ? air::AirHumanApprovalMode::AgentReview
                              : air::AirHumanApprovalMode::RequiredApproval;
  node.source_ref = source_ref;
  // The node is pushed before the expired and rejected blocks are lowered, so their nodes come
  // after it and hang from its id by their edge roles.
  context.nodes.push_back(std::move(node));
  lower_must_terminate_block(context, id, air::AirFlowEdgeRole::Expired, approval.on_expired,
                             DiagnosticCode::HumanApprovalExpirationMustTerminate,
                             "on expired must terminate explicitly on every path; it cannot "
                             "authorize the protected continuation",
                             source_ref);
  lower_must_terminate_block(context, id, air::AirFlowEdgeRole::Rejected, approval.on_rejected,
                             DiagnosticCode::HumanApprovalRejectionMustTerminate,
                             "on rejected must terminate explicitly on every path; it cannot "
                             "authorize the protected continuation",
                             source_ref);
  // The outcome has only the approval node as its exit; the handler blocks must terminate, so none
  // of their paths rejoin the continuation.
  return single_exit_outcome(std::move(id));
}

StatementOutcome lower_user_interaction(GraphLoweringContext& context,
                                        const StatementAst& statement,
                                        const StatementAst::UserInteraction& interaction) {
  air::AirId id = next_node_id(context);
  const air::SourceRef source_ref = source_ref_of(context, statement.source_ref);
  if (index::declaration_id_kind(context.owner_ref) == index::DeclarationKind::function) {
    push_diagnostic(context, DiagnosticCode::UserInteractionInFunction,
                    "`show` and `ask` are not allowed inside `function`; functions must remain "
                    "pure",
                    source_ref);
    return {};
  }
  // The mode picks both the keyword used in messages and the one argument name accepted: prompt
  // for ask, message for show.
  const bool ask = interaction.mode == syntax::UserInteractionKind::Ask;
  const std::string_view keyword = ask ? "ask" : "show";
  const std::string_view accepted = ask ? "prompt" : "message";
  air::AirFlowNode node;
  bool has_accepted = false;
  for (const auto& argument : interaction.arguments) {
    // Any other name is reported, including the other mode's name, e.g. message on ask; several
    // accepted arguments each add a lowered argument.
    if (argument.name == accepted) {
      node.arguments.push_back(lower_expression_expecting(context, argument.value,
                                                          builtin_text_type(),
                                                          ExpressionRole::AsUserInteraction)
                                   .value_ref);
      has_accepted = true;
    } else {
      push_diagnostic(context, DiagnosticCode::UnknownUserInteractionArgument,
                      fmt::format("`{}` argument `{}` is not supported; V1 accepts only `{}`",
                                  keyword, argument.name, accepted),
                      source_ref_of(context, argument.source_ref));
    }
  }
  if (!has_accepted) {
    push_diagnostic(context,
                    ask ? DiagnosticCode::MissingUserInteractionPromptArgument
                        : DiagnosticCode::MissingUserInteractionMessageArgument,
                    fmt::format("`{}` requires `with {} as <Text expression>`", keyword, accepted),
                    source_ref);
  }
  // Ask must bind its Text result with `into`, while show must not use `into`; a missing binding
  // on ask still leaves a node without a result.
  if (ask && !interaction.into) {
    push_diagnostic(context, DiagnosticCode::MissingUserInteractionResultBinding,
                    "`ask` requires an explicit `into` Text binding", source_ref);
  } else if (ask) {
    node.result_binding = declare_local_binding(
        context, interaction.into->text, source_ref_of(context, interaction.into->source_ref),
        builtin_text_type(), DiagnosticCode::DuplicateResultBinding, "result binding");
  } else if (interaction.into) {
    push_diagnostic(context, DiagnosticCode::UnexpectedUserInteractionResultBinding,
                    "`show` does not produce a value and must not use `into`",
                    source_ref_of(context, interaction.into->source_ref));
  }
  node.trace_point_refs.push_back(
      add_trace_point(context, air::AirTraceAnchorKind::UserInteraction, id, source_ref));
  // Created after the trace point is added; every interaction node carries details with its
  // reference and mode.
  air::AirFlowNodeDetails& details = node.details.edit();
  // Same form as the approval reference, e.g. graph "g" and node "n5" give "interaction:g:n5".
  details.interaction_ref = fmt::format("interaction:{}:{}", context.graph_id, id.text());
  node.id = id;
  node.kind = AirFlowNodeKind::UserInteraction;
  details.interaction_mode =
      ask ? air::AirUserInteractionMode::Ask : air::AirUserInteractionMode::Show;
  node.source_ref = source_ref;
  context.nodes.push_back(std::move(node));
  return single_exit_outcome(std::move(id));
}

}  // namespace kavor::graph
