#pragma once

// Entry of the compiler library: a whole compile over every project input.

#include <string>
#include <string_view>
#include <vector>

#include "lowering/compile_outcome.hpp"

namespace kavor::project {

using lowering::CompileOutcome;

// One source handed to the compile driver; the entry source comes first.
struct ProjectInput {
  std::string source_id;    // absolute path, canonical where the file system resolves it
  std::string source_text;  // the whole source, UTF-8
};

// The merged project document. Touches no file and prints nothing.
CompileOutcome compile_project(std::string_view entry_source_id,
                               const std::vector<ProjectInput>& inputs);

// Same stages, assembly included; on success the entry module's own document.
CompileOutcome compile_entry_module(std::string_view entry_source_id,
                                    const std::vector<ProjectInput>& inputs);

}  // namespace kavor::project
