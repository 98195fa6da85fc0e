#pragma once

// Record field contracts: constraint maps, validated defaults and the test of a
// literal value against a constraint map.

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "index/declaration_index.hpp"
#include "syntax/ast.hpp"

namespace kavor::index {

// The constraint map of the written constraints for a field of `field_type`
// (a type ref, empty when unresolved), or the message of the first failure.
std::expected<ConstraintMap, std::string> parse_field_constraints(
    std::span<const syntax::FieldConstraintDecl> constraints, std::string_view field_type);

// The field's constraint map; at most one InvalidFieldConstraint at the field.
ConstraintMap lower_field_constraints(ModuleDeclarationIndex& index, const syntax::FieldDecl& field,
                                      const syntax::SourceFile& source_id);

// The field's validated default; at most one InvalidFieldDefault at the default.
std::optional<nlohmann::json> lower_field_default(ModuleDeclarationIndex& index,
                                                  const syntax::FieldDecl& field,
                                                  const syntax::SourceFile& source_id);

// True when the value meets every entry of the map.
bool value_satisfies_contract(const nlohmann::json& value, const ConstraintMap& constraints);

// Fills `contracts` from the fields in source order (a later name replaces an earlier one).
void collect_field_contracts(ModuleDeclarationIndex& index,
                             std::span<const syntax::FieldDecl> fields, FieldContractMap& contracts,
                             const syntax::SourceFile& source_id);

}  // namespace kavor::index
