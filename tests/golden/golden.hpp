#pragma once

// Golden tests: `<group>/<name>.kv` in a stage's testdata folder, `<name>.expected`
// beside it. A stage supplies the function that runs one case; the rig finds the
// cases, splits multi-module inputs at `# --- <path>` lines, and compares the output
// with the expectation (or rewrites it under scripts/update-golden).

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "air/diagnostic.hpp"
#include "air/model.hpp"

namespace kavor::golden {

// One source of a case: its id (the `# --- ` path, or "<group>/<name>.kv") and text.
struct GoldenInput {
  std::string source_id;
  std::string text;
};

struct GoldenCase {
  std::filesystem::path source_path;    // the .kv file
  std::filesystem::path expected_path;  // the .expected file beside it
  std::string group;
  std::string name;
  std::vector<GoldenInput> inputs;
};

// What a stage made of one case.
struct GoldenOutput {
  std::string text;                   // compared with the .expected file
  bool has_diagnostics = false;       // the case must be named fail_* exactly then
  std::vector<std::string> problems;  // rig-level failures (e.g. a round trip that differs)
};

// GoogleTest's name for a case ("<group>/<name>.kv"), so that test listings and ctest names
// stay the same from build to build instead of showing the object's bytes.
void PrintTo(const GoldenCase& golden_case, std::ostream* out);

using RunCase = std::function<GoldenOutput(const GoldenCase&)>;

// Every `<group>/<name>.kv` under `testdata`, ordered by path. Inputs are split at
// lines that start with "# --- "; text before the first such line belongs to no input.
std::vector<GoldenCase> find_golden_cases(const std::filesystem::path& testdata);

// Splits one case file's text into its inputs.
std::vector<GoldenInput> split_golden_inputs(std::string_view text, std::string_view default_id);

// "<group>_<name>" with characters GoogleTest does not allow replaced by '_'.
std::string golden_case_name(const testing::TestParamInfo<GoldenCase>& info);

// One diagnostic on one line: "<id>:<line>:<col>-<line>:<col>: <Code>: <message>",
// positions counted from 1; without a position "<Code>: <message>".
std::string render_finding(std::string_view code, std::string_view message,
                           const std::optional<air::SourceRef>& source_ref);
std::string render_diagnostics(std::span<const air::Diagnostic> diagnostics);

// The document's text rendering with every source_ref object on one line. Also writes
// the document as a JSON value, reads it back and records a problem when the two differ.
std::string render_document(const air::AirDocument& document, std::vector<std::string>& problems);

// Runs the case and compares (or, under scripts/update-golden, rewrites) its expectation.
void run_golden_case(const GoldenCase& golden_case, const RunCase& run);

class GoldenTest : public testing::TestWithParam<GoldenCase> {};

}  // namespace kavor::golden
