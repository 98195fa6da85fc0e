#pragma once

// The import graph of the lowered module documents, walked from the entry module.

#include <string>
#include <string_view>
#include <vector>

#include "air/model.hpp"
#include "project/module_index.hpp"

namespace kavor::project {

// Checks every import of every module reached from the given one (kind, presence of the
// module, its declaration, cycles), depth first in import order, appending findings to
// the index's diagnostics. path is restored on return; visited gains every module
// entered. Uses an explicit stack, so import chains of any length are safe.
void walk_project_imports(ProjectModuleIndex& index, const air::AirDocument& module,
                          std::vector<std::string>& path, TextSet& visited);

// The ImportModuleNotFound message for an import of `name` from the absent `module`.
std::string missing_module_message(std::string_view name, std::string_view module);

}  // namespace kavor::project
