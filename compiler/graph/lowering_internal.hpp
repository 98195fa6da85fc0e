#pragma once

// Operations shared by the statement and expression lowerers of one body.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/graph_lowering.hpp"

namespace kavor::graph {

// One call operator per alternative, for visiting the syntax tree.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// ---- statements ----------------------------------------------------------

// What a statement lowerer returns: no entry when the statement made no node.
struct StatementOutcome {
  std::vector<OpenEnd> open_ends{};
  std::optional<air::AirId> entry{};
  std::optional<std::string_view> terminator{};
};

// A binding made at the head of a nested block (the value of `if present`).
struct LeadingBinding {
  std::string name{};
  std::optional<std::string> type{};
  air::AirId value_ref{};
  air::SourceRef source_ref{};
};

inline air::SourceRef source_ref_of(const GraphLoweringContext& context,
                                    const syntax::SourceSpan& span) {
  return syntax::to_source_ref(span, context.source_id);
}

void push_diagnostic(GraphLoweringContext& context, air::DiagnosticCode code, std::string message,
                     air::SourceRef source_ref);

StatementOutcome single_exit_outcome(air::AirId node_id);

// Edges from each open end (emptied) to `target`, each carrying `source_ref`.
std::vector<air::AirFlowEdge> connect_open_ends(std::vector<OpenEnd>& open_ends,
                                                const air::AirId& target,
                                                const std::optional<air::SourceRef>& source_ref);
void append_edges(GraphLoweringContext& context, std::vector<air::AirFlowEdge> edges);

BlockOutcome lower_nested_block(GraphLoweringContext& context, const air::AirId& parent,
                                air::AirFlowEdgeRole role,
                                std::span<const syntax::StatementAst> statements,
                                std::optional<LeadingBinding> binding);

// Declares a local name; nothing (after a diagnostic) when it is already visible.
std::optional<std::string> declare_local_binding(
    GraphLoweringContext& context, const std::string& name, const air::SourceRef& source_ref,
    std::optional<std::string> type, air::DiagnosticCode code, std::string_view kind_word);

StatementOutcome lower_bind(GraphLoweringContext& context, const std::string& name,
                            std::optional<std::string> type, air::AirId value_ref,
                            const air::SourceRef& source_ref);

// Makes `name` visible, with `type` when given; undone by the restore_scope of an enclosing
// save_scope.
void make_name_visible(GraphLoweringContext& context, const std::string& name,
                       std::optional<std::string> type);

// A mark in the scope's change log; restoring it undoes every change made since, so a nested
// scope costs what it declares, not what is visible around it.
struct SavedScope {
  std::size_t changes = 0;
};
SavedScope save_scope(const GraphLoweringContext& context);
void restore_scope(GraphLoweringContext& context, SavedScope saved);

StatementOutcome lower_statement(GraphLoweringContext& context,
                                 const syntax::StatementAst& statement);

StatementOutcome lower_if_statement(GraphLoweringContext& context,
                                    const syntax::StatementAst& statement,
                                    const syntax::StatementAst::If& if_statement);
StatementOutcome lower_match_statement(GraphLoweringContext& context,
                                       const syntax::StatementAst& statement,
                                       const syntax::StatementAst::Match& match);
StatementOutcome lower_while_statement(GraphLoweringContext& context,
                                       const syntax::StatementAst& statement,
                                       const syntax::StatementAst::While& loop);
StatementOutcome lower_for_statement(GraphLoweringContext& context,
                                     const syntax::StatementAst& statement,
                                     const syntax::StatementAst::For& loop);

// A call as call lowering sees it: a `call` statement, or the call of a parallel one.
struct CallView {
  const std::string& target;
  std::span<const syntax::NamedValueAst> arguments;
  const syntax::TextSpan* into;  // null without `into`
  air::SourceRef source_ref;
};

StatementOutcome lower_call_statement(GraphLoweringContext& context, const CallView& call,
                                      bool lower_arguments_step);
std::vector<air::AirId> lower_call_arguments(GraphLoweringContext& context, const CallView& call,
                                             const index::DeclarationEntry& entry);
StatementOutcome lower_parallel_statement(GraphLoweringContext& context,
                                          const syntax::StatementAst& statement,
                                          const syntax::StatementAst::Parallel& parallel);
StatementOutcome lower_give_statement(GraphLoweringContext& context,
                                      const syntax::StatementAst& statement,
                                      const syntax::StatementAst::Give& give);
StatementOutcome lower_human_approval(GraphLoweringContext& context,
                                      const syntax::StatementAst& statement,
                                      const syntax::StatementAst::HumanApproval& approval);
StatementOutcome lower_user_interaction(GraphLoweringContext& context,
                                        const syntax::StatementAst& statement,
                                        const syntax::StatementAst::UserInteraction& interaction);

// ---- expressions ---------------------------------------------------------

// How the graph refers to a lowered value, and its type when known.
struct LoweredExpression {
  air::AirId value_ref{};
  std::optional<std::string> type_ref{};
  bool is_static_zero = false;
};

// The role an expression plays in its statement.
enum class ExpressionRole : std::uint8_t {
  AsCallArgument,
  AsBind,
  AsGive,
  AsCondition,
  AsLoopCollection,
  AsUserInteraction,
  AsExpression,
};

LoweredExpression lower_expression(GraphLoweringContext& context,
                                   const syntax::ExpressionAst& expression, ExpressionRole role);
LoweredExpression lower_expression_expecting(GraphLoweringContext& context,
                                             const syntax::ExpressionAst& expression,
                                             const std::optional<std::string>& expected,
                                             ExpressionRole role);
void check_expected_type(GraphLoweringContext& context, const std::optional<std::string>& actual,
                         const std::optional<std::string>& expected, ExpressionRole role,
                         const air::SourceRef& source_ref);
void push_operand_type_diagnostic(GraphLoweringContext& context, std::string message,
                                  const air::SourceRef& source_ref);
LoweredExpression push_expression(GraphLoweringContext& context, air::AirExpression record);
// A record with a fresh id and the given kind, operands, type and position.
air::AirExpression new_expression(GraphLoweringContext& context, air::AirExpressionKind kind,
                                  std::vector<air::AirId> operands,
                                  std::optional<std::string> type_ref, air::SourceRef source_ref);
LoweredExpression make_expression(GraphLoweringContext& context, air::AirExpressionKind kind,
                                  std::vector<air::AirId> operands,
                                  std::optional<std::string> type_ref, air::SourceRef source_ref);

// Value names lowered through the local scope or the declaration table.
LoweredExpression lower_value_name(GraphLoweringContext& context, const std::string& name,
                                   const air::SourceRef& source_ref, ExpressionRole role);

LoweredExpression lower_not(GraphLoweringContext& context, const syntax::ExpressionAst& operand,
                            const air::SourceRef& source_ref);
// A Binary expression.
LoweredExpression lower_binary(GraphLoweringContext& context,
                               const syntax::ExpressionAst& expression);
// The binary_op record over two lowered operands, with the operator's checks.
LoweredExpression make_binary_expression(GraphLoweringContext& context, syntax::BinaryOperator op,
                                         LoweredExpression left, LoweredExpression right,
                                         const air::SourceRef& source_ref);
LoweredExpression lower_list_concat(GraphLoweringContext& context,
                                    const syntax::ExpressionAst& left,
                                    const syntax::ExpressionAst& right,
                                    const std::optional<std::string>& expected,
                                    const air::SourceRef& source_ref);
LoweredExpression lower_list_literal(GraphLoweringContext& context,
                                     std::span<const syntax::ExpressionAst> elements,
                                     const std::optional<std::string>& expected,
                                     ExpressionRole role, const air::SourceRef& source_ref);

LoweredExpression lower_field_access(GraphLoweringContext& context,
                                     const syntax::ExpressionAst& target,
                                     const syntax::TextSpan& field,
                                     const air::SourceRef& source_ref);
// The enum_value record of `symbol.field` when the symbol names an enum type.
std::optional<LoweredExpression> lower_enum_member(GraphLoweringContext& context,
                                                   const std::string& symbol,
                                                   const syntax::TextSpan& field,
                                                   const air::SourceRef& source_ref);
LoweredExpression make_field_access_expression(GraphLoweringContext& context, air::AirId target_ref,
                                               std::string field_name,
                                               std::optional<std::string> type_ref,
                                               air::SourceRef source_ref);
LoweredExpression lower_text_conversion(GraphLoweringContext& context,
                                        const syntax::ExpressionAst& value,
                                        const air::SourceRef& source_ref);
LoweredExpression lower_list_comprehension(
    GraphLoweringContext& context, const syntax::ExpressionAst::ListComprehension& comprehension,
    const std::optional<std::string>& expected, const air::SourceRef& source_ref);

struct LoopCollection {
  air::AirId value_ref;
  std::string item_type;
};
std::optional<LoopCollection> lower_loop_collection(GraphLoweringContext& context,
                                                    const syntax::ExpressionAst& expression);

LoweredExpression lower_record_construction(GraphLoweringContext& context,
                                            std::string_view type_name,
                                            std::span<const syntax::NamedValueAst> fields,
                                            const syntax::ExpressionAst* base,
                                            const air::SourceRef& source_ref);

// ---- types ---------------------------------------------------------------

std::string lower_graph_type_reference(GraphLoweringContext& context, std::string_view written,
                                       const air::SourceRef& source_ref);
std::string builtin_int_type();
std::string builtin_float_type();
std::string builtin_text_type();
std::string builtin_boolean_type();
bool are_both_numeric_types(const std::optional<std::string>& a,
                            const std::optional<std::string>& b) noexcept;
bool are_compatible_types(const std::optional<std::string>& a,
                          const std::optional<std::string>& b) noexcept;

// The declaration table entry of `name`, if any.
const index::DeclarationEntry* find_declaration(const GraphLoweringContext& context,
                                                std::string_view name);

}  // namespace kavor::graph
