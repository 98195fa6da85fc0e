// Project golden tests: the inputs of a case (its `# --- <path>` sources, the first one
// the entry) are compiled by the driver; the expectation is the diagnostics or the
// project document. Cases of the group module_only ask for the entry module's own document.

#include "golden.hpp"

#include <string>
#include <vector>

#include "project/compile.hpp"

namespace {

using kavor::golden::GoldenCase;
using kavor::golden::GoldenOutput;

GoldenOutput compile_case(const GoldenCase& golden_case) {
  std::vector<kavor::project::ProjectInput> inputs;
  for (const auto& input : golden_case.inputs) inputs.push_back({input.source_id, input.text});
  const std::string& entry = inputs.front().source_id;
  const auto outcome = golden_case.group == "module_only"
                           ? kavor::project::compile_entry_module(entry, inputs)
                           : kavor::project::compile_project(entry, inputs);
  GoldenOutput output;
  output.has_diagnostics = !outcome.diagnostics.empty();
  output.text = kavor::golden::render_diagnostics(outcome.diagnostics);
  if (outcome.document) {
    output.text += kavor::golden::render_document(*outcome.document, output.problems);
  }
  return output;
}

class ProjectGolden : public kavor::golden::GoldenTest {};

TEST_P(ProjectGolden, MatchesExpectation) {
  kavor::golden::run_golden_case(GetParam(), compile_case);
}

INSTANTIATE_TEST_SUITE_P(Projects, ProjectGolden,
                         testing::ValuesIn(kavor::golden::find_golden_cases(KAVOR_GOLDEN_TESTDATA)),
                         kavor::golden::golden_case_name);

}  // namespace
