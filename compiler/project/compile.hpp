#pragma once

// Entry of the compiler library: a whole compile over every project input.

#include <string>
#include <string_view>
#include <vector>

#include "lowering/compile_outcome.hpp"
#include "syntax/ast.hpp"

namespace kavor::project {

using lowering::CompileOutcome;

// One source handed to the compile driver; the entry source comes first.
struct ProjectInput {
  std::string source_id;    // absolute path, canonical where the file system resolves it
  std::string source_text;  // the whole source, UTF-8
};

// A project input that the caller has parsed already: its id and what parse_source gave for its
// text under that id. The driver takes it over and frees each module once it is lowered.
struct ParsedProjectInput {
  std::string source_id;
  syntax::ParseOutcome parsed;
};

// The merged project document. Touches no file and prints nothing.
CompileOutcome compile_project(std::string_view entry_source_id,
                               const std::vector<ProjectInput>& inputs);

// Same stages, assembly included; on success the entry module's own document.
CompileOutcome compile_entry_module(std::string_view entry_source_id,
                                    const std::vector<ProjectInput>& inputs);

// The same two compiles over inputs parsed by the caller, in input order.
CompileOutcome compile_parsed_project(std::string_view entry_source_id,
                                      std::vector<ParsedProjectInput> inputs);
CompileOutcome compile_parsed_entry_module(std::string_view entry_source_id,
                                           std::vector<ParsedProjectInput> inputs);

}  // namespace kavor::project
