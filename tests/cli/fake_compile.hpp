#pragma once

// A stand-in compile step for testing the command line: its document lists every input it was
// given as an import whose source_ref names that input, so the output shows what was loaded.
// An input holding "warn" adds a diagnostic on its first line, one holding "global" a
// diagnostic without a position, one holding "nodoc" takes the document away, one holding
// "nonfinite" gives it a type default that JSON text cannot hold, after a long type name.

#include "cli/main_flow.hpp"

namespace kavor::cli::testing {

project::CompileOutcome fake_compile(std::string_view entry_source_id,
                                     std::vector<project::ProjectInput> inputs,
                                     std::vector<syntax::ParseOutcome> parsed);
// "--module": the document lists the entry alone.
project::CompileOutcome fake_compile_entry(std::string_view entry_source_id,
                                           std::vector<project::ProjectInput> inputs,
                                           std::vector<syntax::ParseOutcome> parsed);

inline CompileSteps fake_compile_steps() {
  return {&fake_compile, &fake_compile_entry};
}

}  // namespace kavor::cli::testing
