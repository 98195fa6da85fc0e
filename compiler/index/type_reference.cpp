// Written type references resolved to declared or builtin AIR types, and the builtin type names.

#include "index/type_reference.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace kavor::index {

namespace {

// The prefixes are matched together with their trailing space, so "List of Text" is split while a
// name such as "Listing" is left whole.
constexpr std::string_view optional_prefix = "Optional of ";
constexpr std::string_view list_prefix = "List of ";

// The written type split into its AIR prefixes ("optional:list:") and innermost name.
struct WrittenType {
  std::string prefixes;
  std::string_view name;
};

// Strips the written wrappers outermost first and appends one AIR prefix per wrapper in the same
// order. For example, "List of Optional of Invoice" gives prefixes "list:optional:" and name
// "Invoice". Text with no wrapper gives empty prefixes and the whole text as the name.
WrittenType split_written_type(std::string_view written) {
  WrittenType result;
  for (;;) {
    if (written.starts_with(optional_prefix)) {
      result.prefixes += "optional:";
      written.remove_prefix(optional_prefix.size());
    } else if (written.starts_with(list_prefix)) {
      result.prefixes += "list:";
      written.remove_prefix(list_prefix.size());
    } else {
      break;
    }
  }
  // The name is a view into `written`, so it is valid only while the caller's string lives.
  result.name = written;
  return result;
}

// A declared type first, then a builtin.
std::optional<std::string> resolve_name(const DeclarationTable& table, std::string_view name) {
  // A table entry of another kind with this name is not a type, so the lookup falls through to the
  // builtin check.
  if (auto entry = table.find(name);
      entry != table.end() && entry->second.kind == DeclarationKind::type) {
    return entry->second.id;
  }
  // Builtins are tried only after the table, so a declared type named like a builtin shadows it.
  // With no such declaration, "Int" gives "builtin:Int".
  if (is_builtin_type_name(name)) return std::string("builtin:").append(name);
  return std::nullopt;
}

}  // namespace

bool is_builtin_type_name(std::string_view name) noexcept {
  // Switching on the length first means each name is compared against at most two literals.
  switch (name.size()) {
    case 3:
      return name == "Int";
    case 4:
      return name == "Text" || name == "Date";
    case 5:
      return name == "Float";
    case 7:
      return name == "Boolean";
    case 8:
      return name == "Approval";
    default:
      return false;
  }
}

// Any number of wrappers is accepted. Only the innermost name can fail, and its failure drops the
// whole result.
std::optional<std::string> try_resolve_type_reference(const DeclarationTable& declaration_table,
                                                      std::string_view written) {
  WrittenType type = split_written_type(written);
  auto inner = resolve_name(declaration_table, type.name);
  if (!inner) return std::nullopt;
  return type.prefixes + *inner;
}

std::optional<std::string> try_resolve_type_reference(const ModuleDeclarationIndex& index,
                                                      std::string_view written) {
  return try_resolve_type_reference(index.declaration_table, written);
}

std::string lower_type_reference(ModuleDeclarationIndex& index, std::string_view written,
                                 const air::SourceRef& source_ref) {
  WrittenType type = split_written_type(written);
  // For an unknown name the prefixes are kept, so "List of Foo" gives "list:unresolved:type:Foo"
  // and a finding that names only "Foo".
  if (auto inner = resolve_name(index.declaration_table, type.name)) return type.prefixes + *inner;
  report(index, air::DiagnosticCode::UnknownTypeReference,
         fmt::format("unknown Kavor type reference `{}`", type.name), source_ref);
  return type.prefixes + "unresolved:type:" + std::string(type.name);
}

}  // namespace kavor::index
