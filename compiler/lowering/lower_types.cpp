// Lowering type and enum declarations: fields with their contracts, and variants.

#include <utility>

#include "index/type_reference.hpp"
#include "lowering/lower_declarations.hpp"

namespace kavor::lowering {

// Builds one AirTypeField per declared field, in declaration order. Each field's type text is
// resolved through lower_type_reference against the index. Its constraints and default are copied
// from the cross-module record-field contracts of this type's declaration id, matched by field
// name.
std::vector<air::AirTypeField> lower_type_fields(index::ModuleDeclarationIndex& index,
                                                 const syntax::TypeDecl& type,
                                                 const syntax::SourceFile& source_id) {
  const std::string id =
      index::make_declaration_id(index::DeclarationKind::type, index.module_name, type.name);
  // Null when no contracts are recorded for the type; every field then keeps constraints and
  // default_ as a fresh AirTypeField has them.
  const index::FieldContractMap* contracts = index.cross_module.record_fields(id);
  std::vector<air::AirTypeField> fields;
  fields.reserve(type.fields.size());
  for (const auto& field : type.fields) {
    air::AirTypeField lowered;
    lowered.name = field.name;
    lowered.type_ref = index::lower_type_reference(
        index, field.type.text, syntax::to_source_ref(field.type.source_ref, source_id));
    if (contracts != nullptr) {
      // A field with no entry in the contract map likewise keeps them unset.
      if (auto contract = contracts->find(field.name); contract != contracts->end()) {
        lowered.constraints = contract->second.constraints;
        lowered.default_ = contract->second.default_;
      }
    }
    lowered.source_ref = syntax::to_source_ref(field.source_ref, source_id);
    fields.push_back(std::move(lowered));
  }
  return fields;
}

// Takes fields already lowered and moves them in. The id is made the same way as in
// lower_type_fields, so both name one type when module_name equals the index's module_name.
// Variants keep their order and carry only name and source ref.
air::AirType build_air_type(std::string_view module_name, const syntax::TypeDecl& type,
                            std::vector<air::AirTypeField> fields,
                            const syntax::SourceFile& source_id) {
  air::AirType lowered;
  lowered.id = index::make_declaration_id(index::DeclarationKind::type, module_name, type.name);
  lowered.name = type.name;
  lowered.fields = std::move(fields);
  lowered.variants.reserve(type.variants.size());
  for (const auto& variant : type.variants) {
    lowered.variants.push_back(
        air::AirEnumVariant{variant.name, syntax::to_source_ref(variant.source_ref, source_id)});
  }
  lowered.source_ref = syntax::to_source_ref(type.source_ref, source_id);
  return lowered;
}

}  // namespace kavor::lowering
