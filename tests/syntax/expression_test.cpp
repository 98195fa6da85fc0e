// Converting expressions: shapes and precedence, source refs, f-strings, failures.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "syntax_fixture.hpp"

namespace kavor::syntax {
namespace {

using Expr = ExpressionAst;

// Compact rendering of an expression tree: operators by name, leaves by text.
std::string show(const Expr& e);

// Renders each named value as ",name=value". The leading comma lets the result follow a record's
// type or a copy's base directly, e.g. "record(Point,x=int:1)".
std::string show_fields(const std::vector<NamedValueAst>& fields) {
  std::string out;
  for (const auto& f : fields) out += "," + f.name + "=" + show(f.value);
  return out;
}

// Tests the alternatives one by one and returns at the first whose as<> is non-null. "?" marks an
// alternative with no case here, which would make a shape comparison fail visibly.
std::string show(const Expr& e) {
  if (auto* n = e.as<Expr::ListComprehension>()) {
    // The condition becomes a fourth argument only when present: "[ x for x in xs ]" renders as
    // "comp(x,x,xs)".
    return "comp(" + show(*n->element) + "," + n->item + "," + show(*n->collection) +
           (n->condition ? "," + show(**n->condition) : "") + ")";
  }
  if (auto* n = e.as<Expr::ListConcat>())
    return "concat(" + show(*n->left) + "," + show(*n->right) + ")";
  if (auto* n = e.as<Expr::TextJoin>())
    return "join(" + show(*n->values) + "," + show(*n->separator) + ")";
  if (auto* n = e.as<Expr::List>()) {
    std::string out = "list(";
    for (std::size_t i = 0; i < n->elements.size(); ++i)
      out += (i ? "," : "") + show(n->elements[i]);
    return out + ")";
  }
  if (auto* n = e.as<Expr::OptionalSome>()) return "some(" + show(*n->value) + ")";
  if (auto* n = e.as<Expr::OptionalNone>()) return "none(" + n->type.text + ")";
  if (auto* n = e.as<Expr::Record>()) return "record(" + n->type + show_fields(n->fields) + ")";
  if (auto* n = e.as<Expr::RecordCopy>())
    return "copy(" + show(*n->base) + show_fields(n->fields) + ")";
  if (auto* n = e.as<Expr::Symbol>()) return "sym:" + n->text;
  // Plain names such as `a` or `_x` print bare. Capitalised names such as `Color` arrive as Symbol
  // and get the "sym:" prefix, as the shape table shows.
  if (auto* n = e.as<Expr::Value>()) return n->text;
  if (auto* n = e.as<Expr::Text>()) return "\"" + n->value + "\"";
  if (auto* n = e.as<Expr::Int>()) return "int:" + n->text;
  if (auto* n = e.as<Expr::Float>()) return "float:" + n->text;
  if (auto* n = e.as<Expr::Boolean>()) return n->value ? "bool:true" : "bool:false";
  if (auto* n = e.as<Expr::TextConversion>()) return "text(" + show(*n->value) + ")";
  if (auto* n = e.as<Expr::DateConversion>()) return "date(" + show(*n->value) + ")";
  if (auto* n = e.as<Expr::FieldAccess>())
    return "field(" + show(*n->target) + "," + n->field.text + ")";
  if (auto* n = e.as<Expr::Not>()) return "not(" + show(*n->operand) + ")";
  if (auto* n = e.as<Expr::Binary>()) {
    std::string name;
    // The X-macro expands to one case per operator and uses the enumerator identifier as the name.
    // That is why shapes read "or_", "and_" or "text_concat" rather than the operator symbols.
    switch (n->op) {
#define KAVOR_X(id, text)  \
  case BinaryOperator::id: \
    name = #id;            \
    break;
      KAVOR_BINARY_OPERATORS(KAVOR_X)
#undef KAVOR_X
    }
    return name + "(" + show(*n->left) + "," + show(*n->right) + ")";
  }
  if (auto* n = e.as<Expr::Parenthesized>()) return "paren(" + show(*n->value) + ")";
  return "?";
}

struct ShapeCase {
  std::string source;
  std::string shape;
};

TEST(ConvertExpression, ShapesOfEveryVariantAndPrecedence) {
  // Precedence traced through the table: `*` binds tighter than `+`, and `and` tighter than `or`.
  // `-`, `//`, `%` and `/` associate to the left at one level. `not` binds tighter than `==`.
  // Parentheses survive as paren nodes. An f-string becomes a left-leaning text_concat chain
  // seeded with empty Text, one link per chunk or interpolation, and `{{` decodes to a literal
  // `{`.
  const std::vector<ShapeCase> cases = {
      {"1 + 2 * 3", "add(int:1,multiply(int:2,int:3))"},
      {"a or b and c", "or_(a,and_(b,c))"},
      {"a - b - c", "subtract(subtract(a,b),c)"},
      {"a ++ b", "text_concat(a,b)"},
      {"a // b", "integer_divide(a,b)"},
      {"a//b % c / d", "divide(modulo(integer_divide(a,b),c),d)"},
      {"a != b", "not_equal(a,b)"},
      {"a<=b", "less_than_or_equal(a,b)"},
      {"a >= b", "greater_than_or_equal(a,b)"},
      {"a < b", "less_than(a,b)"},
      {"a > b", "greater_than(a,b)"},
      {"a == b", "equal(a,b)"},
      {"not a == b", "equal(not(a),b)"},
      {"not  not x", "not(not(x))"},
      {"x.y.z", "field(field(x,y),z)"},
      {"(a)", "paren(a)"},
      {"((a))", "paren(paren(a))"},
      {"(a).b", "field(paren(a),b)"},
      {"(1 + 2) * 3", "multiply(paren(add(int:1,int:2)),int:3)"},
      {"true", "bool:true"},
      {"false", "bool:false"},
      {"7", "int:7"},
      {"2.50", "float:2.50"},
      {"Color", "sym:Color"},
      {"_x", "_x"},
      {"[]", "list()"},
      {"[ 1,2 ]", "list(int:1,int:2)"},
      {"[x * 2 for x in xs if x > 1]", "comp(multiply(x,int:2),x,xs,greater_than(x,int:1))"},
      {"[ x for x in xs ]", "comp(x,x,xs)"},
      {"concat(a, b)", "concat(a,b)"},
      {R"(join(xs, ", "))", R"(join(xs,", "))"},
      {"record Point {}", "record(Point)"},
      {"record Point { x as 1, y as 2 }", "record(Point,x=int:1,y=int:2)"},
      {"copy p { x as 1 }", "copy(p,x=int:1)"},
      {"text(1)", "text(int:1)"},
      {R"(date("2024-01-31"))", R"(date("2024-01-31"))"},
      {"some(x).value", "field(some(x),value)"},
      {"none(List of Text)", "none(List of Text)"},
      {R"("caf\u00e9")", "\"caf\xC3\xA9\""},
      {R"(f"")", R"("")"},
      {R"(f"Hello {name}!")", R"(text_concat(text_concat(text_concat("","Hello "),name),"!"))"},
      {R"(f"{{literal}} {x}")", R"(text_concat(text_concat("","{literal} "),x))"},
      {R"(f"a\n{f"{b}"}")", R"(text_concat(text_concat("","a)"
                            "\n"
                            R"("),text_concat("",b)))"},
  };
  // Each case needs a CST without syntax errors, a converted value and no diagnostics, so a row
  // can only describe well-formed input.
  for (const auto& c : cases) {
    auto source = testing::expression_source(c.source);
    ASSERT_FALSE(source->has_error()) << c.source;
    auto expr = testing::convert_value(*source);
    ASSERT_TRUE(expr.has_value()) << c.source;
    EXPECT_EQ(show(*expr), c.shape) << c.source;
    EXPECT_TRUE(source->diagnostics().empty()) << c.source;
  }
}

TEST(ConvertExpression, KeepsSourceRefsOfNodesAndFieldNames) {
  auto source = testing::expression_source("x.y.z");
  auto expr = testing::convert_value(*source);
  ASSERT_TRUE(expr.has_value());
  const auto start = testing::kExpressionStart;
  EXPECT_EQ(expr->source_ref.start_byte, start);
  EXPECT_EQ(expr->source_ref.end_byte, start + 5);
  EXPECT_EQ(place(*source, expr->source_ref).start_line, 1u);
  EXPECT_EQ(place(*source, expr->source_ref).start_column, 18u);
  const auto* outer = expr->as<Expr::FieldAccess>();
  ASSERT_NE(outer, nullptr);
  EXPECT_EQ(outer->field.source_ref.start_byte, start + 4);
  EXPECT_EQ(outer->field.source_ref.end_byte, start + 5);
  const auto* inner = outer->target->as<Expr::FieldAccess>();
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->field.text, "y");
  EXPECT_EQ(inner->field.source_ref.start_byte, start + 2);
  EXPECT_EQ(outer->target->source_ref.end_byte, start + 3);
}

TEST(ConvertExpression, InterpolatedStringChainCarriesEachPartsSourceRef) {
  // f"Hello {name}!" : chunk [2,8), interpolation [8,14), chunk [14,15) relative to the start.
  auto source = testing::expression_source(R"(f"Hello {name}!")");
  auto expr = testing::convert_value(*source);
  ASSERT_TRUE(expr.has_value());
  const auto s = testing::kExpressionStart;

  // Each link takes the source ref of the part it appends, not of the whole string. The seed empty
  // Text is the exception: it spans the full 16-byte literal.
  const auto* last = expr->as<Expr::Binary>();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->op, BinaryOperator::text_concat);
  EXPECT_EQ(expr->source_ref.start_byte, s + 14);
  EXPECT_EQ(expr->source_ref.end_byte, s + 15);
  EXPECT_EQ(last->right->source_ref.start_byte, s + 14);
  EXPECT_EQ(last->right->as<Expr::Text>()->value, "!");

  const auto* middle = last->left->as<Expr::Binary>();
  ASSERT_NE(middle, nullptr);
  EXPECT_EQ(last->left->source_ref.start_byte, s + 8);
  EXPECT_EQ(last->left->source_ref.end_byte, s + 14);
  EXPECT_EQ(middle->right->as<Expr::Value>()->text, "name");
  EXPECT_EQ(middle->right->source_ref.start_byte, s + 9);

  const auto* first = middle->left->as<Expr::Binary>();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(middle->left->source_ref.start_byte, s + 2);
  EXPECT_EQ(middle->left->source_ref.end_byte, s + 8);
  EXPECT_EQ(first->right->as<Expr::Text>()->value, "Hello ");

  const auto* empty = first->left->as<Expr::Text>();
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->value, "");
  EXPECT_EQ(first->left->source_ref.start_byte, s);
  EXPECT_EQ(first->left->source_ref.end_byte, s + 16);
}

// f"" converts to plain Text with no concat links, and its ref covers all three bytes.
TEST(ConvertExpression, EmptyInterpolatedStringIsTheEmptyTextWithItsSourceRef) {
  auto source = testing::expression_source(R"(f"")");
  auto expr = testing::convert_value(*source);
  ASSERT_TRUE(expr.has_value());
  ASSERT_NE(expr->as<Expr::Text>(), nullptr);
  EXPECT_EQ(expr->source_ref.start_byte, testing::kExpressionStart);
  EXPECT_EQ(expr->source_ref.end_byte, testing::kExpressionStart + 3);
}

TEST(ConvertExpression, BadEscapeInInterpolatedTextFailsTheWholeString) {
  // Although `x` converts, the whole f-string yields nothing. The ref starts at +8, the first byte
  // of the chunk " bad \q" after `}`. Its message is shorter than the plain Text one.
  auto source = testing::expression_source(R"(f"ok {x} bad \q")");
  ASSERT_FALSE(source->has_error());
  EXPECT_FALSE(testing::convert_value(*source).has_value());
  ASSERT_EQ(source->diagnostics().size(), 1u);
  const auto& d = source->diagnostics()[0];
  EXPECT_EQ(d.kind, ParseDiagnosticKind::InvalidTextEscape);
  EXPECT_EQ(d.message,
            "interpolated Text requires valid JSON escapes and no raw control characters");
  EXPECT_EQ(d.source_ref->start_byte, testing::kExpressionStart + 8);
}

struct FailureCase {
  std::string source;
  std::string shape;  // empty: the expression gives nothing
  std::vector<std::string> messages;
};

// Lists, binaries, `not`, field access, comprehensions and record copies stop at their first
// failure, so later bad parts are never reported. Record expressions instead drop each failing
// field, report it, and keep the rest: two bad fields give two messages and an empty "record(P)".
TEST(ConvertExpression, FailuresPropagateExceptInsideRecordExpressions) {
  const std::string text_message =
      "Text requires valid JSON escapes and no raw control characters; use \\n for a newline and "
      "\\\\ for a "
      "literal backslash";
  const std::vector<FailureCase> cases = {
      // the third element is not converted after the second failed
      {R"([1, "\q", "\z"])", "", {text_message}},
      // a failed record field is left out, the others stay
      {R"(record P { a as 1, b as "\q", c as 3 })", "record(P,a=int:1,c=int:3)", {text_message}},
      {R"(record P { a as "\q", b as "\z" })", "record(P)", {text_message, text_message}},
      // a record copy fails at its first failed field
      {R"(copy p { a as 1, b as "\q", c as "\z" })", "", {text_message}},
      // the right operand is not converted after the left failed
      {R"("\q" ++ "\z")", "", {text_message}},
      {R"(not "\q")", "", {text_message}},
      {R"(some("\q").x)", "", {text_message}},
      {R"([x for x in "\q" if "\z"])", "", {text_message}},
  };
  for (const auto& c : cases) {
    auto source = testing::expression_source(c.source);
    ASSERT_FALSE(source->has_error()) << c.source;
    auto expr = testing::convert_value(*source);
    if (c.shape.empty()) {
      EXPECT_FALSE(expr.has_value()) << c.source;
    } else {
      ASSERT_TRUE(expr.has_value()) << c.source;
      EXPECT_EQ(show(*expr), c.shape) << c.source;
    }
    // The message lists are compared in order and in full, so a second message proves that
    // conversion continued past the first failure.
    EXPECT_EQ(testing::messages(*source), c.messages) << c.source;
  }
}

// Calls the converters directly on CST nodes of the wrong kind. Each call records one
// UnsupportedSyntax diagnostic naming the node's type or its source text, while the valid additive
// operator converts to add and records nothing.
TEST(ConvertExpression, UnsupportedNodesAndOperators) {
  auto source = testing::expression_source("a + 1");
  ASSERT_FALSE(source->has_error());
  auto& context = source->context();

  auto type_ref = source->find("type_ref");
  ASSERT_TRUE(type_ref.has_value());
  EXPECT_FALSE(convert_expression(context, *type_ref).has_value());

  auto additive = source->find("additive_expression");
  ASSERT_TRUE(additive.has_value());
  // The 4 is the byte length of "left", as the tree-sitter field lookup requires. This yields the
  // identifier `a`.
  const std::optional<TSNode> value = ts_node_child_by_field_name(*additive, "left", 4);
  EXPECT_FALSE(convert_unary_operator(context, *value));
  EXPECT_FALSE(convert_binary_operator(context, *value).has_value());

  auto op = source->find("additive_operator");
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(convert_binary_operator(context, *op), BinaryOperator::add);

  EXPECT_EQ(testing::messages(*source),
            (std::vector<std::string>{"unsupported expression CST node `type_ref`",
                                      "unsupported unary operator `a`",
                                      "unsupported binary operator `a`"}));
  for (const auto& d : source->diagnostics())
    EXPECT_EQ(d.kind, ParseDiagnosticKind::UnsupportedSyntax);
}

TEST(BinaryOperatorTable, TextsRoundTripInOrder) {
  // The list must follow BinaryOperator's enumerator order, because index i is cast straight to
  // the enum, and each text must round-trip both ways.
  const std::vector<std::string> texts = {
      "+", "-", "*", "/", "//", "%", "++", "==", "!=", "<", ">", "<=", ">=", "and", "or"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto op = static_cast<BinaryOperator>(i);
    EXPECT_EQ(binary_operator_text(op), texts[i]);
    EXPECT_EQ(binary_operator_from_text(texts[i]), op);
  }
  // The lookup matches exactly: surrounding spaces fail, and `not`, which is unary, is not a
  // binary operator.
  EXPECT_FALSE(binary_operator_from_text(" + ").has_value());
  EXPECT_FALSE(binary_operator_from_text("not").has_value());
}

}  // namespace
}  // namespace kavor::syntax
