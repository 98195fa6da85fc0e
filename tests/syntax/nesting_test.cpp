// Nesting caps of expressions and statements, and destroying very deep trees without recursion.

#include <gtest/gtest.h>

#include <string>

#include "syntax_fixture.hpp"

namespace kavor::syntax {
namespace {

using Expr = ExpressionAst;

std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

std::string parens(std::size_t depth) {
  return repeat("(", depth) + "x" + repeat(")", depth);
}

const std::string kCapMessage =
    "expression nesting exceeds the limit of 1000 levels; split it into smaller expressions";

void expect_one_cap_finding(const testing::ParsedSource& source, std::uint64_t start_byte) {
  ASSERT_EQ(source.diagnostics().size(), 1u);
  const auto& d = source.diagnostics()[0];
  EXPECT_EQ(d.kind, ParseDiagnosticKind::UnsupportedSyntax);
  EXPECT_EQ(d.message, kCapMessage);
  ASSERT_TRUE(d.source_ref.has_value());
  EXPECT_EQ(d.source_ref->start_byte, start_byte);
}

TEST(ExpressionNesting, DeepParenthesesGiveOneFindingAtTheFirstLevelPastTheCap) {
  auto source = testing::expression_source(parens(200000));
  ASSERT_FALSE(source->has_error());
  EXPECT_FALSE(testing::convert_value(*source).has_value());
  // Levels 1..1000 are the first thousand parentheses; level 1001 starts after them.
  expect_one_cap_finding(*source, testing::kExpressionStart + 1000);
  EXPECT_EQ(source->context().expression_depth, 0u);
}

TEST(ExpressionNesting, DeepNotChainGivesOneFinding) {
  auto source = testing::expression_source(repeat("not ", 200000) + "x");
  ASSERT_FALSE(source->has_error());
  EXPECT_FALSE(testing::convert_value(*source).has_value());
  expect_one_cap_finding(*source, testing::kExpressionStart + 4 * 1000);
}

TEST(ExpressionNesting, LongOperatorChainGivesOneFinding) {
  auto source = testing::expression_source("a" + repeat(" + a", 5000));
  ASSERT_FALSE(source->has_error());
  EXPECT_FALSE(testing::convert_value(*source).has_value());
  ASSERT_EQ(source->diagnostics().size(), 1u);
  EXPECT_EQ(source->diagnostics()[0].message, kCapMessage);
}

TEST(ExpressionNesting, TheCapItselfIsAccepted) {
  // 999 parentheses put `x` at level 1000.
  auto accepted = testing::expression_source(parens(999));
  auto expr = testing::convert_value(*accepted);
  ASSERT_TRUE(expr.has_value());
  EXPECT_TRUE(accepted->diagnostics().empty());
  std::size_t depth = 1;
  for (const Expr* e = &*expr; e->is<Expr::Parenthesized>();
       e = e->as<Expr::Parenthesized>()->value.get())
    ++depth;
  EXPECT_EQ(depth, 1000u);

  auto rejected = testing::expression_source(parens(1000));
  EXPECT_FALSE(testing::convert_value(*rejected).has_value());
  expect_one_cap_finding(*rejected, testing::kExpressionStart + 1000);
}

TEST(ExpressionNesting, WidestFramesAtTheCapStillConvert) {
  // Nested records and nested f-strings take the largest frames per level.
  std::string records;
  for (int i = 0; i < 999; ++i) records += "record R { a as ";
  records += "1";
  for (int i = 0; i < 999; ++i) records += " }";
  auto record_source = testing::expression_source(records);
  ASSERT_FALSE(record_source->has_error());
  EXPECT_TRUE(testing::convert_value(*record_source).has_value());
  EXPECT_TRUE(record_source->diagnostics().empty());

  // Each nested f-string is one level: 999 of them put `a` at level 1000.
  std::string strings;
  for (int i = 0; i < 999; ++i) strings += "f\"{";
  strings += "a";
  for (int i = 0; i < 999; ++i) strings += "}\"";
  auto string_source = testing::expression_source(strings);
  ASSERT_FALSE(string_source->has_error());
  EXPECT_TRUE(testing::convert_value(*string_source).has_value());
  EXPECT_TRUE(string_source->diagnostics().empty());
}

TEST(ExpressionNesting, InterpolatedStringPartsAreSiblings) {
  // Ten thousand parts make a chain of ten thousand links, all of them one level below the
  // f-string; the deep part at the end is as deep as it would be alone.
  const std::size_t parts = 10000;
  auto flat =
      testing::expression_source("f\"" + repeat("{a} and ", parts - 1) + "{" + parens(998) + "}\"");
  ASSERT_FALSE(flat->has_error());
  auto chain = testing::convert_value(*flat);
  ASSERT_TRUE(chain.has_value());
  EXPECT_TRUE(flat->diagnostics().empty());
  std::size_t links = 0;
  const Expr* e = &*chain;
  for (; e->is<Expr::Binary>(); e = e->as<Expr::Binary>()->left.get()) {
    EXPECT_EQ(e->as<Expr::Binary>()->op, BinaryOperator::text_concat);
    ++links;
  }
  EXPECT_EQ(links, 2 * parts - 1);  // every interpolation but the last is followed by a chunk
  ASSERT_TRUE(e->is<Expr::Text>());
  EXPECT_EQ(e->as<Expr::Text>()->value, "");

  // The f-string is level 1 and its value level 2: `x` inside 998 parentheses is at level
  // 1000, inside 999 at level 1001, reported at `x` (after `f"{` and the parentheses).
  auto deepest = testing::expression_source("f\"{" + parens(998) + "}\"");
  EXPECT_TRUE(testing::convert_value(*deepest).has_value());
  EXPECT_TRUE(deepest->diagnostics().empty());
  auto too_deep = testing::expression_source("f\"{a}{" + parens(999) + "}\"");
  EXPECT_FALSE(testing::convert_value(*too_deep).has_value());
  expect_one_cap_finding(*too_deep, testing::kExpressionStart + 6 + 999);
  EXPECT_EQ(too_deep->context().expression_depth, 0u);
}

TEST(ExpressionNesting, DeepListsAndStatementsAreCappedToo) {
  auto lists = testing::expression_source(repeat("[", 3000) + repeat("]", 3000));
  ASSERT_FALSE(lists->has_error());
  EXPECT_FALSE(testing::convert_value(*lists).has_value());
  expect_one_cap_finding(*lists, testing::kExpressionStart + 1000);

  auto body = testing::body_source({"give " + parens(200000), "give 1"});
  ASSERT_FALSE(body->has_error());
  auto statements = testing::convert_body(*body);
  ASSERT_EQ(statements.size(), 2u);
  EXPECT_EQ(body->diagnostics().size(), 1u);
}

TEST(ExpressionTree, DestroyingAVeryDeepTreeDoesNotRecurse) {
  SourceSpan ref{0, 1};
  Expr expr(Expr::Int{TextView::kept("1")}, ref);
  for (int i = 0; i < 200000; ++i) {
    switch (i % 4) {
      case 0:
        expr = Expr(Expr::Parenthesized{ExpressionBox(std::move(expr))}, ref);
        break;
      case 1:
        expr = Expr(Expr::Binary{BinaryOperator::add, ExpressionBox(std::move(expr)),
                                 ExpressionBox(Expr(Expr::Int{TextView::kept("2")}, ref))},
                    ref);
        break;
      case 2: {
        Expr::List list;
        list.elements.push_back(std::move(expr));
        expr = Expr(std::move(list), ref);
        break;
      }
      default: {
        Expr::Record record;
        record.type = TextView::kept("R");
        record.fields.push_back(NamedValueAst{TextView::kept("f"), std::move(expr), ref});
        expr = Expr(std::move(record), ref);
        break;
      }
    }
  }
  EXPECT_TRUE(expr.is<Expr::Record>());
  // Leaving the scope destroys 200,000 levels; a recursive destructor would overflow the stack.
}

}  // namespace
}  // namespace kavor::syntax

namespace kavor::syntax {
namespace {

std::unique_ptr<testing::ParsedSource> else_if_chain(std::size_t links) {
  std::vector<std::string> lines = {"if a", "    stop"};
  for (std::size_t i = 0; i < links; ++i) {
    lines.push_back("else if a");
    lines.push_back("    stop");
  }
  return testing::body_source(lines);
}

TEST(StatementNesting, ElseIfChainsAreCapped) {
  // The first `if` is level 1 and link k of the chain level 1 + k; the `stop`
  // in the block of link 998 is at level 1000.
  auto accepted = else_if_chain(998);
  ASSERT_FALSE(accepted->has_error());
  auto statements = testing::convert_body(*accepted);
  EXPECT_EQ(statements.size(), 1u);
  EXPECT_TRUE(accepted->diagnostics().empty());

  auto rejected = else_if_chain(30000);
  ASSERT_FALSE(rejected->has_error());
  EXPECT_TRUE(testing::convert_body(*rejected).empty());
  // The `stop` of link 999 is the first statement past the cap; the `if` of link
  // 1000 passes it too but is not reported again, and nothing deeper is looked at.
  ASSERT_EQ(rejected->diagnostics().size(), 1u);
  const auto& d = rejected->diagnostics()[0];
  EXPECT_EQ(d.kind, ParseDiagnosticKind::UnsupportedSyntax);
  EXPECT_EQ(d.message,
            "statement nesting exceeds the limit of 1000 levels; split it into smaller blocks or "
            "a match");
  EXPECT_EQ(d.source_ref->start_line, 4u + 2u * 999u);
  EXPECT_EQ(d.source_ref->start_column, 12u);
}

TEST(StatementNesting, ExpressionsAtTheCapInsideStatementsAtTheCap) {
  // The deepest accepted statement holding the deepest accepted expression.
  std::vector<std::string> lines = {"if a", "    stop"};
  for (int i = 0; i < 997; ++i) {
    lines.push_back("else if a");
    lines.push_back("    stop");
  }
  lines.push_back("else if " + std::string(999, '(') + "a" + std::string(999, ')'));
  lines.push_back("    stop");
  auto source = testing::body_source(lines);
  ASSERT_FALSE(source->has_error());
  EXPECT_EQ(testing::convert_body(*source).size(), 1u);
  EXPECT_TRUE(source->diagnostics().empty());
}

}  // namespace
}  // namespace kavor::syntax
