// Converting statement nodes of the concrete tree, with their clauses, into statements.

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "syntax/arena.hpp"
#include "syntax/convert_body.hpp"

namespace kavor::syntax {
namespace {

using Stmt = StatementAst;

// True when one more level would pass the cap; the finding is recorded once per
// source, since every statement past the cap is dropped anyway.
bool statement_depth_exceeded(ParseContext& context, TSNode node) {
  if (context.statement_depth < kMaxStatementDepth) return false;
  // The test is `>=` because callers raise statement_depth only after this returns false, so depth
  // never goes past kMaxStatementDepth. With a cap of 3, depths 0, 1 and 2 pass and the fourth
  // nested level is refused.
  if (!context.statement_cap_reported) {
    // The flag is kept on the context, so it stays set for every later statement converted with
    // it. Later refusals still return true but add no finding.
    context.statement_cap_reported = true;
    push_nesting_finding(context, node, "statement", kMaxStatementDepth, "blocks or a match");
  }
  return true;
}

void push_unsupported(ParseContext& context, TSNode node, std::string message) {
  // Every finding raised through this helper has the UnsupportedSyntax kind. The message is taken
  // by value and moved on.
  push_diagnostic(context, ParseDiagnosticKind::UnsupportedSyntax, node, std::move(message));
}

// Puts a large statement behind a box in the arena.
template <class T>
Stmt::Node boxed(ParseContext& context, T value) {
  // The value is moved into storage made by the context's arena. The node holds that storage
  // through a borrowed box, so the node is tied to the arena's lifetime.
  return Stmt::Node{NodeBox<T>::borrowed(context.arena->make<T>(std::move(value)))};
}

std::optional<TSNode> first_child_of_kind(ParseContext& context, TSNode node, Sym kind) {
  // Children are scanned in order and the first match wins, so any later child of the same kind is
  // ignored. The result is nullopt when there is none.
  for (TSNode child : children(context, node)) {
    if (node_is(child, kind)) return child;
  }
  return std::nullopt;
}

// The messages of the argument-clause loop of one statement kind.
struct ClauseMessages {
  std::string_view duplicate_argument;  // {} is the argument name
  // This message is passed as is, with no placeholder.
  std::string_view second_into;
  std::string_view other_child;  // {} is the node kind
  // This is the kind of the statement's own target child, which the clause loop skips without a
  // finding.
  Sym target_kind;
  // When true, expired and rejected branch clauses are collected; otherwise they fall to the
  // "other child" finding.
  bool approval_branches;
};

// A call's target child is a plain symbol_identifier, and calls take no branch clauses.
constexpr ClauseMessages kCallMessages{"call argument `{}` is provided more than once",
                                       "call statement accepts at most one `into` binding",
                                       "unsupported call CST node `{}`", Sym::symbol_identifier,
                                       false};
constexpr ClauseMessages kApprovalMessages{
    "human approval argument `{}` is provided more than once",
    "human approval accepts at most one `into` binding", "unsupported human approval CST node `{}`",
    Sym::human_approval_target, true};
constexpr ClauseMessages kInteractionMessages{
    "user interaction argument `{}` is provided more than once",
    "user interaction accepts at most one `into` binding",
    "unsupported user interaction CST node `{}`", Sym::user_interaction_target, false};

struct ClauseResult {
  // Arguments stay in source order, and both copies of a duplicated name are kept.
  std::vector<NamedValueAst> arguments;
  // This holds only the first binding that converted; a failed binding does not take the slot.
  std::optional<TextSpan> into;
  // Approval branches: the first clause of each kind, and whether it repeats.
  std::optional<TSNode> expired;
  std::optional<TSNode> rejected;
  bool expired_repeated = false;
  bool rejected_repeated = false;
};

void note_branch(std::optional<TSNode>& first, bool& repeated, TSNode child) {
  // Only the earliest clause is kept as the branch; each later one just sets the repeat flag, so
  // three expired clauses keep the first and report once.
  if (first) {
    repeated = true;
  } else {
    first = child;
  }
}

ClauseResult convert_clauses(ParseContext& context, TSNode node, const ClauseMessages& messages) {
  ClauseResult out;
  std::unordered_set<std::string> names;
  // Children are visited once, in order, and dispatched by symbol. A child whose conversion fails
  // is skipped without a finding of its own here, and the loop goes on.
  for (TSNode child : children(context, node)) {
    const TSSymbol kind = ts_node_symbol(child);
    if (kind == symbol_id(Sym::call_argument_clause)) {
      auto argument = convert_argument(context, child);
      if (!argument) continue;
      // Names are compared as exact strings. For `with a=1 with a=2` the second clause gets the
      // DuplicateArgument finding, but it is still appended below.
      if (!names.insert(argument->name).second) {
        push_diagnostic(context, ParseDiagnosticKind::DuplicateArgument, child,
                        fmt::format(fmt::runtime(messages.duplicate_argument), argument->name));
      }
      out.arguments.push_back(std::move(*argument));
    } else if (kind == symbol_id(Sym::call_result_binding_clause)) {
      auto binding = convert_binding_clause(context, child);
      if (!binding) continue;
      // A second successful `into` is reported with the statement kind's message and dropped, so
      // the result keeps the first one.
      if (!out.into) {
        out.into = std::move(binding);
      } else {
        push_diagnostic_str(context, ParseDiagnosticKind::DuplicateIntoBinding, child,
                            messages.second_into);
      }
    } else if (kind == symbol_id(messages.target_kind)) {
      // The target child is read through its field by the caller, so it is skipped here.
      continue;
    } else if (messages.approval_branches && kind == symbol_id(Sym::approval_expired_clause)) {
      note_branch(out.expired, out.expired_repeated, child);
    } else if (messages.approval_branches && kind == symbol_id(Sym::approval_rejected_clause)) {
      note_branch(out.rejected, out.rejected_repeated, child);
    } else {
      // Any other child gets a finding that names its node kind, and the loop carries on.
      push_unsupported(context, child,
                       fmt::format(fmt::runtime(messages.other_child), node_kind(child)));
    }
  }
  trim(out.arguments);
  return out;
}

std::optional<Stmt::Node> convert_bind(ParseContext& context, TSNode node) {
  // The fields are required in the order type, value, name; the first one missing ends the
  // conversion before the expression is converted.
  auto type_node = required_child_by_field(context, node, Field::type);
  if (!type_node) return std::nullopt;
  auto value_node = required_child_by_field(context, node, Field::value);
  if (!value_node) return std::nullopt;
  auto name = required_field_text(context, node, Field::name);
  if (!name) return std::nullopt;
  // The declared type is kept as its source text with a source reference and is not converted.
  TextSpan type = node_text_with_source_ref(context, *type_node);
  auto value = convert_expression(context, *value_node);
  if (!value) return std::nullopt;
  return Stmt::Bind{std::move(*name), std::move(type), std::move(*value)};
}

std::optional<Stmt::Node> convert_give(ParseContext& context, TSNode node) {
  Stmt::Give give;
  // The value is optional: with no expression child the give still yields a statement, with an
  // empty value.
  if (auto expression = first_child_of_kind(context, node, Sym::expression)) {
    give.value = convert_expression(context, *expression);
  }
  return give;
}

std::vector<Stmt> convert_first_block(ParseContext& context, TSNode node) {
  // A missing block yields an empty body rather than failure; for and while both rely on this.
  if (auto block = first_child_of_kind(context, node, Sym::block)) {
    return convert_block(context, *block);
  }
  return {};
}

std::optional<Stmt::Node> convert_for(ParseContext& context, TSNode node) {
  auto collection_node = required_child_by_field(context, node, Field::collection);
  if (!collection_node) return std::nullopt;
  auto collection = convert_expression(context, *collection_node);
  if (!collection) return std::nullopt;
  // The body is converted before the item is checked, so findings from the body are already
  // recorded if the item then proves missing and the loop is dropped.
  auto body = convert_first_block(context, node);
  auto item = required_field_text(context, node, Field::item);
  if (!item) return std::nullopt;
  return Stmt::For{std::move(*item), std::move(*collection), std::move(body)};
}

std::optional<Stmt::Node> convert_while(ParseContext& context, TSNode node) {
  auto condition_node = required_child_by_field(context, node, Field::condition);
  if (!condition_node) return std::nullopt;
  auto condition = convert_expression(context, *condition_node);
  if (!condition) return std::nullopt;
  // Only the condition can make a while fail; the body falls back to empty.
  return Stmt::While{std::move(*condition), convert_first_block(context, node)};
}

std::optional<Stmt::Node> convert_match(ParseContext& context, TSNode node) {
  auto value_node = required_child_by_field(context, node, Field::value);
  if (!value_node) return std::nullopt;
  std::vector<MatchCaseAst> cases;
  // Children that are not match cases are ignored without a finding. Cases are kept in source
  // order.
  for (TSNode child : children(context, node)) {
    if (!node_is(child, Sym::match_case)) continue;
    const auto block = first_child_of_kind(context, child, Sym::block);
    auto type = required_field_text(context, child, Field::type);
    // A case missing its type, its variant or its block drops the whole match, not just that case.
    if (!type) return std::nullopt;
    auto variant = required_field_text(context, child, Field::variant);
    if (!variant) return std::nullopt;
    if (!block) {
      // The grammar always gives a case its block; never drop one silently.
      push_missing_field(context, child, "block");
      return std::nullopt;
    }
    cases.push_back(MatchCaseAst{std::move(*type), std::move(*variant),
                                 convert_block(context, *block), span_for_node(child)});
  }
  // The matched value is converted after all cases, so findings from the cases come before any
  // from the value.
  auto value = convert_expression(context, *value_node);
  if (!value) return std::nullopt;
  return Stmt::Match{std::move(*value), std::move(cases)};
}

std::optional<Stmt::Node> convert_call(ParseContext& context, TSNode node) {
  // Only a missing target drops a call. Clause problems become findings but never fail it.
  auto target = required_field_text(context, node, Field::target);
  if (!target) return std::nullopt;
  auto clauses = convert_clauses(context, node, kCallMessages);
  return Stmt::Call{std::move(*target), std::move(clauses.arguments), std::move(clauses.into)};
}

std::optional<Stmt::Node> convert_user_interaction(ParseContext& context, TSNode node) {
  auto target = required_field_text(context, node, Field::target);
  if (!target) return std::nullopt;
  UserInteractionKind mode;
  // The target must be exactly "show" or "ask". Any other target is reported and dropped before
  // the clauses are read, so its clauses add no findings.
  if (*target == "show") {
    mode = UserInteractionKind::Show;
  } else if (*target == "ask") {
    mode = UserInteractionKind::Ask;
  } else {
    push_unsupported(context, node,
                     fmt::format("unsupported user interaction target `{}`", *target));
    return std::nullopt;
  }
  // The raw target text is kept along with the decoded mode.
  auto clauses = convert_clauses(context, node, kInteractionMessages);
  return Stmt::UserInteraction{std::move(*target), mode, std::move(clauses.arguments),
                               std::move(clauses.into)};
}

// The statements of an approval branch clause, after the finding for a repeated one.
std::optional<std::vector<Stmt>> convert_approval_branch(ParseContext& context, TSNode node,
                                                         std::optional<TSNode> first, bool repeated,
                                                         std::string_view repeated_message) {
  // The repeat finding is placed on the statement node, not on the repeated clause.
  if (repeated)
    push_diagnostic_str(context, ParseDiagnosticKind::UnsupportedSyntax, node, repeated_message);
  // nullopt means the statement had no such branch. A present but empty branch gives an empty
  // vector instead.
  if (!first) return std::nullopt;
  // The clause node itself is handed to convert_block, so its children are converted as the
  // branch's statements.
  return convert_block(context, *first);
}

std::optional<Stmt::Node> convert_human_approval(ParseContext& context, TSNode node) {
  auto target = required_field_text(context, node, Field::target);
  if (!target) return std::nullopt;
  HumanApprovalKind mode;
  // Only the two dotted targets "human.approve" and "human.review" are accepted; any other is
  // reported and the statement dropped.
  if (*target == "human.approve") {
    mode = HumanApprovalKind::Approve;
  } else if (*target == "human.review") {
    mode = HumanApprovalKind::Review;
  } else {
    push_unsupported(context, node, fmt::format("unsupported human approval target `{}`", *target));
    return std::nullopt;
  }
  auto clauses = convert_clauses(context, node, kApprovalMessages);
  // The expired branch is converted before the rejected one, so its findings come first.
  auto on_expired =
      convert_approval_branch(context, node, clauses.expired, clauses.expired_repeated,
                              "human approval accepts at most one on expired branch");
  auto on_rejected =
      convert_approval_branch(context, node, clauses.rejected, clauses.rejected_repeated,
                              "human approval accepts at most one on rejected branch");
  return boxed(context, Stmt::HumanApproval{std::move(*target), mode, std::move(clauses.arguments),
                                            std::move(clauses.into), std::move(on_expired),
                                            std::move(on_rejected)});
}

std::optional<Stmt::Node> convert_parallel(ParseContext& context, TSNode node) {
  constexpr std::string_view kBoundMessage = "parallel bounds must be positive safe integers";
  // Keys identify clauses for duplicate detection. Arguments use "with:" plus their name, so an
  // argument named `each` does not collide with the `each` clause.
  std::unordered_set<std::string> keys;
  std::vector<NamedValueAst> arguments;
  std::optional<std::pair<TextView, ExpressionAst>> each;
  std::optional<std::uint64_t> max_concurrency;
  std::optional<std::uint64_t> max_items;
  std::optional<TextSpan> into;

  // Unlike convert_clauses, a failed argument, limit or each clause drops the whole parallel
  // statement at once.
  for (TSNode child : children(context, node)) {
    const TSSymbol kind = ts_node_symbol(child);
    std::string key;
    // The symbol_identifier child is the target, which is read through its field after the loop.
    if (kind == symbol_id(Sym::symbol_identifier)) {
      continue;
    } else if (kind == symbol_id(Sym::call_argument_clause)) {
      auto argument = convert_argument(context, child);
      if (!argument) return std::nullopt;
      key = "with:" + argument->name;
      arguments.push_back(std::move(*argument));
    } else if (kind == symbol_id(Sym::parallel_each_clause)) {
      auto collection_node = required_child_by_field(context, child, Field::collection);
      if (!collection_node) return std::nullopt;
      auto item = required_field_text(context, child, Field::item);
      if (!item) return std::nullopt;
      auto collection = convert_expression(context, *collection_node);
      if (!collection) return std::nullopt;
      // A repeated `each` clause is reported, and its value replaces the earlier one.
      each.emplace(std::move(*item), std::move(*collection));
      key = "each";
    } else if (kind == symbol_id(Sym::parallel_limit_clause)) {
      auto name = required_field_text(context, child, Field::name);
      if (!name) return std::nullopt;
      auto value = required_field_text(context, child, Field::value);
      if (!value) return std::nullopt;
      // The key is the limit's own name, so giving max_items twice is reported as a duplicate
      // clause.
      auto& slot = *name == "max_concurrency" ? max_concurrency : max_items;
      slot = read_parallel_bound(*value);
      // A rejected bound leaves its slot empty, so the completeness check after the loop also
      // reports it and drops the statement.
      if (!slot)
        push_diagnostic_str(context, ParseDiagnosticKind::UnsupportedSyntax, child, kBoundMessage);
      key = std::move(*name);
    } else if (kind == symbol_id(Sym::call_result_binding_clause)) {
      into = convert_binding_clause(context, child);
      key = "into";
    } else {
      push_diagnostic_str(context, ParseDiagnosticKind::UnsupportedSyntax, child,
                          "unsupported parallel clause");
      continue;
    }
    // Unsupported clauses `continue` before this point, so they never take a key.
    if (!keys.insert(std::move(key)).second) {
      push_diagnostic_str(context, ParseDiagnosticKind::DuplicateArgument, child,
                          "duplicate parallel clause");
    }
  }

  // All four parts are required. The check comes after the loop, so findings for single clauses
  // are still all recorded.
  if (!each || !max_concurrency || !max_items || !into) {
    push_diagnostic_str(context, ParseDiagnosticKind::UnsupportedSyntax, node,
                        "parallel requires each, max_concurrency, max_items and into");
    return std::nullopt;
  }
  // For example, max_concurrency 8 with max_items 4 is reported here, but the statement is still
  // built.
  if (*max_concurrency > *max_items) {
    push_diagnostic_str(context, ParseDiagnosticKind::UnsupportedSyntax, node,
                        "max_concurrency cannot exceed max_items");
  }
  // The target is read last, only once all clauses have passed.
  auto target = required_field_text(context, node, Field::target);
  if (!target) return std::nullopt;
  return boxed(context, Stmt::Parallel{std::move(*target), std::move(arguments), std::move(*into),
                                       std::move(each->first), std::move(each->second),
                                       *max_concurrency, *max_items});
}

// One link of an `if` / `else if` chain, converted without its nested `else if`.
struct IfLink {
  // payload has an empty else body whenever nested is set; the chain builder fills it in.
  Stmt::If payload;
  // The link's node supplies the source span when this link is wrapped as an else-if statement.
  TSNode node;
  std::optional<TSNode> nested;
};

std::optional<IfLink> convert_if_link(ParseContext& context, TSNode node) {
  auto condition_node = required_child_by_field(context, node, Field::condition);
  if (!condition_node) return std::nullopt;

  std::optional<ExpressionAst> condition;
  std::optional<TextSpan> binding;
  // In a presence test, the value field is the expression tested and the binding field is the name
  // bound when it is present.
  if (node_is(*condition_node, Sym::present_condition)) {
    auto value_node = required_child_by_field(context, *condition_node, Field::value);
    if (!value_node) return std::nullopt;
    auto binding_node = required_child_by_field(context, *condition_node, Field::binding);
    if (!binding_node) return std::nullopt;
    condition = convert_expression(context, *value_node);
    if (!condition) return std::nullopt;
    binding = node_text_with_source_ref(context, *binding_node);
  } else {
    condition = convert_expression(context, *condition_node);
    if (!condition) return std::nullopt;
  }

  std::optional<TSNode> then_block;
  std::optional<TSNode> else_block;
  std::optional<TSNode> nested;
  // The first block is the then body and the second is the else body; any further blocks are
  // ignored. Only the first nested if_statement counts. For `if a {..} else if b {..}`, the
  // children are a block and an if_statement, so nested is set and there is no else block.
  for (TSNode child : children(context, node)) {
    if (node_is(child, Sym::block)) {
      if (!then_block) {
        then_block = child;
      } else if (!else_block) {
        else_block = child;
      }
    } else if (!nested && node_is(child, Sym::if_statement)) {
      nested = child;
    }
  }
  std::vector<Stmt> then_body;
  // A missing then block gives an empty then body rather than failure.
  if (then_block) then_body = convert_block(context, *then_block);

  std::vector<Stmt> else_body;
  // When an else-if follows, its block belongs to that nested link, so this link's else body stays
  // empty.
  if (!nested && else_block) else_body = convert_block(context, *else_block);
  return IfLink{Stmt::If{std::move(*condition), std::move(binding), std::move(then_body),
                         std::move(else_body)},
                node, nested};
}

std::optional<Stmt::Node> convert_if(ParseContext& context, TSNode node) {
  auto payload = convert_if_statement(context, node);
  if (!payload) return std::nullopt;
  // The converted chain is boxed in the arena.
  return boxed(context, std::move(*payload));
}

std::optional<Stmt::Node> convert_stop(ParseContext&, TSNode) {
  // A stop statement has no parts, so it always converts.
  return Stmt::Node{Stmt::Stop{}};
}

// Gives the whole statement, with the statement node's SourceRef.
template <auto Convert>
std::optional<Stmt> as_statement(ParseContext& context, TSNode node) {
  // Convert is a template argument, so each instantiation is a plain function that fits
  // StatementKind's pointer type.
  auto payload = Convert(context, node);
  if (!payload) return std::nullopt;
  // The span covers the whole statement node, not just the payload's parts.
  return Stmt{std::move(*payload), span_for_node(node)};
}

struct StatementKind {
  Sym kind;
  std::optional<Stmt> (*convert)(ParseContext&, TSNode);
};

// The kinds are distinct, so a linear search finds at most one entry. Adding a kind means raising
// the array size to match.
constexpr std::array<StatementKind, 11> kStatementKinds = {{
    {Sym::if_statement, as_statement<convert_if>},
    {Sym::for_statement, as_statement<convert_for>},
    {Sym::bind_statement, as_statement<convert_bind>},
    {Sym::call_statement, as_statement<convert_call>},
    {Sym::give_statement, as_statement<convert_give>},
    {Sym::stop_statement, as_statement<convert_stop>},
    {Sym::match_statement, as_statement<convert_match>},
    {Sym::while_statement, as_statement<convert_while>},
    {Sym::parallel_statement, as_statement<convert_parallel>},
    {Sym::human_approval_statement, as_statement<convert_human_approval>},
    {Sym::user_interaction_statement, as_statement<convert_user_interaction>},
}};

}  // namespace

std::optional<std::uint64_t> read_parallel_bound(std::string_view text) {
  // The constant equals 2^53 − 1, the upper limit for a bound.
  constexpr std::uint64_t kMaxSafeInteger = 9007199254740991ULL;
  // At most one leading '+' is accepted. A '-', spaces or a second sign make the text invalid.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // An empty text, or a lone "+", has no digits and is rejected.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    // Only ASCII digits are accepted, and leading zeros are allowed: "007" reads as 7.
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // This guard makes sure value * 10 + digit cannot pass the uint64 maximum. A 25-digit string
    // is rejected at the digit that would overflow instead of wrapping to a small number.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // Zero is rejected, so "+0" and "00" fail, while "+12" reads as 1, then 12, and returns 12.
  if (value < 1 || value > kMaxSafeInteger) return std::nullopt;
  return value;
}

std::optional<NamedValueAst> convert_argument(ParseContext& context, TSNode clause) {
  // The value node and the name are required before the expression is converted; the first one
  // missing gives nullopt.
  auto value_node = required_child_by_field(context, clause, Field::value);
  if (!value_node) return std::nullopt;
  auto name = required_field_text(context, clause, Field::name);
  if (!name) return std::nullopt;
  auto value = convert_expression(context, *value_node);
  if (!value) return std::nullopt;
  // The argument's span covers the whole clause, not only its value.
  return NamedValueAst{std::move(*name), std::move(*value), span_for_node(clause)};
}

std::optional<TextSpan> convert_binding_clause(ParseContext& context, TSNode clause) {
  auto binding = required_field_text(context, clause, Field::binding);
  if (!binding) return std::nullopt;
  // The binding name is paired with the span of its whole clause.
  return TextSpan{std::move(*binding), span_for_node(clause)};
}

std::optional<StatementAst::If> convert_if_statement(ParseContext& context, TSNode node) {
  // An `else if` chain is converted link by link, top to bottom, and then
  // assembled from the last link up, so a long chain does not recurse.
  const LevelScope restore(context.statement_depth, context.statement_depth);
  std::vector<IfLink> links;
  std::optional<TSNode> current = node;
  // Links are converted from top to bottom. Any link that fails drops the whole chain.
  while (current) {
    auto link = convert_if_link(context, *current);
    if (!link) return std::nullopt;
    current = link->nested;
    links.push_back(std::move(*link));
    if (current) {
      // The `else if` statement sits one level below its link.
      if (statement_depth_exceeded(context, *current)) return std::nullopt;
      ++context.statement_depth;
    }
  }

  // The links list is never empty here, because the first pass either returns or pushes a link.
  // For three links A, B, C: result starts as C; with i = 1, C is boxed into B's else body; with i
  // = 0, B goes into A's else body. With one link, the loop does not run.
  Stmt::If result = std::move(links.back().payload);
  for (std::size_t i = links.size() - 1; i-- > 0;) {
    // The wrapped else-if takes its span from its own link's node, not from the node of the link
    // that holds it.
    Stmt nested{boxed(context, std::move(result)), span_for_node(links[i + 1].node)};
    result = std::move(links[i].payload);
    result.else_body.push_back(std::move(nested));
  }
  return result;
}

std::optional<StatementAst> convert_statement(ParseContext& context, TSNode node) {
  // The cap is checked before depth is raised. A refused statement is simply absent from its
  // caller's list.
  if (statement_depth_exceeded(context, node)) return std::nullopt;
  // The depth is raised by one for the whole conversion of this statement and its nested blocks.
  const LevelScope scope(context.statement_depth, context.statement_depth + 1);
  const TSSymbol kind = ts_node_symbol(node);
  for (const auto& entry : kStatementKinds) {
    // The entry's own adapter builds the full statement with its span.
    if (symbol_id(entry.kind) == kind) return entry.convert(context, node);
  }
  // A node kind not in the table is reported by name and dropped.
  push_unsupported(context, node,
                   fmt::format("unsupported statement CST node `{}`", node_kind(node)));
  return std::nullopt;
}

std::vector<StatementAst> convert_statement_list(ParseContext& context,
                                                 const std::vector<TSNode>& nodes) {
  std::vector<StatementAst> out;
  // The reserve uses the node count, which is an upper bound since failed statements are skipped.
  out.reserve(nodes.size());
  for (TSNode node : nodes) {
    // A failed statement is left out, and the ones around it are still kept.
    if (auto statement = convert_statement(context, node)) out.push_back(std::move(*statement));
  }
  trim(out);
  return out;
}

std::vector<StatementAst> convert_block(ParseContext& context, TSNode block) {
  std::vector<StatementAst> out;
  // This works like convert_statement_list, but it reads the statements from the block's children.
  for (TSNode node : children(context, block)) {
    if (auto statement = convert_statement(context, node)) out.push_back(std::move(*statement));
  }
  trim(out);
  return out;
}

}  // namespace kavor::syntax
