#pragma once

// Written types ("List of Optional of Invoice") to AIR type refs, and the builtin names.

#include <optional>
#include <string>
#include <string_view>

#include "air/source_ref.hpp"
#include "index/declaration_index.hpp"

namespace kavor::index {

// True exactly for Int, Float, Text, Boolean, Date and Approval.
bool is_builtin_type_name(std::string_view name) noexcept;

// The type ref of a written type; an unknown innermost name gives "unresolved:type:<name>"
// and one UnknownTypeReference at `source_ref`.
std::string lower_type_reference(ModuleDeclarationIndex& index, std::string_view written,
                                 const air::SourceRef& source_ref);

// The same mapping without diagnostics: nothing where an unknown name would be reported.
std::optional<std::string> try_resolve_type_reference(const DeclarationTable& declaration_table,
                                                      std::string_view written);
std::optional<std::string> try_resolve_type_reference(const ModuleDeclarationIndex& index,
                                                      std::string_view written);

}  // namespace kavor::index
