// parse_source: syntax error diagnostics and hints, accepted sources, CRLF, deep nesting.

#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "syntax/parse.hpp"
#include "syntax_fixture.hpp"
#include "tree-sitter-kavor.h"

namespace kavor::syntax::testing {
namespace {

// Start of the message for a recovery node that has no hint. The node type follows it, then the
// rule that the source must parse without ERROR or MISSING nodes.
constexpr std::string_view kGenericPrefix =
    "Kavor compiler rejects recovered Tree-sitter syntax node `";

// Puts a carriage return before every newline, so "a\nb\n" becomes "a\r\nb\r\n"; every other
// character passes through unchanged.
std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// One hint input. name labels failures, and expected_start is matched as a prefix, so each case
// needs only the hint's opening words.
struct HintCase {
  const char* name;
  std::string source;
  std::string_view expected_start;  // start of the hint, or the generic text
};

// The cases pin where each hint applies. show is hinted only with a quoted text after it,
// callable_by only inside a skill, and uses inside a function or as a comma list; on failure is
// hinted only inside a strategy. Comment and blank lines keep the current declaration word, while
// a top-level line clears it. Expected starts of "Tree-sitter CST" stand for the generic text.
TEST(SyntaxErrorHint, RulesApplyInOrderLineByLine) {
  const std::vector<HintCase> cases = {
      {"show line anywhere", "module m\nstrategy S\n    do\n        show \"hi\"\n",
       "`show` is a block"},
      {"show at text start", "show hello", "`show` is a block"},
      {"show after unicode blanks", "module m\n\u3000\u00a0show \"x\"\n", "`show` is a block"},
      {"show without quote is no hint", "module m\nx\n    show x\n", "Tree-sitter CST"},
      {"ask line", "module m\n  ask \"name?\"\n", "`ask` is a block"},
      {"ask at text start", "\n\task it", "`ask` is a block"},
      {"show wins over ask", "ask \"a\"\nshow \"b\"\n", "`show` is a block"},
      {"uses list", "module m\nagent A\n    uses Search, Fetch\n", "`uses` takes one"},
      {"earlier line wins across rules 3.1 and 3.3",
       "skill S\n    callable_by agent P\n    uses A,B\n", "`callable_by` declares"},
      {"callable_by in skill", "module m\nskill S\n    callable_by agent Planner\n",
       "`callable_by` declares"},
      {"callable_by in agent", "module m\nagent S\n    callable_by agent Planner\n",
       "Tree-sitter CST"},
      {"uses in function", "function F\n    uses Search\n", "`function` is pure"},
      {"uses in skill", "skill F\n    uses Search\n", "Tree-sitter CST"},
      {"on failure in strategy", "strategy S\n    on failure business\n", "`on failure` belongs"},
      {"comment and blank keep word", "strategy S\n# note\n\n    on failure business\n",
       "`on failure` belongs"},
      {"top-level line resets word", "strategy S\nmodule m\n    on failure business\n",
       "Tree-sitter CST"},
      {"empty text", "", "Tree-sitter CST"},
  };
  for (const auto& c : cases) {
    // Each case runs twice, and the CR LF copy must give the very same hint, so line splitting
    // treats "\r\n" like "\n".
    EXPECT_TRUE(syntax_error_hint(c.source).starts_with(c.expected_start)) << c.name;
    EXPECT_EQ(syntax_error_hint(crlf(c.source)), syntax_error_hint(c.source))
        << c.name << " (CR LF)";
  }
  // A source that matches no rule yields kGenericSyntaxHint exactly, not just a text with the same
  // start.
  EXPECT_EQ(syntax_error_hint("x"), kGenericSyntaxHint);
}

TEST(ParseSource, StrayCharacterGivesOneErrorDiagnostic) {
  const std::string source =
      "module m\ndefine X as Int = 1 !\nfunction F\n    do\n        give 1\n";
  // The '!' ends the define line. The whole file then fails with one SyntaxError and no module,
  // although the function after it is valid.
  ParseOutcome outcome = parse(source);
  ASSERT_EQ(outcome.diagnostics.size(), 1u) << describe(outcome);
  EXPECT_FALSE(outcome.module);
  const ParseDiagnostic& d = outcome.diagnostics[0];
  EXPECT_EQ(d.kind, ParseDiagnosticKind::SyntaxError);
  EXPECT_EQ(d.message, std::string(kGenericPrefix) +
                           "ERROR`; source must parse without ERROR or MISSING nodes");
  ASSERT_TRUE(d.source_ref);
  EXPECT_EQ(d.source_ref->source_id, "mem.kv");
  // start_line 1 is the define line, since lines count from zero; the two byte checks require the
  // span to contain the '!'.
  EXPECT_EQ(d.source_ref->start_line, 1u);
  EXPECT_LE(d.source_ref->start_byte, source.find('!'));
  EXPECT_GT(d.source_ref->end_byte, source.find('!'));
}

// callable_by inside a skill matches a hint rule, so the message is the hint, then the recovery
// node's type in backticks, then a closing period.
TEST(ParseSource, HintedMessageNamesTheRecoveryNode) {
  ParseOutcome outcome =
      parse("module m\nskill S\n    callable_by agent Planner\n    do\n        stop\n");
  ASSERT_EQ(outcome.diagnostics.size(), 1u) << describe(outcome);
  const std::string& message = outcome.diagnostics[0].message;
  EXPECT_TRUE(message.starts_with(
      "`callable_by` declares agent invocation authority and belongs to an `agent`, "
      "not a `skill`. Tree-sitter recovery node: `"))
      << message;
  EXPECT_TRUE(message.ends_with("`.")) << message;
}

TEST(ParseSource, MissingNodeIsReportedAsMissing) {
  // The unclosed parenthesis makes the parser insert a MISSING token, which takes no bytes, so the
  // reported span is empty: start_byte equals end_byte.
  ParseOutcome outcome = parse("module m\ndefine X as Int = (1\n");
  ASSERT_EQ(outcome.diagnostics.size(), 1u) << describe(outcome);
  EXPECT_EQ(
      outcome.diagnostics[0].message,
      std::string(kGenericPrefix) + "MISSING`; source must parse without ERROR or MISSING nodes");
  ASSERT_TRUE(outcome.diagnostics[0].source_ref);
  EXPECT_EQ(outcome.diagnostics[0].source_ref->start_byte,
            outcome.diagnostics[0].source_ref->end_byte);
}

TEST(ParseSource, ManyErrorsStillGiveOneDiagnostic) {
  // Four broken lines still give a single diagnostic, because only the first recovery node found
  // is reported.
  ParseOutcome outcome = parse("module m\n!!\ndefine ? as\n%%%\ntype\n");
  EXPECT_EQ(outcome.diagnostics.size(), 1u) << describe(outcome);
  EXPECT_FALSE(outcome.module);
}

TEST(ParseSource, HiddenRecoveryNodeGivesTheBareHintAtTheRoot) {
  // Recovery here leaves only a hidden missing token, which the search does not visit.
  ParseOutcome outcome = parse("module m\ntype P\n    a is Int\n     \x03x\n");
  // findings reduces the outcome to kind and message pairs. Here the message is the bare generic
  // hint with no node name, and the ref starts at byte 0, where the root begins.
  ASSERT_EQ(
      findings(outcome),
      (std::vector<Finding>{{ParseDiagnosticKind::SyntaxError, std::string(kGenericSyntaxHint)}}))
      << describe(outcome);
  EXPECT_EQ(outcome.diagnostics[0].source_ref->start_byte, 0u);
  EXPECT_FALSE(outcome.module);
}

TEST(ParseSource, MissingTreeResult) {
  // missing_cst_result builds the outcome for a parse that yields no tree: one SyntaxError naming
  // the source id, with no source_ref to point at.
  ParseOutcome outcome = missing_cst_result("a/b.kv");
  ASSERT_EQ(outcome.diagnostics.size(), 1u);
  EXPECT_EQ(outcome.diagnostics[0].message, "parser did not produce a CST for source `a/b.kv`");
  EXPECT_EQ(outcome.diagnostics[0].kind, ParseDiagnosticKind::SyntaxError);
  EXPECT_FALSE(outcome.diagnostics[0].source_ref);
  EXPECT_FALSE(outcome.module);
}

TEST(ParseSource, AcceptedSourceCarriesModuleAndSourceIds) {
  // The split string literals join into a four-space "    gives Int" line.
  const std::string source =
      "module billing.core\nimport tool Fetch from billing.net\nfunction F\n    takes a as Int\n   "
      " gives Int\n"
      "    do\n        give a\n";
  ParseOutcome outcome = parse_source("/src/billing.kv", source);
  ASSERT_TRUE(outcome.diagnostics.empty()) << describe(outcome);
  ASSERT_TRUE(outcome.module);
  EXPECT_EQ(outcome.module->name, "billing.core");
  EXPECT_EQ(outcome.module->source_id.id(), "/src/billing.kv");
  // The module's ref covers only "module billing.core": 6 + 1 + 12 = 19 bytes, starting at byte 0.
  EXPECT_EQ(outcome.module->source_ref.start_byte, 0u);
  EXPECT_EQ(outcome.module->source_ref.end_byte, 19u);
  ASSERT_EQ(outcome.module->imports.size(), 1u);
  EXPECT_EQ(place(*outcome.module, outcome.module->imports[0].source_ref).start_line, 1u);
  // A declaration's ref is resolved with the module's source_id, so it carries the path that was
  // passed to parse_source.
  EXPECT_EQ(
      to_source_ref(outcome.module->declarations.at(0).source_ref(), outcome.module->source_id)
          .source_id,
      "/src/billing.kv");
}

// The CR LF copy must also build a module with as many declarations as the LF copy, so carriage
// returns neither split nor break lines.
TEST(ParseSource, CrLfSourceConvertsLikeLf) {
  const std::string source = "module m\nfunction F\n    do\n        give 1\n";
  ParseOutcome lf = parse(source);
  ParseOutcome cr = parse(crlf(source));
  ASSERT_TRUE(lf.module) << describe(lf);
  ASSERT_TRUE(cr.module) << describe(cr);
  EXPECT_EQ(cr.module->declarations.size(), lf.module->declarations.size());
}

// 200000 nested parentheses around 1 must hit the nesting cap as one UnsupportedSyntax finding
// rather than overflow the stack. describe is cut to 500 characters to keep a failure readable.
TEST(ParseSource, DeepNestingIsCappedWithoutCrash) {
  constexpr std::size_t depth = 200000;
  std::string source = "module m\ndefine X as Int = ";
  source.append(depth, '(');
  source += '1';
  source.append(depth, ')');
  source += '\n';
  ParseOutcome outcome = parse(source);
  EXPECT_FALSE(outcome.module);
  ASSERT_EQ(outcome.diagnostics.size(), 1u) << describe(outcome).substr(0, 500);
  EXPECT_EQ(outcome.diagnostics[0].kind, ParseDiagnosticKind::UnsupportedSyntax);
}

// 100000 prefix not operators nest unary expressions in the same way and are capped the same way.
TEST(ParseSource, DeepNotChainIsCappedWithoutCrash) {
  std::string source = "module m\ndefine X as Bool = ";
  for (int i = 0; i < 100000; ++i) source += "not ";
  source += "x\n";
  ParseOutcome outcome = parse(source);
  EXPECT_FALSE(outcome.module);
  ASSERT_EQ(outcome.diagnostics.size(), 1u) << describe(outcome).substr(0, 500);
  EXPECT_EQ(outcome.diagnostics[0].kind, ParseDiagnosticKind::UnsupportedSyntax);
}

}  // namespace
}  // namespace kavor::syntax::testing

namespace kavor::syntax::testing {
namespace {

// Recursive statement of the search order: visible children first, left to right, then the node.
std::optional<TSNode> reference_recovery_node(TSNode node) {
  // Depth-first post-order: each child subtree is searched left to right before the node itself,
  // so an ERROR that contains a MISSING node yields the MISSING one.
  for (std::uint32_t i = 0; i < ts_node_child_count(node); ++i) {
    if (auto found = reference_recovery_node(ts_node_child(node, i))) return found;
  }
  if (ts_node_is_error(node) || ts_node_is_missing(node)) return node;
  return std::nullopt;
}

// find_recovery_node must return the same node as the recursive reference for each source. That
// includes the last source, which has no error, so both return nothing.
TEST(FindRecoveryNode, ChildrenBeforeParentLeftBeforeRight) {
  const std::vector<std::string> sources = {
      "module \nstrategy S\n    d\x99 \n",  // an ERROR whose first recovery node is a MISSING one
      "module m\ndefine X as Int = (1\n",
      "module m\n!!\ndefine ? as\n%%%\ntype\n",
      "function F\n    do\n        give f\"{x\"\n        bind y as Int = [1,\n",
      "module m\ntype P\n    a is Int\n     \x03x\n",
      "module m\n",
  };
  TSParser* parser = ts_parser_new();
  ASSERT_TRUE(ts_parser_set_language(parser, tree_sitter_kavor()));
  // One parser serves every source. Each tree is deleted before the next parse, and the parser is
  // deleted after the loop.
  for (const std::string& source : sources) {
    TSTree* tree = ts_parser_parse_string(parser, nullptr, source.data(),
                                          static_cast<std::uint32_t>(source.size()));
    const TSNode root = ts_tree_root_node(tree);
    const std::optional<TSNode> expected = reference_recovery_node(root);
    const std::optional<TSNode> found = find_recovery_node(root);
    ASSERT_EQ(found.has_value(), expected.has_value()) << source;
    if (found) {
      EXPECT_TRUE(ts_node_eq(*found, *expected)) << source;
    }
    ts_tree_delete(tree);
  }
  ts_parser_delete(parser);

  // The first source's earliest recovery node is a MISSING node inside an ERROR, so the diagnostic
  // must name MISSING.
  ParseOutcome outcome = parse(sources[0]);
  ASSERT_EQ(outcome.diagnostics.size(), 1u);
  EXPECT_NE(outcome.diagnostics[0].message.find("`MISSING`"), std::string::npos)
      << outcome.diagnostics[0].message;
}

}  // namespace
}  // namespace kavor::syntax::testing
