// kavor-compile: compiles a Kavor project and prints its AIR document.

#include <utility>

#include "cli/main_flow.hpp"
#include "project/compile.hpp"
#include "syntax/parse.hpp"

namespace {

using kavor::project::CompileOutcome;

// Hands the parses of the command line to the driver; the source texts go before it starts.
CompileOutcome compile_parsed(std::string_view entry_source_id,
                              std::vector<kavor::project::ProjectInput> inputs,
                              std::vector<kavor::syntax::ParseOutcome> parsed, bool project) {
  std::vector<kavor::project::ParsedProjectInput> parsed_inputs;
  parsed_inputs.reserve(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // An input without a parse of its own is parsed here.
    kavor::syntax::ParseOutcome outcome =
        i < parsed.size() ? std::move(parsed[i])
                          : kavor::syntax::parse_source(inputs[i].source_id, inputs[i].source_text);
    parsed_inputs.push_back({std::move(inputs[i].source_id), std::move(outcome)});
  }
  inputs = {};
  parsed = {};
  return project ? kavor::project::compile_parsed_project(entry_source_id, std::move(parsed_inputs))
                 : kavor::project::compile_parsed_entry_module(entry_source_id,
                                                               std::move(parsed_inputs));
}

}  // namespace

int main(int argc, char** argv) {
  return kavor::cli::run_compiler_process(
      argc, argv,
      {[](std::string_view entry, std::vector<kavor::project::ProjectInput> inputs,
          std::vector<kavor::syntax::ParseOutcome> parsed) {
         return compile_parsed(entry, std::move(inputs), std::move(parsed), true);
       },
       [](std::string_view entry, std::vector<kavor::project::ProjectInput> inputs,
          std::vector<kavor::syntax::ParseOutcome> parsed) {
         return compile_parsed(entry, std::move(inputs), std::move(parsed), false);
       }});
}
