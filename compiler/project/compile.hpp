#pragma once

// Entry of the compiler library: a whole compile over every project input.

#include <memory>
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

// How a compile schedules the lowering of its modules.
enum class Schedule {
  // Each module lowered as soon as it can be and cut to what the project draws from it, as
  // ProjectCompile describes.
  as_taken,
  // Every input parsed, then every module lowered in input order, then the whole documents
  // assembled; for tests, as the plain form of the same compile.
  reference,
};

// A compile that takes its inputs one at a time, in input order, each with what parse_source
// gave for its text under its id. Findings, their order and the document are those of lowering
// every module once every input is parsed; but each module is lowered as soon as what it reads
// of other modules is there, its syntax tree goes then, and its document is cut at once to what
// the modules taken so far can draw from it. A cut module that a later one reaches further is
// lowered again from its text at the end.
class ProjectCompile {
 public:
  // merge_project: the merged project document; else the entry module's own document, after
  // the same stages, assembly included.
  ProjectCompile(std::string entry_source_id, bool merge_project,
                 Schedule schedule = Schedule::as_taken);
  ~ProjectCompile();
  ProjectCompile(ProjectCompile&&) noexcept;
  ProjectCompile& operator=(ProjectCompile&&) noexcept;

  void take(ProjectInput input, syntax::ParseOutcome parsed);

  // Once, after the last input.
  CompileOutcome finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The merged project document. Touches no file and prints nothing.
CompileOutcome compile_project(std::string_view entry_source_id,
                               const std::vector<ProjectInput>& inputs,
                               Schedule schedule = Schedule::as_taken);

// Same stages, assembly included; on success the entry module's own document.
CompileOutcome compile_entry_module(std::string_view entry_source_id,
                                    const std::vector<ProjectInput>& inputs,
                                    Schedule schedule = Schedule::as_taken);

}  // namespace kavor::project
