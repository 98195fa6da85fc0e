#pragma once

// Merges the lowered module documents into one project document for the entry module.

#include <string>
#include <string_view>
#include <vector>

#include "air/model.hpp"
#include "lowering/compile_outcome.hpp"
#include "project/module_index.hpp"

namespace kavor::project {

using lowering::CompileOutcome;

// The project document, or every finding of the import walk, of dependency resolution
// and of the cross-module and trigger checks. The documents are only read.
CompileOutcome assemble_project_air(std::string_view entry_module_name,
                                    const std::vector<air::AirDocument>& module_documents);

// The same, taking over the documents: the project document is the entry module's own
// document, grown in place, not a copy of it.
CompileOutcome assemble_project_air(std::string_view entry_module_name,
                                    std::vector<air::AirDocument>&& module_documents);

// The steps of assemble_project_air after indexing; appends to the index's diagnostics.
CompileOutcome assemble_project_document(ProjectModuleIndex& index);

// The modules whose run limits enter the project, in byte order of their names: of the
// reached modules, the entry module and every module that is the module part of an id.
std::vector<std::string> contributing_modules(std::string_view entry_module,
                                              const TextSet& referenced_ids,
                                              const TextSet& reached_modules);

// Lowers each run limit of the project to the smallest value among the contributing
// modules' documents; an equal value keeps the limit already there.
void merge_run_limits(air::AirDocument& project, const air::AirDocument& module);

}  // namespace kavor::project
