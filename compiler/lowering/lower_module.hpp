#pragma once

// Lowering of one parsed module into its AIR document.

#include "index/declaration_index.hpp"
#include "lowering/compile_outcome.hpp"
#include "syntax/ast.hpp"

namespace kavor::lowering {

// Lowers the module's identity, imports, run limits and declarations in source order.
// Every finding is appended to `index.diagnostics`; the outcome holds the document
// only when that list is empty at the end, and a copy of the list.
CompileOutcome lower_module(index::ModuleDeclarationIndex& index, const syntax::ModuleAst& module);

}  // namespace kavor::lowering
