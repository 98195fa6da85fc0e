// Written types inside bodies, builtin type texts and the type predicates.

#include <fmt/format.h>

#include "graph/lowering_internal.hpp"
#include "index/type_reference.hpp"

namespace kavor::graph {

// Peels leading "Optional of " and "List of " words in a loop, turning each into an "optional:" or
// "list:" segment in the same order. It then resolves the remaining name. For example, "List of
// Optional of Int" gives "list:optional:builtin:Int" when no local type is named Int. An unknown
// name is reported and gets an "unresolved:type:" ref that keeps the prefix.
std::string lower_graph_type_reference(GraphLoweringContext& context, std::string_view written,
                                       const air::SourceRef& source_ref) {
  // Iterative over the "Optional of " and "List of " prefixes.
  std::string prefix;
  for (;;) {
    constexpr std::string_view optional_of = "Optional of ";
    constexpr std::string_view list_of = "List of ";
    if (written.size() > 11 && written.starts_with(optional_of)) {
      prefix += "optional:";
      written.remove_prefix(optional_of.size());
    } else if (written.size() >= 8 && written.starts_with(list_of)) {
      prefix += "list:";
      written.remove_prefix(list_of.size());
    } else {
      break;
    }
  }
  // A local type declaration is tried before the builtin names, so it takes precedence over a
  // builtin of the same name.
  if (const auto* entry = find_declaration(context, written);
      entry != nullptr && entry->kind == index::DeclarationKind::type) {
    return prefix + entry->id;
  }
  if (index::is_builtin_type_name(written)) {
    return prefix + "builtin:" + std::string(written);
  }
  push_diagnostic(context, air::DiagnosticCode::UnknownTypeReference,
                  fmt::format("unknown Kavor type reference `{}`", written), source_ref);
  return prefix + "unresolved:type:" + std::string(written);
}

std::string builtin_int_type() {
  return "builtin:Int";
}
std::string builtin_float_type() {
  return "builtin:Float";
}
std::string builtin_text_type() {
  return "builtin:Text";
}
std::string builtin_boolean_type() {
  return "builtin:Boolean";
}

namespace {
bool is_numeric(const std::string& type) noexcept {
  return type == "builtin:Int" || type == "builtin:Float";
}
}  // namespace

// True only when both types are known and each is Int or Float. An absent type on either side
// gives false.
bool are_both_numeric_types(const std::optional<std::string>& a,
                            const std::optional<std::string>& b) noexcept {
  return a && b && is_numeric(*a) && is_numeric(*b);
}

// The check is symmetric: Int and Float are compatible in either order, unlike the one-way
// Int-to-Float rule for record fields. An unknown type is never compatible with anything, itself
// included.
bool are_compatible_types(const std::optional<std::string>& a,
                          const std::optional<std::string>& b) noexcept {
  return a && b && (*a == *b || are_both_numeric_types(a, b));
}

}  // namespace kavor::graph
