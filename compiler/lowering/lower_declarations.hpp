#pragma once

// Lowering of the declarations that need no execution graph: record and enum types,
// constants and memories.

#include <string_view>
#include <vector>

#include "air/model.hpp"
#include "index/declaration_index.hpp"
#include "syntax/ast.hpp"

namespace kavor::lowering {

// One AIR field per written field, in source order, with the contracts of the index.
std::vector<air::AirTypeField> lower_type_fields(index::ModuleDeclarationIndex& index,
                                                 const syntax::TypeDecl& type,
                                                 const syntax::SourceFile& source_id);

air::AirType build_air_type(std::string_view module_name, const syntax::TypeDecl& type,
                            std::vector<air::AirTypeField> fields,
                            const syntax::SourceFile& source_id);

// Always a constant; its findings go to the index.
air::AirConstant lower_constant(index::ModuleDeclarationIndex& index,
                                const syntax::DefineDecl& define,
                                const syntax::SourceFile& source_id);

air::AirMemory build_air_memory(std::string_view module_name, const syntax::MemoryDecl& memory,
                                const syntax::SourceFile& source_id);

}  // namespace kavor::lowering
