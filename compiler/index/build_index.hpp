#pragma once

// Builds the declaration index of one module from its syntax tree.

#include "index/declaration_index.hpp"
#include "syntax/ast.hpp"

namespace kavor::index {

// Builds the index of one module. Never fails: findings go to `diagnostics`.
// Pure: two calls on the same module give equal indexes.
ModuleDeclarationIndex build_module_declaration_index(const syntax::ModuleAst& module);

// The seven Approval fields, each with the module's own source position.
FieldContractMap collect_builtin_approval_fields(const syntax::ModuleAst& module);

// True when the statement, or one nested in it, calls a declaration whose id is in `ids`.
bool calls_effectful_declaration(const syntax::StatementAst& statement,
                                 const DeclarationTable& declaration_table, const TextSet& ids);

}  // namespace kavor::index
