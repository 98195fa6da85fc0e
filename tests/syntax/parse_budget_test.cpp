// The parse work budget: runaway error recovery cancelled, valid sources far below it.

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "source_generator.hpp"
#include "syntax/parse.hpp"
#include "syntax_fixture.hpp"

namespace kavor::syntax::testing {
namespace {

// `function F` followed by unindented clause lines: one error region as long as the source.
std::string unindented_clauses(std::size_t bytes) {
  // Starts at 20 bytes and appends the 10-byte "gives Int\n" until the size reaches bytes, so the
  // result can run up to 9 bytes past it; for 8000 it stops at exactly 20 + 798 * 10 = 8000.
  std::string source = "module m\nfunction F\n";
  while (source.size() < bytes) source += "gives Int\n";
  return source;
}

// A valid source with the indentation of every line removed.
std::string stripped_indentation(std::size_t bytes) {
  // Drops only spaces at the start of a line. line_start turns true after each newline and false
  // after the first other character, so "  a b\n  c" becomes "a b\nc".
  std::string source;
  bool line_start = true;
  for (char c : kavor::bench::generate_source(bytes)) {
    if (line_start && c == ' ') continue;
    line_start = c == '\n';
    source += c;
  }
  return source;
}

// The inputs of the grammar's test corpus: the text between a test's name block and its `---` line.
std::vector<std::string> corpus_inputs() {
  std::vector<std::string> inputs;
  for (const auto& entry : std::filesystem::directory_iterator(KAVOR_GRAMMAR_CORPUS_DIR)) {
    std::ifstream file(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    const std::string corpus = std::move(text).str();
    std::vector<std::string_view> lines;
    // Splits the file into lines that keep their newline. For a last line without one, find
    // returns npos, std::min clamps end to the size, and substr clamps the overlong length.
    for (std::size_t start = 0; start < corpus.size();) {
      const std::size_t end = std::min(corpus.find('\n', start), corpus.size());
      lines.push_back(std::string_view(corpus).substr(start, end + 1 - start));
      start = end + 1;
    }
    // rules_seen counts the === lines of a test's name block. The first gives 1 and the second
    // gives 2, and only at 2 are lines gathered, until the --- line ends the input.
    int rules_seen = 0;
    std::string input;
    for (std::string_view line : lines) {
      if (line.starts_with("===")) {
        // A === seen while the block is already closed (state 2) starts a new block at 1 and
        // clears any input gathered without a --- line.
        rules_seen = rules_seen == 1 ? 2 : 1;
        input.clear();
      } else if (rules_seen == 2 && line.starts_with("---")) {
        inputs.push_back(input);
        rules_seen = 0;
      } else if (rules_seen == 2) {
        input += line;
      }
    }
  }
  return inputs;
}

// Both sources make error recovery run far past the work budget. The parse is cancelled and
// reports the same no-CST diagnostic, with no source_ref, that a missing tree gives.
TEST(ParseBudget, QuadraticErrorRecoveryIsCancelled) {
  for (const std::string& source : {unindented_clauses(160'000), stripped_indentation(300'000)}) {
    ParseOutcome outcome = parse(source);
    ASSERT_EQ(outcome.diagnostics.size(), 1u) << describe(outcome);
    EXPECT_EQ(outcome.diagnostics[0].message, "parser did not produce a CST for source `mem.kv`");
    EXPECT_EQ(outcome.diagnostics[0].kind, ParseDiagnosticKind::SyntaxError);
    EXPECT_FALSE(outcome.diagnostics[0].source_ref);
    EXPECT_FALSE(outcome.module);
  }
}

// Large sources with one plain error must finish well inside the budget, under an eighth of it,
// and must keep a located diagnostic rather than the cancellation one.
TEST(ParseBudget, LongSourcesWithPlainErrorsKeepTheirDiagnostic) {
  const std::vector<std::string> sources = {
      "module m\n" + std::string(80'000, '!') + "\n",
      "module m\ndefine X as Int = " + std::string(80'000, ')') + "\n",
      unindented_clauses(8'000),
  };
  for (const std::string& source : sources) {
    EXPECT_LT(parse_work(source), parse_work_budget(source.size()) / 8) << source.substr(0, 40);
    ParseOutcome outcome = parse(source);
    ASSERT_EQ(outcome.diagnostics.size(), 1u) << describe(outcome);
    EXPECT_TRUE(outcome.diagnostics[0].source_ref) << describe(outcome);
  }
}

TEST(ParseBudget, ValidSourcesStayFarBelowTheBudget) {
  const std::string generated = kavor::bench::generate_source(300'000);
  EXPECT_TRUE(parse(generated).module);
  // Requires 64 times headroom: the work for the generated source, multiplied by 64, must still be
  // below kParseWorkPerByte times its size.
  EXPECT_LT(parse_work(generated) * 64, kParseWorkPerByte * generated.size());

  const std::vector<std::string> inputs = corpus_inputs();
  // At least 100 inputs shows that the corpus directory was found and split; otherwise the loop
  // below would check nothing.
  ASSERT_GE(inputs.size(), 100u);
  for (const std::string& input : inputs) {
    EXPECT_LT(parse_work(input) * 64, parse_work_budget(input.size())) << input;
  }
}

}  // namespace
}  // namespace kavor::syntax::testing
