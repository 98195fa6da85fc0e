#pragma once

// Each module's imports checked against the declarations of every project module before
// the module is lowered, with the cross-module tables that lowering needs.

#include <string>
#include <vector>

#include "index/declaration_index.hpp"
#include "syntax/ast.hpp"

namespace kavor::project {

// What the import checks read of one module's index: its local declarations.
struct ModuleDeclarations {
  std::string module_name;
  index::DeclarationTable local_declarations;  // imports left out
};

// What the import checks and lowering read of every project module's index.
struct ProjectView {
  std::vector<ModuleDeclarations> modules;   // in input order
  index::TextMap<std::size_t> first_module;  // module name -> first position in modules
  // Every module's cross-module tables, merged in input order, a later key replacing an
  // earlier one; lowering reads them through an index::CrossModuleView.
  index::CrossModuleTables tables;
};

// Keeps what the import checks read of the indexes and drops the rest.
ProjectView make_project_view(std::vector<index::ModuleDeclarationIndex> all_indexes);

// The same for one more module, after those already in the view; the index keeps its
// declarations for lowering: they are copied, and only its cross-module tables move to
// the view.
void share_with_project_view(ProjectView& view, index::ModuleDeclarationIndex& module_index);

// Checks each import against the module it names: ImportModuleNotFound,
// ImportDeclarationNotFound and ImportKindMismatch go to the index's diagnostics; an
// import entry whose target was found with the same kind receives the target's inputs
// and output type.
void resolve_module_imports(index::ModuleDeclarationIndex& working_index,
                            const syntax::ModuleAst& module, const ProjectView& view);

}  // namespace kavor::project
