// Record construction and record copies.

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "air/json_text.hpp"
#include "graph/lowering_internal.hpp"
#include "index/field_contract.hpp"
#include "index/static_literal.hpp"

namespace kavor::graph {

using air::AirExpressionKind;
using air::DiagnosticCode;
using syntax::ExpressionAst;

namespace {

// Chooses the text form from the stored number kind. Unsigned is tested first because nlohmann's
// is_number_integer is also true for unsigned values. Any float that append_json_float rejects by
// returning false is written as "null".
void append_number(std::string& out, const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    air::append_json_unsigned(out, value.get<std::uint64_t>());
  } else if (value.is_number_integer()) {
    air::append_json_integer(out, value.get<std::int64_t>());
  } else if (!air::append_json_float(out, value.get<double>())) {
    out += "null";
  }
}

// This forward declaration is needed because append_constraint_entries and append_constraint_value
// call each other to render nested objects.
void append_constraint_value(std::string& out, const nlohmann::json& value);

// `"key": Value` entries separated by ", ".
template <class Entries>
void append_constraint_entries(std::string& out, const Entries& entries) {
  // The separator goes only between entries. An empty range appends nothing, so an empty
  // constraint map renders as "{}".
  bool first = true;
  for (const auto& [key, value] : entries) {
    if (!first) out += ", ";
    first = false;
    air::append_json_string(out, key);
    out += ": ";
    append_constraint_value(out, value);
  }
}

// A constraint value as "Number(10.0)", "String(\"x\")", "Array [...]" and so on.
// Constraint maps are built by the index from the written constraints: scalars and
// ranges of scalars, so the nesting stays at most two levels deep.
void append_constraint_value(std::string& out, const nlohmann::json& value) {
  // Each JSON kind gets a tagged wrapper, so the constraint text in a diagnostic shows value kinds
  // as well as values. Arrays and objects recurse through this function and
  // append_constraint_entries.
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      out += "Null";
      break;
    case nlohmann::json::value_t::boolean:
      out += value.get<bool>() ? "Bool(true)" : "Bool(false)";
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      out += "Number(";
      append_number(out, value);
      out += ')';
      break;
    case nlohmann::json::value_t::string:
      out += "String(";
      air::append_json_string(out, value.get_ref<const std::string&>());
      out += ')';
      break;
    case nlohmann::json::value_t::array: {
      out += "Array [";
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ", ";
        first = false;
        append_constraint_value(out, element);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      out += "Object {";
      append_constraint_entries(out, value.items());
      out += '}';
      break;
    }
    // Binary and discarded JSON values fall through to here and print as "Null", the same as a
    // real null.
    default:
      out += "Null";
      break;
  }
}

// Used only to build the InvalidFieldConstraint message. ConstraintMap is ordered byte by byte, so
// the same constraints always render in the same key order.
std::string render_constraints(const index::ConstraintMap& constraints) {
  std::string out = "{";
  append_constraint_entries(out, constraints);
  out += '}';
  return out;
}

// A default whose JSON kind does not fit its field type is treated as a broken invariant, not a
// user error. It prints to stderr and aborts, with no diagnostic and no return.
[[noreturn]] void unvalidated_default() {
  std::fputs(
      "internal error: entered unreachable code: defaults are validated before graph "
      "lowering\n",
      stderr);
  std::abort();
}

// Turns a field's declared default into an operand id. Int, Float, Boolean and Text defaults
// become inline "literal:..." ids and add no expression. Date, optional and list defaults add a
// new expression through make_expression and return its value_ref. Every other type aborts.
air::AirId default_value_ref(GraphLoweringContext& context, const std::string& type,
                             const nlohmann::json& value, const air::SourceRef& source_ref) {
  // Any JSON number passes for either numeric type. Only the chosen prefix records which type it
  // is, so an integer default on a Float field still gets "literal:float:".
  if (type == "builtin:Int" || type == "builtin:Float") {
    if (!value.is_number()) unvalidated_default();
    std::string out = type == "builtin:Int" ? "literal:int:" : "literal:float:";
    append_number(out, value);
    return out;
  }
  if (type == "builtin:Boolean") {
    if (!value.is_boolean()) unvalidated_default();
    return value.get<bool>() ? "literal:bool:true" : "literal:bool:false";
  }
  if (type == "builtin:Text") {
    if (!value.is_string()) unvalidated_default();
    // The string content is appended after the prefix as it is, without quoting.
    return "literal:string:" + value.get<std::string>();
  }
  if (type == "builtin:Date") {
    if (!value.is_string()) unvalidated_default();
    // A Date default is kept as text and wrapped in a DateConversion over a string literal, so the
    // conversion is part of the lowered graph.
    return make_expression(context, AirExpressionKind::DateConversion,
                           {"literal:string:" + value.get<std::string>()}, "builtin:Date",
                           source_ref)
        .value_ref;
  }
  // The JSON value is not read here. An optional default always lowers to OptionalNone, and a list
  // default always lowers to an empty ConstructList, each carrying the full type ref.
  if (type.starts_with("optional:")) {
    return make_expression(context, AirExpressionKind::OptionalNone, {}, type, source_ref)
        .value_ref;
  }
  if (type.starts_with("list:")) {
    return make_expression(context, AirExpressionKind::ConstructList, {}, type, source_ref)
        .value_ref;
  }
  unvalidated_default();
}

}  // namespace

// Lowers a record construction, or a copy when `base` is given. It first resolves the record's
// field contracts, then matches the written fields to them. It then lowers each field in sorted
// name order and emits one ConstructRecord or CopyRecord expression carrying the field list.
LoweredExpression lower_record_construction(GraphLoweringContext& context,
                                            std::string_view type_name,
                                            std::span<const syntax::NamedValueAst> fields,
                                            const ExpressionAst* base,
                                            const air::SourceRef& source_ref) {
  const index::CrossModuleView& tables = context.tables->cross_module;
  std::optional<LoweredExpression> lowered_base;
  const index::FieldContractMap* declared = nullptr;
  std::string record_type;
  // With a base, the record type comes from the base expression's type, not from type_name.
  // type_name then appears only in diagnostic messages.
  if (base != nullptr) {
    lowered_base =
        lower_expression_expecting(context, *base, std::nullopt, ExpressionRole::AsExpression);
    if (lowered_base->type_ref) {
      declared = tables.record_fields(*lowered_base->type_ref);
      if (declared != nullptr) record_type = *lowered_base->type_ref;
    }
  } else if (const auto* entry = find_declaration(context, type_name);
             entry != nullptr && entry->kind == index::DeclarationKind::type) {
    declared = tables.record_fields(entry->id);
    if (declared != nullptr) record_type = entry->id;
  }
  // When no record type is found, nothing else happens: the fields are never lowered. The
  // placeholder id includes the start byte, so two unresolved constructions of the same name get
  // distinct ids.
  if (declared == nullptr) {
    push_diagnostic(context, DiagnosticCode::UnknownRecordType,
                    fmt::format("unknown local record type `{}`", type_name), source_ref);
    return LoweredExpression{
        fmt::format("unresolved:record:{}:{}", type_name, source_ref.start_byte), std::nullopt,
        false};
  }

  // Maps each accepted field name to its AST node. The string_view keys point into the names held
  // by `fields`, which outlive this map.
  std::map<std::string_view, const syntax::NamedValueAst*> given;
  for (const auto& field : fields) {
    // A field the contract does not declare is reported and skipped, so its value expression is
    // never lowered.
    if (!declared->contains(field.name)) {
      push_diagnostic(context, DiagnosticCode::UnknownRecordField,
                      fmt::format("unknown field `{}` on record type `{}`", field.name, type_name),
                      source_ref_of(context, field.source_ref));
      continue;
    }
    auto [slot, inserted] = given.try_emplace(field.name, &field);
    // For a repeated field the later value wins. For example, `{a: 1, a: 2}` lowers only `2` and
    // reports at the second entry.
    if (!inserted) {
      slot->second = &field;
      push_diagnostic(context, DiagnosticCode::DuplicateRecordField,
                      fmt::format("record field `{}` is provided more than once", field.name),
                      source_ref_of(context, field.source_ref));
    }
  }

  // FieldContractMap has no iteration order. Sorting the names makes the record field order, the
  // diagnostic order and the order of lowered expressions the same on every run.
  std::vector<std::string_view> names;
  names.reserve(declared->size());
  for (const auto& [name, contract] : *declared) names.push_back(name);
  std::sort(names.begin(), names.end());

  std::vector<air::AirRecordField> record_fields;
  for (std::string_view name : names) {
    // This find cannot miss, because every name came from `declared`.
    const index::FieldContract& contract = declared->find(name)->second;
    if (const auto found = given.find(name); found != given.end()) {
      const syntax::NamedValueAst& entry = *found->second;
      LoweredExpression value = lower_expression_expecting(context, entry.value, contract.type_ref,
                                                           ExpressionRole::AsExpression);
      // Only values that static_literal_value recognises are checked against the constraints here.
      // Computed values are not checked at this point.
      if (const auto literal = index::static_literal_value(entry.value);
          literal && !index::value_satisfies_contract(literal->value, contract.constraints)) {
        push_diagnostic(context, DiagnosticCode::InvalidFieldConstraint,
                        fmt::format("record field `{}` violates constraints {}", name,
                                    render_constraints(contract.constraints)),
                        source_ref_of(context, entry.source_ref));
      }
      // Int into Float is accepted in one direction only: an Int value for a Float field passes,
      // while a Float value for an Int field is reported. If either type is unknown, the check is
      // skipped. The value is kept even when the types mismatch.
      if (value.type_ref && contract.type_ref && *value.type_ref != *contract.type_ref &&
          !(*value.type_ref == "builtin:Int" && *contract.type_ref == "builtin:Float")) {
        push_diagnostic(context, DiagnosticCode::RecordFieldTypeMismatch,
                        fmt::format("record field `{}` expects `{}` but expression produces `{}`",
                                    name, *contract.type_ref, *value.type_ref),
                        source_ref_of(context, entry.value.source_ref));
      }
      record_fields.push_back(air::AirRecordField{std::string(name), std::move(value.value_ref)});
    } else if (base != nullptr) {
      continue;
    } else if (contract.default_ && contract.type_ref) {
      record_fields.push_back(air::AirRecordField{
          std::string(name),
          default_value_ref(context, *contract.type_ref, *contract.default_, source_ref)});
    } else {
      // The missing field gets no entry, but the record expression is still emitted.
      push_diagnostic(context, DiagnosticCode::MissingRecordField,
                      fmt::format("record type `{}` requires field `{}`", type_name, name),
                      source_ref);
    }
  }

  std::vector<air::AirId> operands;
  // Only a copy has an operand, the base value. A construction has none.
  if (lowered_base) operands.push_back(std::move(lowered_base->value_ref));
  air::AirExpression record = new_expression(
      context, base != nullptr ? AirExpressionKind::CopyRecord : AirExpressionKind::ConstructRecord,
      std::move(operands), record_type, source_ref);
  // The fields are attached before push_expression, so the pushed expression is complete.
  record.details.edit().record_fields = std::move(record_fields);
  return push_expression(context, std::move(record));
}

}  // namespace kavor::graph
