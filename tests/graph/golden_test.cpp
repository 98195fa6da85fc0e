// Whole-graph golden tests: every body of each case is lowered by the graph test driver;
// the expectation is the findings, then an AIR document holding the graphs and their
// trace points.

#include "golden.hpp"

#include "graph_driver.hpp"

namespace {

using kavor::golden::GoldenCase;
using kavor::golden::GoldenOutput;

GoldenOutput lower_case(const GoldenCase& golden_case) {
  GoldenOutput output;
  for (const auto& input : golden_case.inputs) {
    auto lowered = kavor::graph::testing::lower_module_bodies(input.source_id, input.text);
    output.has_diagnostics = output.has_diagnostics || !lowered.diagnostics.empty();
    output.text += kavor::golden::render_diagnostics(lowered.diagnostics);
    kavor::air::AirDocument document;
    document.execution_graphs = std::move(lowered.graphs);
    document.trace_points = std::move(lowered.trace_points);
    output.text += kavor::golden::render_document(document, output.problems);
  }
  return output;
}

class GraphLoweringGolden : public kavor::golden::GoldenTest {};

TEST_P(GraphLoweringGolden, MatchesExpectation) {
  kavor::golden::run_golden_case(GetParam(), lower_case);
}

INSTANTIATE_TEST_SUITE_P(Graphs, GraphLoweringGolden,
                         testing::ValuesIn(kavor::golden::find_golden_cases(KAVOR_GOLDEN_TESTDATA)),
                         kavor::golden::golden_case_name);

}  // namespace
