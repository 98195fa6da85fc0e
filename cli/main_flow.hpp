#pragma once

// The command line's main flow: arguments and inputs, compile, source-id rewrite, output.

#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "cli/command_line.hpp"
#include "cli/output.hpp"
#include "project/compile.hpp"

namespace kavor::cli {

// One compile: takes each input and what parse_source gave for it as the inputs are found,
// in input order, then gives the outcome.
class CompileSession {
 public:
  virtual ~CompileSession() = default;
  virtual void take(project::ProjectInput input, syntax::ParseOutcome parsed) = 0;
  virtual project::CompileOutcome finish() = 0;
};

using CompileStep =
    std::function<std::unique_ptr<CompileSession>(std::string_view entry_source_id)>;

// The whole compile, and the one that keeps the entry module's own document ("--module").
struct CompileSteps {
  CompileStep project;
  CompileStep entry_module;
};

struct CliStreams {
  TextSink& standard_output;
  TextSink& standard_error;
  int standard_input = 0;
};

// Runs once per process on its arguments, the program name first; returns the exit status:
// 0 document, 1 no document, 2 usage or input error, 101 internal error.
int run_compiler_cli(std::span<const std::string_view> process_arguments,
                     const CompileSteps& compile, CliStreams streams);

// The process around it: the platform's arguments, a closed pipe a failed write, standard
// descriptors as the streams.
int run_compiler_process(int argc, char** argv, const CompileSteps& compile);

}  // namespace kavor::cli
