#pragma once

// Lowering of one parsed module into its AIR document.

#include "air/model.hpp"
#include "index/declaration_index.hpp"
#include "lowering/compile_outcome.hpp"
#include "syntax/ast.hpp"

namespace kavor::lowering {

// Lowers the module's identity, imports, run limits and declarations in source order, reading
// the cross-module tables through `tables` (index.cross_module is that view for the time).
// Every finding is appended to `index.diagnostics`; the document holds whatever was
// lowered, whether or not a finding was made.
air::AirDocument lower_module_document(index::ModuleDeclarationIndex& index,
                                       const syntax::ModuleAst& module,
                                       const index::CrossModuleView& tables);

// `lower_module_document`, with the document kept only when `index.diagnostics` is
// empty at the end, and a copy of that list.
CompileOutcome lower_module(index::ModuleDeclarationIndex& index, const syntax::ModuleAst& module,
                            const index::CrossModuleView& tables);

// The same for a module alone: it reads its own entries of the cross-module tables.
air::AirDocument lower_module_document(index::ModuleDeclarationIndex& index,
                                       const syntax::ModuleAst& module);
CompileOutcome lower_module(index::ModuleDeclarationIndex& index, const syntax::ModuleAst& module);

}  // namespace kavor::lowering
