// Lowering constants (define) and memory declarations.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "index/static_literal.hpp"
#include "index/type_reference.hpp"
#include "lowering/lower_declarations.hpp"

namespace kavor::lowering {

namespace {

using E = syntax::ExpressionAst;

// The enum named by `target.field`, when `target` is a symbol naming an enum type.
const index::TextSet* enum_members(const index::ModuleDeclarationIndex& index,
                                   const E::FieldAccess& access,
                                   const index::DeclarationEntry** entry_out) {
  // Only a bare symbol as the target qualifies, so a longer chain such as `a.b.c` is not read as
  // an enum member.
  const auto* symbol = access.target->as<E::Symbol>();
  if (symbol == nullptr) return nullptr;
  auto entry = index.declaration_table.find(symbol->text);
  // A non-type entry with that name gives nullptr, so a constant named like the target is not an
  // enum.
  if (entry == index.declaration_table.end() ||
      entry->second.kind != index::DeclarationKind::type) {
    return nullptr;
  }
  const index::TextSet* members = index.cross_module.enum_members(entry->second.id);
  // A type with no enum members, such as a record, is not an enum. *entry_out is written only on
  // success, so otherwise the caller's initial value stays.
  if (members == nullptr) return nullptr;
  *entry_out = &entry->second;
  return members;
}

}  // namespace

air::AirConstant lower_constant(index::ModuleDeclarationIndex& index,
                                const syntax::DefineDecl& define,
                                const syntax::SourceFile& source_id) {
  air::AirConstant constant;
  constant.id =
      index::make_declaration_id(index::DeclarationKind::constant, index.module_name, define.name);
  constant.name = define.name;
  // The declared type is lowered first. An unknown type reports here and gives an unresolved ref,
  // which then differs from every value type and also draws an IncompatibleExpressionType finding
  // below.
  constant.type_ref = index::lower_type_reference(
      index, define.type.text, syntax::to_source_ref(define.type.source_ref, source_id));
  constant.source_ref = syntax::to_source_ref(define.source_ref, source_id);

  const E& value = define.value;
  const air::SourceRef value_ref = syntax::to_source_ref(value.source_ref, source_id);
  // value_type stays empty for every expression not matched below, and that leads to
  // UnsupportedModuleConstantExpression.
  std::optional<std::string> value_type;
  if (value.is<E::Text>()) {
    value_type = "builtin:Text";
  } else if (value.is<E::Int>()) {
    value_type = "builtin:Int";
  } else if (value.is<E::Float>()) {
    value_type = "builtin:Float";
  } else if (value.is<E::Boolean>()) {
    value_type = "builtin:Boolean";
  } else if (value.is<E::DateConversion>()) {
    // When static_literal_value gives nothing, value_type stays empty, so the date is reported as
    // an unsupported expression.
    if (auto date = index::static_literal_value(value)) {
      value_type = date->type_ref;
      // literal_text is set only when the static value is a string.
      if (date->value.is_string()) constant.literal_text = date->value.get<std::string>();
    }
  } else if (const auto* access = value.as<E::FieldAccess>()) {
    const index::DeclarationEntry* enum_entry = nullptr;
    if (const index::TextSet* members = enum_members(index, *access, &enum_entry)) {
      // An unknown member is reported, but the constant still takes the enum's type and the
      // written member text.
      if (!members->contains(access->field.text)) {
        index::report(index, air::DiagnosticCode::UnknownEnumVariant,
                      fmt::format("unknown member `{}` on enum `{}`", access->field.text,
                                  access->target->as<E::Symbol>()->text),
                      syntax::to_source_ref(access->field.source_ref, source_id));
      }
      value_type = enum_entry->id;
      constant.literal_text = access->field.text;
    }
  }

  // The constant is still returned, with its id, name, type and source but with no literal
  // recorded.
  if (!value_type) {
    index::report(
        index, air::DiagnosticCode::UnsupportedModuleConstantExpression,
        "`define` accepts scalar literals, date(\"YYYY-MM-DD\") with a valid civil date, and "
        "qualified enum members",
        value_ref);
    return constant;
  }
  // Int widens to Float, so `define x: Float = 3` passes while `define x: Int = 3.0` reports. Even
  // after a mismatch, the literal below is still recorded.
  if (*value_type != constant.type_ref &&
      !(*value_type == "builtin:Int" && constant.type_ref == "builtin:Float")) {
    index::report(index, air::DiagnosticCode::IncompatibleExpressionType,
                  fmt::format("define expects `{}`, got `{}`", constant.type_ref, *value_type),
                  value_ref);
  }
  if (const auto* text = value.as<E::Text>()) {
    constant.literal_text = text->value;
  } else if (const auto* integer = value.as<E::Int>()) {
    // The literal is range-checked, but the written text is stored rather than a parsed number.
    index::check_int_literal(index, integer->text, value_ref);
    constant.literal_int = integer->text;
  } else if (const auto* floating = value.as<E::Float>()) {
    index::check_float_literal(index, floating->text, value_ref);
    constant.literal_float = floating->text;
  } else if (const auto* boolean = value.as<E::Boolean>()) {
    constant.literal_boolean = boolean->value;
  }
  return constant;
}

// No index is taken here, so building a memory can never report a finding.
air::AirMemory build_air_memory(std::string_view module_name, const syntax::MemoryDecl& memory,
                                const syntax::SourceFile& source_id) {
  return air::AirMemory{
      index::make_declaration_id(index::DeclarationKind::memory, module_name, memory.name),
      memory.name, syntax::to_source_ref(memory.source_ref, source_id)};
}

}  // namespace kavor::lowering
