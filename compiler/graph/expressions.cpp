// Expression dispatch and typing: names, literals, some/none, join and date(...).

#include <fmt/format.h>

#include "graph/lowering_internal.hpp"
#include "index/static_literal.hpp"

namespace kavor::graph {

using air::AirExpressionKind;
using air::DiagnosticCode;
using syntax::ExpressionAst;

namespace {

// Supplies the role wording that check_expected_type puts at the front of its mismatch message, so
// a Float expected for a condition reads "condition expects ...". The return after the switch
// covers a role value that matches no listed case.
std::string_view role_word(ExpressionRole role) noexcept {
  switch (role) {
    case ExpressionRole::AsCallArgument:
      return "call argument";
    case ExpressionRole::AsBind:
      return "bind";
    case ExpressionRole::AsGive:
      return "give";
    case ExpressionRole::AsCondition:
      return "condition";
    case ExpressionRole::AsLoopCollection:
      return "loop collection";
    case ExpressionRole::AsUserInteraction:
      return "user interaction";
    case ExpressionRole::AsExpression:
      return "expression";
  }
  return "expression";
}

// Chooses the diagnostic code and message template from the role that needed the name. The default
// is the give wording with InvalidGiveValue, which AsGive and AsExpression keep as is. AsBind
// changes only the text and still reports InvalidGiveValue. AsUserInteraction reuses the
// call-argument code with its own text.
void push_unresolved_name(GraphLoweringContext& context, const std::string& name,
                          const air::SourceRef& source_ref, ExpressionRole role) {
  DiagnosticCode code = DiagnosticCode::InvalidGiveValue;
  std::string_view text = "give value `{}` is not explicit in the local graph scope";
  switch (role) {
    case ExpressionRole::AsCallArgument:
      code = DiagnosticCode::UnresolvedCallArgumentValue;
      text = "call argument value `{}` is not available in this graph scope";
      break;
    case ExpressionRole::AsBind:
      text = "bind value `{}` is not available in this graph scope";
      break;
    case ExpressionRole::AsGive:
    case ExpressionRole::AsExpression:
      break;
    case ExpressionRole::AsCondition:
      code = DiagnosticCode::InvalidBranchCondition;
      text = "condition `{}` is not explicit in the local graph scope";
      break;
    case ExpressionRole::AsLoopCollection:
      code = DiagnosticCode::InvalidLoopCollection;
      text = "loop collection `{}` is not explicit in the local graph scope";
      break;
    case ExpressionRole::AsUserInteraction:
      code = DiagnosticCode::UnresolvedCallArgumentValue;
      text = "user interaction value `{}` is not available in this graph scope";
      break;
  }
  // The template is chosen at run time, so fmt::runtime is needed; the compile-time checked format
  // string would not accept a string_view variable.
  push_diagnostic(context, code, fmt::format(fmt::runtime(text), name), source_ref);
}

// A symbol is a value only when it names a constant declaration; it then yields that declaration's
// id and output type. Any other symbol, or an unknown one, reports UnsupportedExpression and
// returns a "symbol:" placeholder with no type. Because that type is empty, check_expected_type
// returns early and no second mismatch is reported for the same symbol.
LoweredExpression lower_symbol(GraphLoweringContext& context, const std::string& name,
                               const air::SourceRef& source_ref) {
  if (const auto* entry = find_declaration(context, name);
      entry != nullptr && entry->kind == index::DeclarationKind::constant) {
    return LoweredExpression{entry->id, entry->output_type, false};
  }
  push_diagnostic(context, DiagnosticCode::UnsupportedExpression,
                  fmt::format("symbol `{}` is not a value expression in `EXPR-1`", name),
                  source_ref);
  return LoweredExpression{"symbol:" + name, std::nullopt, false};
}

LoweredExpression lower_int_literal(GraphLoweringContext& context, const ExpressionAst& literal,
                                    const std::string& text) {
  // The token is digits only; any length past the safe range is out of the domain.
  bool too_large = text.size() > 16;
  // Capping the token at 16 digits keeps the accumulation below 10^16, well under the uint64
  // limit, so the loop cannot wrap. A 17-digit token is rejected without being parsed.
  std::uint64_t value = 0;
  if (!too_large) {
    for (char c : text) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Values that fit in 16 digits are still compared with safe_integer_max. For example "123"
    // becomes 1*100 + 2*10 + 3 = 123 and is accepted if it is within that bound.
    too_large = value > static_cast<std::uint64_t>(index::safe_integer_max);
  }
  if (too_large) {
    push_diagnostic(context, DiagnosticCode::InvalidNumericLiteral,
                    fmt::format("Int literal `{}` is outside the supported V1 domain [-{}, {}]",
                                text, index::safe_integer_max, index::safe_integer_max),
                    source_ref_of(context, literal.source_ref));
  }
  // An out-of-range literal is still typed Int, so checks against other expressions go on after
  // the diagnostic. The flag is true only for a literal that is in range and equals zero, such as
  // "0" or "000".
  return LoweredExpression{index::expression_value_ref(literal), builtin_int_type(),
                           !too_large && value == 0};
}

LoweredExpression lower_float_literal(GraphLoweringContext& context, const ExpressionAst& literal,
                                      const std::string& text) {
  // An empty optional means the text could not be read as a double. It is reported the same way as
  // an infinity or a NaN.
  const std::optional<double> value = index::read_double_text(text);
  const bool finite = value && std::isfinite(*value);
  if (!finite) {
    push_diagnostic(context, DiagnosticCode::InvalidNumericLiteral,
                    fmt::format("Float literal `{}` is not finite or not representable", text),
                    source_ref_of(context, literal.source_ref));
  }
  // The && stops before *value is read when parsing failed. The flag is set for both 0.0 and -0.0,
  // since the two compare equal.
  return LoweredExpression{index::expression_value_ref(literal), builtin_float_type(),
                           finite && *value == 0.0};
}

LoweredExpression lower_date_conversion(GraphLoweringContext& context,
                                        const ExpressionAst& expression, const ExpressionAst& value,
                                        ExpressionRole role) {
  // The operand is lowered with Text expected, so a non-text argument such as an Int is reported
  // through check_expected_type.
  LoweredExpression lowered = lower_expression_expecting(context, value, builtin_text_type(), role);
  air::SourceRef source_ref = source_ref_of(context, expression.source_ref);
  // The calendar check only runs when the operand is itself a Text literal. A parenthesised
  // literal or a named value gets no date check here.
  if (const auto* text = value.as<ExpressionAst::Text>();
      text != nullptr && !index::is_valid_civil_date(text->value)) {
    push_operand_type_diagnostic(context, "date(...) requires a valid YYYY-MM-DD civil date",
                                 source_ref);
  }
  // The result is typed builtin:Date even when the operand or the date was invalid, so later uses
  // still see a Date.
  return make_expression(context, AirExpressionKind::DateConversion, {std::move(lowered.value_ref)},
                         "builtin:Date", std::move(source_ref));
}

LoweredExpression lower_optional_some(GraphLoweringContext& context,
                                      const ExpressionAst& expression, const ExpressionAst& value,
                                      const std::optional<std::string>& expected,
                                      ExpressionRole role) {
  std::optional<std::string> inner;
  // The first 9 characters, "optional:", are removed to get the inner expected type. For example,
  // "optional:builtin:Int" gives "builtin:Int", which the wrapped value is then checked against.
  // Any other expected type gives no inner expectation.
  if (expected && expected->starts_with("optional:")) inner = expected->substr(9);
  LoweredExpression lowered = lower_expression_expecting(context, value, inner, role);
  // When the inner type is unknown, the result becomes "optional:unresolved:optional". It is still
  // an optional type, so it can be compared, but it will not match a real expected optional type.
  std::string type = "optional:" + lowered.type_ref.value_or("unresolved:optional");
  return make_expression(context, AirExpressionKind::OptionalSome, {std::move(lowered.value_ref)},
                         std::move(type), source_ref_of(context, expression.source_ref));
}

// Dispatch over every variant; `expected` reaches only the variants that use it.
LoweredExpression lower_dispatch(GraphLoweringContext& context, const ExpressionAst& expression,
                                 const std::optional<std::string>& expected, ExpressionRole role) {
  // The source ref is built lazily: only the branches that pass here() pay for the lookup. Helpers
  // that take the whole expression resolve it themselves.
  const auto here = [&] { return source_ref_of(context, expression.source_ref); };
  return expression.visit(Overloaded{
      [&](const ExpressionAst::ListComprehension& e) {
        return lower_list_comprehension(context, e, expected, here());
      },
      [&](const ExpressionAst::ListConcat& e) {
        return lower_list_concat(context, *e.left, *e.right, expected, here());
      },
      [&](const ExpressionAst::TextJoin& e) {
        // join always checks its values against a list of Text and its separator against Text,
        // whatever was expected of the join. Both operands are lowered before the TextJoin record
        // is made, so the record's two operands are their value refs in that order.
        LoweredExpression values =
            lower_expression_expecting(context, *e.values, "list:builtin:Text", role);
        LoweredExpression separator =
            lower_expression_expecting(context, *e.separator, builtin_text_type(), role);
        return make_expression(context, AirExpressionKind::TextJoin,
                               {std::move(values.value_ref), std::move(separator.value_ref)},
                               builtin_text_type(), here());
      },
      [&](const ExpressionAst::List& e) {
        return lower_list_literal(context, e.elements, expected, role, here());
      },
      [&](const ExpressionAst::OptionalSome& e) {
        return lower_optional_some(context, expression, *e.value, expected, role);
      },
      [&](const ExpressionAst::OptionalNone& e) {
        // none carries no operand. Its type comes from the written type annotation, resolved
        // against that annotation's own source position and not the whole expression's.
        std::string inner = lower_graph_type_reference(context, e.type.text,
                                                       source_ref_of(context, e.type.source_ref));
        return make_expression(context, AirExpressionKind::OptionalNone, {}, "optional:" + inner,
                               here());
      },
      [&](const ExpressionAst::Record& e) {
        // A plain record passes a null base. This null is what tells lower_record_construction to
        // build a new record rather than copy one.
        return lower_record_construction(context, e.type, e.fields, nullptr, here());
      },
      [&](const ExpressionAst::RecordCopy& e) {
        // A copy passes the fixed name "copy" and a pointer to its base expression, in place of a
        // written type.
        return lower_record_construction(context, "copy", e.fields, &*e.base, here());
      },
      [&](const ExpressionAst::Symbol& e) { return lower_symbol(context, e.text, here()); },
      [&](const ExpressionAst::Value& e) {
        return lower_value_name(context, e.text, here(), role);
      },
      [&](const ExpressionAst::Text&) {
        // Text and Boolean literals create no AIR expression record. The index supplies their
        // value ref directly, and the flag stays false.
        return LoweredExpression{index::expression_value_ref(expression), builtin_text_type(),
                                 false};
      },
      [&](const ExpressionAst::Int& e) { return lower_int_literal(context, expression, e.text); },
      [&](const ExpressionAst::Float& e) {
        return lower_float_literal(context, expression, e.text);
      },
      [&](const ExpressionAst::Boolean&) {
        return LoweredExpression{index::expression_value_ref(expression), builtin_boolean_type(),
                                 false};
      },
      [&](const ExpressionAst::TextConversion& e) {
        return lower_text_conversion(context, *e.value, here());
      },
      [&](const ExpressionAst::DateConversion& e) {
        return lower_date_conversion(context, expression, *e.value, role);
      },
      [&](const ExpressionAst::FieldAccess& e) {
        return lower_field_access(context, *e.target, e.field, here());
      },
      [&](const ExpressionAst::Not& e) { return lower_not(context, *e.operand, here()); },
      [&](const ExpressionAst::Binary&) { return lower_binary(context, expression); },
      [&](const ExpressionAst::Parenthesized& e) {
        // Parentheses pass the expected type and role through unchanged, so the inner value is
        // lowered and checked as if it were written bare.
        return lower_expression_expecting(context, *e.value, expected, role);
      },
  });
}

}  // namespace

// A visible name may have no recorded binding type. It then resolves with an empty type, which
// skips every later expected-type check.
LoweredExpression lower_value_name(GraphLoweringContext& context, const std::string& name,
                                   const air::SourceRef& source_ref, ExpressionRole role) {
  if (context.visible_names.contains(name)) {
    std::optional<std::string> type;
    if (const auto found = context.binding_types.find(name); found != context.binding_types.end()) {
      type = found->second;
    }
    return LoweredExpression{"value:" + name, std::move(type), false};
  }
  // An unknown name is reported with wording chosen by its role. It returns an "unresolved:value:"
  // ref with no type, so no type mismatch is added on top.
  push_unresolved_name(context, name, source_ref, role);
  return LoweredExpression{"unresolved:value:" + name, std::nullopt, false};
}

LoweredExpression lower_expression(GraphLoweringContext& context, const ExpressionAst& expression,
                                   ExpressionRole role) {
  // Without an expected type every variant lowers as lower_expression_expecting would,
  // except that nothing is checked.
  return lower_dispatch(context, expression, std::nullopt, role);
}

LoweredExpression lower_expression_expecting(GraphLoweringContext& context,
                                             const ExpressionAst& expression,
                                             const std::optional<std::string>& expected,
                                             ExpressionRole role) {
  // The expected type is passed into dispatch as well as checked here. This lets list, optional
  // and comprehension lowering push element expectations down, and lets the outer value still be
  // compared as a whole.
  LoweredExpression lowered = lower_dispatch(context, expression, expected, role);
  if (expected) {
    check_expected_type(context, lowered.type_ref, expected, role,
                        source_ref_of(context, expression.source_ref));
  }
  return lowered;
}

void check_expected_type(GraphLoweringContext& context, const std::optional<std::string>& actual,
                         const std::optional<std::string>& expected, ExpressionRole role,
                         const air::SourceRef& source_ref) {
  // No diagnostic is raised when either type is unknown. This keeps an earlier resolution error
  // from producing a second, type-mismatch error.
  if (!actual || !expected || *actual == *expected) return;
  // Int is accepted wherever Float is expected, but not the other way round. For example, actual
  // builtin:Int against expected builtin:Float passes, while builtin:Float against builtin:Int is
  // reported.
  if (*actual == "builtin:Int" && *expected == "builtin:Float") return;
  push_diagnostic(context, DiagnosticCode::IncompatibleExpressionType,
                  fmt::format("{} expects `{}`, got `{}`", role_word(role), *expected, *actual),
                  source_ref);
}

void push_operand_type_diagnostic(GraphLoweringContext& context, std::string message,
                                  const air::SourceRef& source_ref) {
  push_diagnostic(context, DiagnosticCode::InvalidExpressionOperandType, std::move(message),
                  source_ref);
}

LoweredExpression push_expression(GraphLoweringContext& context, air::AirExpression record) {
  // The value id is taken before the record is moved into the list. Reading record.id after the
  // move would read a moved-from object.
  LoweredExpression lowered{air::AirId::value_of_expression(record.id), record.type_ref, false};
  context.expressions.push_back(std::move(record));
  return lowered;
}

air::AirExpression new_expression(GraphLoweringContext& context, AirExpressionKind kind,
                                  std::vector<air::AirId> operands,
                                  std::optional<std::string> type_ref, air::SourceRef source_ref) {
  // The counter is incremented before use, so each record gets the next number within this graph's
  // shared id. Records built but never pushed still use up a number.
  ++context.expression_counter;
  air::AirExpression record;
  record.id = air::AirId::numbered(air::AirIdForm::Expression, context.shared_graph_id,
                                   context.expression_counter);
  record.kind = kind;
  record.operands = std::move(operands);
  record.type_ref = std::move(type_ref);
  record.source_ref = std::move(source_ref);
  return record;
}

// This is the usual path when no extra fields are needed. Callers that must set field_name or
// details call new_expression, edit the record and then call push_expression themselves.
LoweredExpression make_expression(GraphLoweringContext& context, AirExpressionKind kind,
                                  std::vector<air::AirId> operands,
                                  std::optional<std::string> type_ref, air::SourceRef source_ref) {
  return push_expression(context, new_expression(context, kind, std::move(operands),
                                                 std::move(type_ref), std::move(source_ref)));
}

}  // namespace kavor::graph
