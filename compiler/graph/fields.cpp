// Field access, text(...), loop collections and list comprehensions.

#include <fmt/format.h>

#include "graph/lowering_internal.hpp"

namespace kavor::graph {

using air::AirExpressionKind;
using syntax::ExpressionAst;

LoweredExpression make_field_access_expression(GraphLoweringContext& context, air::AirId target_ref,
                                               std::string field_name,
                                               std::optional<std::string> type_ref,
                                               air::SourceRef source_ref) {
  // new_expression has no field-name parameter, so the name is set on the record before it is
  // pushed.
  air::AirExpression record =
      new_expression(context, AirExpressionKind::FieldAccess, {std::move(target_ref)},
                     std::move(type_ref), std::move(source_ref));
  record.field_name = std::move(field_name);
  return push_expression(context, std::move(record));
}

std::optional<LoweredExpression> lower_enum_member(GraphLoweringContext& context,
                                                   const std::string& symbol,
                                                   const syntax::TextSpan& field,
                                                   const air::SourceRef& source_ref) {
  const auto* entry = find_declaration(context, symbol);
  // A nullopt result is not an error. It tells lower_field_access to treat the symbol as an
  // ordinary value instead.
  if (entry == nullptr || entry->kind != index::DeclarationKind::type) return std::nullopt;
  const index::TextSet* members = context.tables->cross_module.enum_members(entry->id);
  // A type declaration with no enum member set is not an enum here, so it also falls back to
  // ordinary field access.
  if (members == nullptr) return std::nullopt;
  // An unknown member is reported but still lowered, so the expression keeps the enum's type and
  // checking can go on.
  if (!members->contains(field.text)) {
    push_diagnostic(context, air::DiagnosticCode::UnknownEnumVariant,
                    fmt::format("unknown member `{}` on enum `{}`", field.text, symbol),
                    source_ref_of(context, field.source_ref));
  }
  air::AirExpression record =
      new_expression(context, AirExpressionKind::EnumValue, {}, entry->id, source_ref);
  // The member name is stored as literal text. The enum declaration id serves as the value's type.
  record.details.edit().literal_text = field.text;
  return push_expression(context, std::move(record));
}

LoweredExpression lower_field_access(GraphLoweringContext& context, const ExpressionAst& target,
                                     const syntax::TextSpan& field,
                                     const air::SourceRef& source_ref) {
  const index::CrossModuleView& tables = context.tables->cross_module;
  // A bare symbol is first tried as Enum.Member, before it is lowered as a value. This avoids
  // lower_symbol rejecting an enum type name as a non-value.
  if (const auto* symbol = target.as<ExpressionAst::Symbol>()) {
    if (auto member = lower_enum_member(context, symbol->text, field, source_ref)) {
      return std::move(*member);
    }
  }
  LoweredExpression lowered = lower_expression(context, target, ExpressionRole::AsExpression);
  std::optional<std::string> type;
  // When the target type is unknown, the field's type stays empty and no further diagnostic is
  // raised.
  if (lowered.type_ref) {
    // Only types that have a record field table support field access. For any other resolved type,
    // such as builtin:Int, InvalidExpressionOperandType is reported.
    if (const index::FieldContractMap* record = tables.record_fields(*lowered.type_ref)) {
      if (const auto found = record->find(field.text); found != record->end()) {
        type = found->second.type_ref;
      } else {
        push_diagnostic(
            context, air::DiagnosticCode::UnknownExpressionField,
            fmt::format("unknown field `{}` on type `{}`", field.text, *lowered.type_ref),
            source_ref_of(context, field.source_ref));
      }
    } else {
      push_operand_type_diagnostic(
          context,
          fmt::format("field access requires a resolved structured type, got `{}`",
                      *lowered.type_ref),
          source_ref);
    }
  }
  // A FieldAccess record is pushed even after a diagnostic, so callers always get a value ref.
  return make_field_access_expression(context, std::move(lowered.value_ref), field.text,
                                      std::move(type), source_ref);
}

LoweredExpression lower_text_conversion(GraphLoweringContext& context, const ExpressionAst& value,
                                        const air::SourceRef& source_ref) {
  LoweredExpression lowered = lower_expression(context, value, ExpressionRole::AsExpression);
  if (lowered.type_ref) {
    const std::string& type = *lowered.type_ref;
    // Enums are accepted by looking up enum members under the type string itself. This matches how
    // lower_enum_member types enum values by their declaration id.
    const bool accepted = type == "builtin:Int" || type == "builtin:Text" ||
                          type == "builtin:Date" || type == "builtin:Float" ||
                          type == "builtin:Boolean" ||
                          context.tables->cross_module.enum_members(type) != nullptr;
    if (!accepted) {
      push_operand_type_diagnostic(
          context,
          fmt::format("text(...) accepts only Text, Boolean, Int, Float or an enum, got `{}`",
                      type),
          source_ref);
    }
  }
  // The result is always Text. An operand with an unknown type is converted without a diagnostic.
  return make_expression(context, AirExpressionKind::TextConversion, {std::move(lowered.value_ref)},
                         builtin_text_type(), source_ref);
}

std::optional<LoopCollection> lower_loop_collection(GraphLoweringContext& context,
                                                    const ExpressionAst& expression) {
  // No expected type is given, so only the "list:" prefix check below applies. A value with an
  // unknown type fails that check and is reported.
  LoweredExpression lowered = lower_expression_expecting(context, expression, std::nullopt,
                                                         ExpressionRole::AsLoopCollection);
  if (lowered.type_ref && lowered.type_ref->starts_with("list:")) {
    // The item type is the text after the 5-character "list:" prefix. For example,
    // "list:builtin:Text" gives items of type "builtin:Text".
    return LoopCollection{std::move(lowered.value_ref), lowered.type_ref->substr(5)};
  }
  push_diagnostic(context, air::DiagnosticCode::InvalidLoopCollection,
                  "for loop collection must be a List value in `EXPR-1`",
                  source_ref_of(context, expression.source_ref));
  return std::nullopt;
}

LoweredExpression lower_list_comprehension(GraphLoweringContext& context,
                                           const ExpressionAst::ListComprehension& comprehension,
                                           const std::optional<std::string>& expected,
                                           const air::SourceRef& source_ref) {
  std::optional<LoopCollection> collection =
      lower_loop_collection(context, *comprehension.collection);
  // When the collection is invalid, neither the condition nor the element is lowered, so names
  // inside them are never checked.
  if (!collection) return LoweredExpression{"unresolved:list-comprehension", std::nullopt, false};
  // The scope is saved only after the collection has been lowered. This means the item name is not
  // visible inside the collection expression, and the restore below hides it again afterwards.
  SavedScope saved = save_scope(context);
  make_name_visible(context, comprehension.item, collection->item_type);
  std::optional<LoweredExpression> condition;
  if (comprehension.condition) {
    condition = lower_expression_expecting(context, **comprehension.condition,
                                           builtin_boolean_type(), ExpressionRole::AsCondition);
  }
  std::optional<std::string> element_expected;
  // An expected "list:T" becomes the expectation T for each element; any other expectation is
  // dropped.
  if (expected && expected->starts_with("list:")) element_expected = expected->substr(5);
  LoweredExpression element = lower_expression_expecting(
      context, *comprehension.element, element_expected, ExpressionRole::AsExpression);
  restore_scope(context, std::move(saved));
  // Operand order is collection, element, then the condition only when one is present. A record
  // with two operands therefore has no filter.
  std::vector<air::AirId> operands{std::move(collection->value_ref), std::move(element.value_ref)};
  if (condition) operands.push_back(std::move(condition->value_ref));
  std::optional<std::string> type;
  // When the element type is unknown, the comprehension's type is left empty rather than becoming
  // a partial list type.
  if (element.type_ref) type = "list:" + *element.type_ref;
  air::AirExpression record = new_expression(context, AirExpressionKind::ListComprehension,
                                             std::move(operands), std::move(type), source_ref);
  // The item binding is recorded in the same "value:" form that lower_value_name produces for
  // references to it inside the element and condition.
  record.details.edit().value_ref = "value:" + comprehension.item;
  return push_expression(context, std::move(record));
}

}  // namespace kavor::graph
