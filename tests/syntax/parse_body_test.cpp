// parse_source on bodies: deep nesting rejected, statements kept, a finding leaves no module.

#include <gtest/gtest.h>

#include <string>

#include "syntax/parse.hpp"

namespace kavor::syntax {
namespace {

// Builds count copies of piece in one string, reserving the final size first so that 200000
// appends never regrow it; repeat("(", 3) gives "(((".
std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// 200000 open parentheses against a stated limit of 1000 levels: the parse must stop with a single
// UnsupportedSyntax finding carrying the exact limit message, not one finding per level, and must
// build no module.
TEST(ParseSourceBody, DeepParenthesesAreRejectedWithOneFinding) {
  const std::string source = "module m\nfunction F\n    do\n        give " + repeat("(", 200000) +
                             "x" + repeat(")", 200000) + "\n";
  const ParseOutcome outcome = parse_source("/src/deep.kv", source);
  EXPECT_FALSE(outcome.module.has_value());
  ASSERT_EQ(outcome.diagnostics.size(), 1u);
  EXPECT_EQ(outcome.diagnostics[0].kind, ParseDiagnosticKind::UnsupportedSyntax);
  EXPECT_EQ(
      outcome.diagnostics[0].message,
      "expression nesting exceeds the limit of 1000 levels; split it into smaller expressions");
}

// The bind, the Notify call with its indented with and into clauses, and the give make three
// statements; the clause lines belong to the call and add no statements of their own.
TEST(ParseSourceBody, BodyStatementsReachTheModule) {
  const std::string source =
      "module m\n"
      "function F\n"
      "    do\n"
      "        bind greeting as Text = f\"Hello {name}!\"\n"
      "        Notify\n"
      "            with text as greeting\n"
      "            into sent\n"
      "        give sent\n";
  const ParseOutcome outcome = parse_source("/src/f.kv", source);
  // The streamed message reads diagnostics[0] only when the assertion fails, that is, only when
  // the list is not empty.
  ASSERT_TRUE(outcome.diagnostics.empty()) << outcome.diagnostics[0].message;
  ASSERT_TRUE(outcome.module.has_value());
  ASSERT_EQ(outcome.module->declarations.size(), 1u);
  const auto* function = outcome.module->declarations[0].as<DeclarationAst::Function>();
  ASSERT_NE(function, nullptr);
  ASSERT_TRUE(function->decl.do_block.has_value());
  const auto& statements = function->decl.do_block->statements;
  ASSERT_EQ(statements.size(), 3u);
  EXPECT_TRUE(statements[0].is<StatementAst::Bind>());
  EXPECT_TRUE(statements[1].is<StatementAst::Call>());
  EXPECT_TRUE(statements[2].is<StatementAst::Give>());
  EXPECT_EQ(outcome.module->source_id.id(), "/src/f.kv");
  // Notify is on the fifth text line, yet start_line is 4: once the compact ref is placed with the
  // module's source id, lines count from zero.
  EXPECT_EQ(to_source_ref(statements[1].source_ref, outcome.module->source_id).start_line, 4u);
}

// Two into clauses on one call are a body finding, and that finding alone is enough for
// parse_source to return no module, although the declaration is otherwise complete.
TEST(ParseSourceBody, AnyBodyFindingLeavesNoModule) {
  const std::string source =
      "module m\n"
      "function F\n"
      "    do\n"
      "        Fetch\n"
      "            into a\n"
      "            into b\n";
  const ParseOutcome outcome = parse_source("/src/f.kv", source);
  EXPECT_FALSE(outcome.module.has_value());
  ASSERT_EQ(outcome.diagnostics.size(), 1u);
  EXPECT_EQ(outcome.diagnostics[0].kind, ParseDiagnosticKind::DuplicateIntoBinding);
}

}  // namespace
}  // namespace kavor::syntax

namespace kavor::syntax {
namespace {

// 50000 else-if branches nest each If inside the previous else body, so the chain is capped like
// deep nesting and reported once as UnsupportedSyntax.
TEST(ParseSourceBody, LongElseIfChainIsRejectedAtTheCap) {
  std::string source = "module m\nfunction F\n    do\n        if a\n            stop\n";
  for (int i = 0; i < 50000; ++i) source += "        else if a\n            stop\n";
  const ParseOutcome outcome = parse_source("/src/chain.kv", source);
  EXPECT_FALSE(outcome.module.has_value());
  ASSERT_EQ(outcome.diagnostics.size(), 1u);
  EXPECT_EQ(outcome.diagnostics[0].kind, ParseDiagnosticKind::UnsupportedSyntax);
}

}  // namespace
}  // namespace kavor::syntax
