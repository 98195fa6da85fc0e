// `not`, the binary operators, `concat` and list literals.

#include "graph/lowering_internal.hpp"

namespace kavor::graph {

using air::AirExpressionKind;
using air::AirExpressionOperator;
using syntax::BinaryOperator;
using syntax::ExpressionAst;

namespace {

// True only when the type is known and equal to `text`, so an unknown type never matches.
bool is(const std::optional<std::string>& type, std::string_view text) {
  return type && *type == text;
}

// Optional types are recognised by their "optional:" prefix.
bool is_optional(const std::optional<std::string>& type) {
  return type && type->starts_with("optional:");
}

// The outcome of checking one binary operator. An empty message means no diagnostic is needed; the
// result may still be empty.
struct TypeRule {
  std::optional<std::string> result;
  std::string_view message;  // empty when the operands fit
};

// Only called when both operand types are known. On a mismatch the result type is nullopt, so the
// expression record carries no type.
TypeRule apply_type_rule(BinaryOperator op, const std::optional<std::string>& left,
                         const std::optional<std::string>& right) {
  const bool numeric = are_both_numeric_types(left, right);
  const bool ints = is(left, "builtin:Int") && is(right, "builtin:Int");
  switch (op) {
    case BinaryOperator::add:
    case BinaryOperator::subtract:
    case BinaryOperator::multiply:
      // Int + Int gives Int, and any Float operand widens the result, so Int * Float gives Float.
      if (numeric) return {ints ? builtin_int_type() : builtin_float_type(), {}};
      return {std::nullopt, "numeric operator expects Int or Float operands"};
    case BinaryOperator::divide:
      // `/` always yields Float, even for two Ints: 7 / 2 is typed Float.
      if (numeric) return {builtin_float_type(), {}};
      return {std::nullopt, "operator `/` expects Int or Float operands"};
    case BinaryOperator::integer_divide:
    case BinaryOperator::modulo:
      if (ints) return {builtin_int_type(), {}};
      return {std::nullopt, "operators `%` and `//` expect Int operands"};
    case BinaryOperator::text_concat:
      if (is(left, "builtin:Text") && is(right, "builtin:Text")) return {builtin_text_type(), {}};
      return {std::nullopt,
              "Text concatenation or interpolation requires Text values; use text(value) to "
              "convert a non-text expression"};
    case BinaryOperator::equal:
    case BinaryOperator::not_equal:
      // Equality rejects optional operands even when both are optional of the same type.
      if (!is_optional(left) && !is_optional(right) && are_compatible_types(left, right)) {
        return {builtin_boolean_type(), {}};
      }
      return {std::nullopt, "equality operators expect compatible operand types"};
    case BinaryOperator::less_than:
    case BinaryOperator::greater_than:
    case BinaryOperator::less_than_or_equal:
    case BinaryOperator::greater_than_or_equal:
      if (numeric || (is(left, "builtin:Date") && is(right, "builtin:Date"))) {
        return {builtin_boolean_type(), {}};
      }
      return {std::nullopt, "order comparisons in `EXPR-1` expect Int or Float operands"};
    case BinaryOperator::and_:
    case BinaryOperator::or_:
      if (is(left, "builtin:Boolean") && is(right, "builtin:Boolean")) {
        return {builtin_boolean_type(), {}};
      }
      return {std::nullopt, "boolean operators expect Boolean operands"};
  }
  // Reached only for an operator value not listed above: no type and no diagnostic.
  return {std::nullopt, {}};
}

bool is_division(BinaryOperator op) {
  return op == BinaryOperator::divide || op == BinaryOperator::integer_divide ||
         op == BinaryOperator::modulo;
}

// Strips any depth of parentheses, so ((x)) yields x.
const ExpressionAst& without_parentheses(const ExpressionAst& expression) {
  const ExpressionAst* current = &expression;
  while (const auto* inner = current->as<ExpressionAst::Parenthesized>()) current = &*inner->value;
  return *current;
}

}  // namespace

LoweredExpression lower_not(GraphLoweringContext& context, const ExpressionAst& operand,
                            const air::SourceRef& source_ref) {
  LoweredExpression lowered = lower_expression(context, operand, ExpressionRole::AsExpression);
  // An operand of unknown type is not reported. The result is typed Boolean either way.
  if (lowered.type_ref && *lowered.type_ref != "builtin:Boolean") {
    push_operand_type_diagnostic(context, "operator `not` expects a Boolean operand", source_ref);
  }
  air::AirExpression record =
      new_expression(context, AirExpressionKind::UnaryOp, {std::move(lowered.value_ref)},
                     builtin_boolean_type(), source_ref);
  record.operator_ = AirExpressionOperator::Not;
  return push_expression(context, std::move(record));
}

LoweredExpression lower_binary(GraphLoweringContext& context, const ExpressionAst& expression) {
  // The links of a chain that leans left (an f-string's parts, a + b + c) are lowered from
  // the innermost outwards, in the order a recursion would take, without a frame per link.
  std::vector<const ExpressionAst*> links{&expression};
  // Precondition: `expression` is a Binary, since its left side is dereferenced unchecked. For a +
  // b + c, links becomes [(a + b) + c, a + b] and innermost is a.
  const ExpressionAst* innermost = &*expression.as<ExpressionAst::Binary>()->left;
  while (innermost->is<ExpressionAst::Binary>()) {
    links.push_back(innermost);
    innermost = &*innermost->as<ExpressionAst::Binary>()->left;
  }
  LoweredExpression left = lower_expression(context, *innermost, ExpressionRole::AsExpression);
  // Walking links in reverse pairs a with b first, then that result with c. Each link keeps its
  // own source position.
  for (auto link = links.rbegin(); link != links.rend(); ++link) {
    const ExpressionAst::Binary& binary = *(*link)->as<ExpressionAst::Binary>();
    LoweredExpression right =
        lower_expression(context, *binary.right, ExpressionRole::AsExpression);
    left = make_binary_expression(context, binary.op, std::move(left), std::move(right),
                                  source_ref_of(context, (*link)->source_ref));
  }
  return left;
}

LoweredExpression make_binary_expression(GraphLoweringContext& context, BinaryOperator op,
                                         LoweredExpression left, LoweredExpression right,
                                         const air::SourceRef& source_ref) {
  std::optional<std::string> result;
  // With an unknown operand type, the type rule is skipped and the result stays untyped. A literal
  // zero divisor is still reported.
  if (!left.type_ref || !right.type_ref) {
    if (is_division(op) && right.is_static_zero) {
      push_diagnostic(context, air::DiagnosticCode::StaticExpressionDivisionByZero,
                      "division or modulo by zero is statically detectable", source_ref);
    }
  } else {
    if (is_division(op) && right.is_static_zero) {
      push_diagnostic(context, air::DiagnosticCode::StaticExpressionDivisionByZero,
                      op == BinaryOperator::divide
                          ? "division by zero is statically detectable"
                          : "integer division or modulo by zero is statically detectable",
                      source_ref);
    }
    TypeRule rule = apply_type_rule(op, left.type_ref, right.type_ref);
    if (!rule.message.empty()) {
      push_operand_type_diagnostic(context, std::string(rule.message), source_ref);
    }
    result = std::move(rule.result);
  }
  air::AirExpression record = new_expression(
      context, AirExpressionKind::BinaryOp, {std::move(left.value_ref), std::move(right.value_ref)},
      std::move(result), source_ref);
  // Converts by numeric position: BinaryOperator value n becomes AirExpressionOperator value n +
  // 1, so the two enums' orders must stay in step.
  record.operator_ = static_cast<AirExpressionOperator>(static_cast<int>(op) + 1);
  return push_expression(context, std::move(record));
}

LoweredExpression lower_list_concat(GraphLoweringContext& context, const ExpressionAst& left,
                                    const ExpressionAst& right,
                                    const std::optional<std::string>& expected,
                                    const air::SourceRef& source_ref) {
  LoweredExpression lowered_left;
  LoweredExpression lowered_right;
  const auto* bare_left = without_parentheses(left).as<ExpressionAst::List>();
  // An empty list literal on the left with no expected type cannot type itself. The right side is
  // lowered first, and its type becomes what the left must match. For concat([], xs) with xs of
  // type list:builtin:Text, [] is lowered expecting list:builtin:Text.
  if (!expected && bare_left != nullptr && bare_left->elements.empty()) {
    lowered_right =
        lower_expression_expecting(context, right, std::nullopt, ExpressionRole::AsExpression);
    lowered_left = lower_expression_expecting(context, left, lowered_right.type_ref,
                                              ExpressionRole::AsExpression);
  } else {
    lowered_left =
        lower_expression_expecting(context, left, expected, ExpressionRole::AsExpression);
    // The right side expects the caller's type when there is one, otherwise whatever type the left
    // side turned out to have.
    lowered_right = lower_expression_expecting(
        context, right, expected ? expected : lowered_left.type_ref, ExpressionRole::AsExpression);
  }
  // Without any type, the fallback "unresolved:list" lacks the "list:" prefix, so the diagnostic
  // below fires and the record carries that fallback type.
  std::string type = expected ? *expected : lowered_left.type_ref.value_or("unresolved:list");
  if (!type.starts_with("list:")) {
    push_operand_type_diagnostic(context, "concat requires two compatible lists", source_ref);
  }
  return make_expression(context, AirExpressionKind::ListConcat,
                         {std::move(lowered_left.value_ref), std::move(lowered_right.value_ref)},
                         std::move(type), source_ref);
}

LoweredExpression lower_list_literal(GraphLoweringContext& context,
                                     std::span<const ExpressionAst> elements,
                                     const std::optional<std::string>& expected,
                                     ExpressionRole role, const air::SourceRef& source_ref) {
  std::optional<std::string> item;
  // substr(5) drops the five characters of "list:", so "list:builtin:Int" yields item type
  // "builtin:Int".
  if (expected && expected->starts_with("list:")) item = expected->substr(5);
  std::vector<air::AirId> operands;
  operands.reserve(elements.size());
  for (const auto& element : elements) {
    LoweredExpression lowered = lower_expression_expecting(context, element, item, role);
    operands.push_back(std::move(lowered.value_ref));
    // The first element with a known type fixes the item type, and every later element is lowered
    // expecting it.
    if (!item && lowered.type_ref) item = std::move(lowered.type_ref);
  }
  // Reached when no item type could be found: no expected list type, and no element with a known
  // type. No expression record is created; the placeholder id is returned.
  if (!item) {
    push_operand_type_diagnostic(context, "an empty list requires an expected List of type",
                                 source_ref);
    return LoweredExpression{"unresolved:list", std::nullopt, false};
  }
  return make_expression(context, AirExpressionKind::ConstructList, std::move(operands),
                         "list:" + *item, source_ref);
}

}  // namespace kavor::graph
