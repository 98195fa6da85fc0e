// Whole-module golden tests: each case is parsed, indexed and, when its index has no
// findings, lowered; the expectation is the diagnostics or the module's AIR text.

#include "golden.hpp"

#include <string>

#include "index/build_index.hpp"
#include "lowering/lower_module.hpp"
#include "syntax/parse.hpp"

namespace {

using kavor::golden::GoldenCase;
using kavor::golden::GoldenOutput;

// Each input stops at its first failing stage (parse, then index, then lowering) and records that
// stage's diagnostics before moving on. A header line is written only when a case has several
// inputs.
GoldenOutput lower_case(const GoldenCase& golden_case) {
  GoldenOutput output;
  const bool several = golden_case.inputs.size() > 1;
  for (const auto& input : golden_case.inputs) {
    if (several) output.text += "# --- " + input.source_id + "\n";
    auto parsed = kavor::syntax::parse_source(input.source_id, input.text);
    if (!parsed.module) {
      output.has_diagnostics = true;
      for (const auto& finding : parsed.diagnostics) {
        output.text +=
            kavor::golden::render_finding(kavor::syntax::parse_diagnostic_kind_name(finding.kind),
                                          finding.message, finding.source_ref) +
            "\n";
      }
      continue;
    }
    auto index = kavor::index::build_module_declaration_index(*parsed.module);
    if (!index.diagnostics.empty()) {
      output.has_diagnostics = true;
      output.text += kavor::golden::render_diagnostics(index.diagnostics);
      continue;
    }
    auto outcome = kavor::lowering::lower_module(index, *parsed.module);
    if (!outcome.document) {
      output.has_diagnostics = true;
      output.text += kavor::golden::render_diagnostics(outcome.diagnostics);
      continue;
    }
    // Rendering may record problems in output.problems alongside the text.
    output.text += kavor::golden::render_document(*outcome.document, output.problems);
  }
  return output;
}

class ModuleLoweringGolden : public kavor::golden::GoldenTest {};

TEST_P(ModuleLoweringGolden, MatchesExpectation) {
  kavor::golden::run_golden_case(GetParam(), lower_case);
}

// One test is made per case found under KAVOR_GOLDEN_TESTDATA, and each is named by
// golden_case_name.
INSTANTIATE_TEST_SUITE_P(Modules, ModuleLoweringGolden,
                         testing::ValuesIn(kavor::golden::find_golden_cases(KAVOR_GOLDEN_TESTDATA)),
                         kavor::golden::golden_case_name);

}  // namespace
