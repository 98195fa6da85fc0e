// The project view of every module's declarations, and resolving a module's imports against it.

#include "project/import_checks.hpp"

#include <fmt/format.h>

#include <utility>

#include "project/import_walk.hpp"

namespace kavor::project {

// try_emplace keeps the first module of a repeated name, so imports always resolve against it.
// Entries the module itself imported are left out, so a name cannot be imported through a module
// that only imports it.
void share_with_project_view(ProjectView& view, index::ModuleDeclarationIndex& module_index) {
  view.first_module.try_emplace(module_index.module_name, view.modules.size());
  index::merge_cross_module_tables(view.tables, std::move(module_index.module_tables));
  ModuleDeclarations& declarations =
      view.modules.emplace_back(ModuleDeclarations{module_index.module_name, {}});
  for (const auto& [name, entry] : module_index.declaration_table) {
    if (!entry.imported) declarations.local_declarations.emplace(name, entry);
  }
}

// The indexes are taken by value because their cross-module tables are moved out.
ProjectView make_project_view(std::vector<index::ModuleDeclarationIndex> all_indexes) {
  ProjectView view;
  view.modules.reserve(all_indexes.size());
  for (index::ModuleDeclarationIndex& module_index : all_indexes) {
    share_with_project_view(view, module_index);
  }
  return view;
}

void resolve_module_imports(index::ModuleDeclarationIndex& working_index,
                            const syntax::ModuleAst& module, const ProjectView& view) {
  for (const syntax::ImportDecl& import : module.imports) {
    const auto target_module = view.first_module.find(import.from_module);
    if (target_module == view.first_module.end()) {
      index::report(working_index, air::DiagnosticCode::ImportModuleNotFound,
                    missing_module_message(import.name, import.from_module),
                    syntax::to_source_ref(import.source_ref, module.source_id));
      continue;
    }
    const index::DeclarationTable& declarations =
        view.modules[target_module->second].local_declarations;
    const auto target = declarations.find(import.name);
    if (target == declarations.end()) {
      index::report(
          working_index, air::DiagnosticCode::ImportDeclarationNotFound,
          fmt::format("module `{}` does not declare `{}`", import.from_module, import.name),
          syntax::to_source_ref(import.source_ref, module.source_id));
      continue;
    }
    const auto own = working_index.declaration_table.find(import.name);
    // Only an entry this module marks as imported receives a signature. A local declaration of the
    // same name, or no entry, is skipped without a finding.
    if (own == working_index.declaration_table.end() || !own->second.imported) continue;
    index::DeclarationEntry& entry = own->second;
    // On a kind mismatch, signature_resolved stays unchanged and nothing is copied.
    if (entry.kind != target->second.kind) {
      index::report(working_index, air::DiagnosticCode::ImportKindMismatch,
                    fmt::format("import `{}` requests a different declaration kind", import.name),
                    syntax::to_source_ref(import.source_ref, module.source_id));
      continue;
    }
    // The target's inputs and output type are copied, and the entry is marked resolved so lowering
    // can use its signature.
    entry.inputs = target->second.inputs;
    entry.output_type = target->second.output_type;
    entry.signature_resolved = true;
  }
}

}  // namespace kavor::project
