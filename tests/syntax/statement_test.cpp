// Converting statements: every kind with its fields, clause loops, parallel bounds, findings.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "syntax_fixture.hpp"

namespace kavor::syntax {
namespace {

using Stmt = StatementAst;
using Expr = ExpressionAst;
using testing::body_source;
using testing::convert_body;
using testing::messages;

// Collects the kinds of a source's diagnostics in report order, so a test can compare the whole
// sequence at once.
std::vector<ParseDiagnosticKind> kinds(const testing::ParsedSource& source) {
  std::vector<ParseDiagnosticKind> out;
  for (const auto& d : source.diagnostics()) out.push_back(d.kind);
  return out;
}

// Each listed statement kind appears once, with its clauses as indented lines beneath it. The
// clause lines fold into their statements, so 26 lines give 11 statements.
TEST(ConvertStatement, EveryStatementKindWithItsFields) {
  auto source = body_source({
      "bind total as List of Int = [1, 2]",
      "Notify",
      "Fetch",
      "    with id as 7",
      "    into invoice",
      "human.review",
      "    with context as invoice",
      "    into decision",
      "    on expired",
      "        stop",
      "ask",
      "    with prompt as \"Name?\"",
      "    into answer",
      "show",
      "    with message as \"hi\"",
      "for item in items",
      "    give item",
      "while x < 3",
      "    stop",
      "match color",
      "    case Color.red",
      "        give 1",
      "    case Color.blue",
      "        give 2",
      "give",
      "stop",
  });
  // has_error checks the tree for recovery nodes before conversion, so any failure below comes
  // from conversion rather than from the grammar.
  ASSERT_FALSE(source->has_error()) << source->text();
  auto statements = convert_body(*source);
  EXPECT_TRUE(source->diagnostics().empty()) << messages(*source).front();
  ASSERT_EQ(statements.size(), 11u);

  const auto* bind = statements[0].as<Stmt::Bind>();
  ASSERT_NE(bind, nullptr);
  EXPECT_EQ(bind->name, "total");
  EXPECT_EQ(bind->type.text, "List of Int");
  EXPECT_NE(bind->value.as<Expr::List>(), nullptr);
  EXPECT_EQ(place(*source, statements[0].source_ref).start_line, 3u);
  EXPECT_EQ(place(*source, statements[0].source_ref).start_column, 8u);

  const auto* notify = statements[1].as<Stmt::Call>();
  ASSERT_NE(notify, nullptr);
  EXPECT_EQ(notify->target, "Notify");
  EXPECT_TRUE(notify->arguments.empty());
  EXPECT_FALSE(notify->into.has_value());

  const auto* fetch = statements[2].as<Stmt::Call>();
  ASSERT_NE(fetch, nullptr);
  ASSERT_EQ(fetch->arguments.size(), 1u);
  EXPECT_EQ(fetch->arguments[0].name, "id");
  EXPECT_EQ(place(*source, fetch->arguments[0].source_ref).start_line, 6u);
  EXPECT_EQ(place(*source, fetch->arguments[0].source_ref).start_column, 12u);
  ASSERT_TRUE(fetch->into.has_value());
  EXPECT_EQ(fetch->into->text, "invoice");
  // The binding's SourceRef is the whole clause.
  EXPECT_EQ(place(*source, fetch->into->source_ref).start_column, 12u);
  // "into invoice" is 12 characters long, so the binding's span runs from column 12 to column 24.
  EXPECT_EQ(place(*source, fetch->into->source_ref).end_column, 24u);

  const auto* review = statements[3].as<Stmt::HumanApproval>();
  ASSERT_NE(review, nullptr);
  EXPECT_EQ(review->target, "human.review");
  EXPECT_EQ(review->mode, HumanApprovalKind::Review);
  EXPECT_EQ(review->arguments.size(), 1u);
  EXPECT_EQ(review->into->text, "decision");
  ASSERT_TRUE(review->on_expired.has_value());
  ASSERT_EQ(review->on_expired->size(), 1u);
  // on expired holds the stop beneath it. on rejected was never written, so its optional stays
  // empty rather than holding an empty list.
  EXPECT_TRUE((*review->on_expired)[0].is<Stmt::Stop>());
  EXPECT_FALSE(review->on_rejected.has_value());

  const auto* ask = statements[4].as<Stmt::UserInteraction>();
  ASSERT_NE(ask, nullptr);
  EXPECT_EQ(ask->mode, UserInteractionKind::Ask);
  EXPECT_EQ(ask->into->text, "answer");
  const auto* show = statements[5].as<Stmt::UserInteraction>();
  ASSERT_NE(show, nullptr);
  // show with no into clause keeps its target text and leaves into empty.
  EXPECT_EQ(show->target, "show");
  EXPECT_EQ(show->mode, UserInteractionKind::Show);
  EXPECT_FALSE(show->into.has_value());

  const auto* loop = statements[6].as<Stmt::For>();
  ASSERT_NE(loop, nullptr);
  EXPECT_EQ(loop->item, "item");
  EXPECT_EQ(loop->collection.as<Expr::Value>()->text, "items");
  ASSERT_EQ(loop->body.size(), 1u);
  // The loop body is converted into statements of its own; here its one give names the loop item.
  EXPECT_EQ(loop->body[0].as<Stmt::Give>()->value->as<Expr::Value>()->text, "item");

  const auto* repeat = statements[7].as<Stmt::While>();
  ASSERT_NE(repeat, nullptr);
  EXPECT_EQ(repeat->condition.as<Expr::Binary>()->op, BinaryOperator::less_than);
  EXPECT_EQ(repeat->body.size(), 1u);

  const auto* match = statements[8].as<Stmt::Match>();
  ASSERT_NE(match, nullptr);
  EXPECT_EQ(match->value.as<Expr::Value>()->text, "color");
  ASSERT_EQ(match->cases.size(), 2u);
  EXPECT_EQ(match->cases[1].type, "Color");
  EXPECT_EQ(match->cases[1].variant, "blue");
  EXPECT_EQ(match->cases[1].body.size(), 1u);
  EXPECT_EQ(place(*source, match->cases[1].source_ref).start_line, 25u);

  const auto* give = statements[9].as<Stmt::Give>();
  ASSERT_NE(give, nullptr);
  // A bare give has no value, which is kept as an empty optional.
  EXPECT_FALSE(give->value.has_value());
  EXPECT_TRUE(statements[10].is<Stmt::Stop>());
}

// else if nests. The outer If's else body holds a single If built from the else-if line, and that
// If's own else body holds the two gives of the final else.
TEST(ConvertStatement, IfElseIfElseNestsAndPresentConditionKeepsItsBinding) {
  auto source = body_source({
      "if present x as y",
      "    give y",
      "else if z",
      "    stop",
      "else",
      "    give 1",
      "    give 2",
  });
  ASSERT_FALSE(source->has_error());
  auto statements = convert_body(*source);
  EXPECT_TRUE(source->diagnostics().empty());
  ASSERT_EQ(statements.size(), 1u);
  const auto* outer = statements[0].as<Stmt::If>();
  ASSERT_NE(outer, nullptr);
  EXPECT_EQ(outer->condition.as<Expr::Value>()->text, "x");
  ASSERT_TRUE(outer->binding.has_value());
  EXPECT_EQ(outer->binding->text, "y");
  // In "if present x as y", y is at index 16 of the line, so it spans column 8 + 16 = 24 to column
  // 25.
  EXPECT_EQ(place(*source, outer->binding->source_ref).start_column, 24u);
  EXPECT_EQ(place(*source, outer->binding->source_ref).end_column, 25u);
  ASSERT_EQ(outer->then_body.size(), 1u);
  ASSERT_EQ(outer->else_body.size(), 1u);

  const auto& nested_statement = outer->else_body[0];
  EXPECT_EQ(place(*source, nested_statement.source_ref).start_line, 5u);
  EXPECT_EQ(place(*source, nested_statement.source_ref).start_column, 13u);
  const auto* nested = nested_statement.as<Stmt::If>();
  ASSERT_NE(nested, nullptr);
  EXPECT_FALSE(nested->binding.has_value());
  EXPECT_EQ(nested->then_body.size(), 1u);
  EXPECT_EQ(nested->else_body.size(), 2u);
}

TEST(ConvertStatement, GiveWithFailedExpressionIsKeptWithoutValue) {
  // "\q" is not a valid escape. The first give is kept with no value and one InvalidTextEscape is
  // reported, while the second give converts normally.
  auto source = body_source({"give \"\\q\"", "give"});
  ASSERT_FALSE(source->has_error());
  auto statements = convert_body(*source);
  ASSERT_EQ(statements.size(), 2u);
  EXPECT_FALSE(statements[0].as<Stmt::Give>()->value.has_value());
  EXPECT_EQ(kinds(*source),
            std::vector<ParseDiagnosticKind>{ParseDiagnosticKind::InvalidTextEscape});
}

TEST(ConvertStatement, IndentErrorLinesAreReportedAndTheRestConverts) {
  // The two-space indent on the middle line yields an indent_error node. That node is reported and
  // skipped, and the lines before and after it still convert.
  auto source = body_source({"give 1", "  give 2", "give 3"});
  auto statements = convert_body(*source);
  ASSERT_TRUE(source->find("indent_error").has_value()) << source->text();
  EXPECT_EQ(statements.size(), 2u);
  EXPECT_EQ(messages(*source),
            std::vector<std::string>{"unsupported statement CST node `indent_error`"});
}

// One clause-loop case: the body lines, the messages expected in order, the argument names kept,
// and the into text kept.
struct ClauseCase {
  std::string name;
  std::vector<std::string> lines;
  std::vector<std::string> messages;
  std::vector<std::string> argument_names;
  std::string into;  // empty: no binding
};

// Repeated with names are reported, yet both arguments stay in the list. A second into is reported
// and dropped, so the first binding wins. An argument whose value fails is left out, and the
// statement still converts.
TEST(ConvertStatement, ClauseLoopsReportDuplicatesAndKeepTheFirstInto) {
  const std::vector<ClauseCase> cases = {
      {"call",
       {"Fetch", "    with a as 1", "    with a as 2", "    into first", "    into second"},
       {"call argument `a` is provided more than once",
        "call statement accepts at most one `into` binding"},
       {"a", "a"},
       "first"},
      {"approval",
       {"human.approve", "    with a as 1", "    into first", "    with a as 2", "    into second"},
       {"human approval argument `a` is provided more than once",
        "human approval accepts at most one `into` binding"},
       {"a", "a"},
       "first"},
      {"interaction",
       {"show", "    with a as 1", "    with b as 2", "    with a as 3", "    into x",
        "    into y"},
       {"user interaction argument `a` is provided more than once",
        "user interaction accepts at most one `into` binding"},
       {"a", "b", "a"},
       "x"},
      {"failed argument skipped",
       {"Fetch", "    with a as \"\\q\"", "    with b as 1"},
       {"Text requires valid JSON escapes and no raw control characters; use \\n for a newline and "
        "\\\\ for a "
        "literal backslash"},
       {"b"},
       ""},
  };
  for (const auto& c : cases) {
    auto source = body_source(c.lines);
    ASSERT_FALSE(source->has_error()) << c.name;
    auto statements = convert_body(*source);
    ASSERT_EQ(statements.size(), 1u) << c.name;
    EXPECT_EQ(messages(*source), c.messages) << c.name;
    // Points at the arguments and into of whichever statement kind came out, so one set of checks
    // covers calls, approvals and interactions alike.
    const std::vector<NamedValueAst>* arguments = nullptr;
    const std::optional<TextSpan>* into = nullptr;
    if (auto* call = statements[0].as<Stmt::Call>()) {
      arguments = &call->arguments, into = &call->into;
    } else if (auto* approval = statements[0].as<Stmt::HumanApproval>()) {
      arguments = &approval->arguments, into = &approval->into;
    } else if (auto* interaction = statements[0].as<Stmt::UserInteraction>()) {
      arguments = &interaction->arguments, into = &interaction->into;
    }
    ASSERT_NE(arguments, nullptr) << c.name;
    std::vector<std::string> names;
    for (const auto& a : *arguments) names.push_back(a.name);
    EXPECT_EQ(names, c.argument_names) << c.name;
    // An absent into becomes an empty string so that it matches the empty expected value.
    EXPECT_EQ(into->has_value() ? std::string_view((*into)->text) : "", c.into) << c.name;
  }
}

TEST(ConvertStatement, DuplicateReportsSitOnTheLaterClause) {
  auto source =
      body_source({"Fetch", "    with a as 1", "    with a as 2", "    into x", "    into y"});
  convert_body(*source);
  ASSERT_EQ(source->diagnostics().size(), 2u);
  EXPECT_EQ(source->diagnostics()[0].kind, ParseDiagnosticKind::DuplicateArgument);
  EXPECT_EQ(source->diagnostics()[0].source_ref->start_line, 5u);
  EXPECT_EQ(source->diagnostics()[1].kind, ParseDiagnosticKind::DuplicateIntoBinding);
  EXPECT_EQ(source->diagnostics()[1].source_ref->start_line, 7u);
}

TEST(ConvertStatement, IndentErrorInsideClauseBlocks) {
  // Six spaces under a four-space clause make an indent_error inside the call's clause block. The
  // call still converts, and the report names the call context.
  auto call = body_source({"Fetch", "    with a as 1", "      with b as 2"});
  auto call_statements = convert_body(*call);
  ASSERT_TRUE(call->find("indent_error").has_value()) << call->text();
  EXPECT_EQ(call_statements.size(), 1u);
  EXPECT_EQ(messages(*call), std::vector<std::string>{"unsupported call CST node `indent_error`"});

  // Inside a parallel block the same mistake gives a different message. The parallel statement is
  // still produced, since every required clause is present.
  auto parallel = body_source({"parallel Work", "    each i in xs", "    max_concurrency 2",
                               "    max_items 2", "    into out", "      with b as 2"});
  auto parallel_statements = convert_body(*parallel);
  ASSERT_TRUE(parallel->find("indent_error").has_value()) << parallel->text();
  EXPECT_EQ(parallel_statements.size(), 1u);
  EXPECT_EQ(messages(*parallel), std::vector<std::string>{"unsupported parallel clause"});
}

TEST(ConvertStatement, HumanApprovalBranchesUseTheFirstClause) {
  auto source =
      body_source({"human.approve", "    on expired", "        stop", "    on expired",
                   "        give 1", "        give 2", "    on rejected", "        give 3"});
  ASSERT_FALSE(source->has_error());
  auto statements = convert_body(*source);
  ASSERT_EQ(statements.size(), 1u);
  const auto* approval = statements[0].as<Stmt::HumanApproval>();
  ASSERT_NE(approval, nullptr);
  ASSERT_TRUE(approval->on_expired.has_value());
  ASSERT_EQ(approval->on_expired->size(), 1u);
  EXPECT_TRUE((*approval->on_expired)[0].is<Stmt::Stop>());
  ASSERT_TRUE(approval->on_rejected.has_value());
  EXPECT_EQ(approval->on_rejected->size(), 1u);
  EXPECT_EQ(messages(*source),
            std::vector<std::string>{"human approval accepts at most one on expired branch"});
  EXPECT_EQ(source->diagnostics()[0].source_ref->start_line, 3u);
}

// The expected result for one set of parallel clauses; max_concurrency and max_items matter only
// when produced is true.
struct ParallelCase {
  std::string name;
  std::vector<std::string> clauses;
  std::vector<std::string> messages;
  bool produced;
  std::uint64_t max_concurrency = 0;
  std::uint64_t max_items = 0;
};

// A bound that fails to read counts as missing, so it brings both the bounds message and the
// requires-all message and produces no statement. A duplicate clause is reported, but the
// statement is still built, and for a repeated bound the later value wins.
TEST(ConvertStatement, ParallelClausesAndBounds) {
  const std::string bounds = "parallel bounds must be positive safe integers";
  const std::string requires_all = "parallel requires each, max_concurrency, max_items and into";
  // 9007199254740991 is 2^53 - 1, the largest bound accepted; 2^53 and a 21-digit value are
  // rejected. max_concurrency above max_items still yields the statement, with one message. A with
  // value that fails stops the statement at once, so only its escape message appears and no
  // requires-all message follows.
  const std::vector<ParallelCase> cases = {
      {"complete",
       {"each i in xs", "max_concurrency 2", "max_items 5", "into out"},
       {},
       true,
       2,
       5},
      {"equal bounds",
       {"each i in xs", "max_concurrency 3", "max_items 3", "into out"},
       {},
       true,
       3,
       3},
      {"largest safe bound",
       {"each i in xs", "max_concurrency 9007199254740991", "max_items 9007199254740991",
        "into out"},
       {},
       true,
       9007199254740991ULL,
       9007199254740991ULL},
      {"concurrency above items",
       {"each i in xs", "max_concurrency 4", "max_items 2", "into out"},
       {"max_concurrency cannot exceed max_items"},
       true,
       4,
       2},
      {"zero bound",
       {"each i in xs", "max_concurrency 1", "max_items 0", "into out"},
       {bounds, requires_all},
       false},
      {"2^53",
       {"each i in xs", "max_concurrency 1", "max_items 9007199254740992", "into out"},
       {bounds, requires_all},
       false},
      {"21 digits",
       {"each i in xs", "max_concurrency 123456789012345678901", "max_items 2", "into out"},
       {bounds, requires_all},
       false},
      {"missing into", {"each i in xs", "max_concurrency 1", "max_items 2"}, {requires_all}, false},
      {"two each clauses",
       {"each i in xs", "each j in ys", "max_concurrency 1", "max_items 2", "into out"},
       {"duplicate parallel clause"},
       true,
       1,
       2},
      {"repeated argument",
       {"with a as 1", "with a as 2", "each i in xs", "max_concurrency 1", "max_items 2",
        "into out"},
       {"duplicate parallel clause"},
       true,
       1,
       2},
      {"repeated bound replaces",
       {"each i in xs", "max_items 1", "max_concurrency 1", "max_items 7", "into out"},
       {"duplicate parallel clause"},
       true,
       1,
       7},
      {"failed argument fails at once",
       {"with a as \"\\q\"", "each i in xs", "max_concurrency 1", "max_items 2", "into out"},
       {"Text requires valid JSON escapes and no raw control characters; use \\n for a newline and "
        "\\\\ for a "
        "literal backslash"},
       false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines = {"parallel Work"};
    // Each clause is indented four spaces under the parallel line, which makes it part of that
    // statement's block.
    for (const auto& clause : c.clauses) lines.push_back("    " + clause);
    auto source = body_source(lines);
    ASSERT_FALSE(source->has_error()) << c.name;
    auto statements = convert_body(*source);
    // The messages are compared as a whole list, so their order is part of what each case checks.
    EXPECT_EQ(messages(*source), c.messages) << c.name;
    ASSERT_EQ(statements.size(), c.produced ? 1u : 0u) << c.name;
    if (!c.produced) continue;
    const auto* parallel = statements[0].as<Stmt::Parallel>();
    ASSERT_NE(parallel, nullptr);
    EXPECT_EQ(parallel->target, "Work");
    EXPECT_EQ(parallel->max_concurrency, c.max_concurrency) << c.name;
    EXPECT_EQ(parallel->max_items, c.max_items) << c.name;
    EXPECT_EQ(parallel->into.text, "out");
  }
}

// With two each clauses, the later one sets the item and collection, j in ys. Both with a
// arguments stay, and each repeat, of each and of with alike, brings one DuplicateArgument.
TEST(ConvertStatement, ParallelKeepsTheLastEachAndRepeatedArguments) {
  auto source =
      body_source({"parallel Work", "    with a as 1", "    each i in xs", "    with a as 2",
                   "    each j in ys", "    max_concurrency 1", "    max_items 2", "    into out"});
  auto statements = convert_body(*source);
  ASSERT_EQ(statements.size(), 1u);
  const auto* parallel = statements[0].as<Stmt::Parallel>();
  ASSERT_NE(parallel, nullptr);
  EXPECT_EQ(parallel->item, "j");
  EXPECT_EQ(parallel->collection.as<Expr::Value>()->text, "ys");
  ASSERT_EQ(parallel->arguments.size(), 2u);
  EXPECT_EQ(messages(*source),
            (std::vector<std::string>{"duplicate parallel clause", "duplicate parallel clause"}));
  for (const auto& d : source->diagnostics())
    EXPECT_EQ(d.kind, ParseDiagnosticKind::DuplicateArgument);
}

// Reading accepts one optional plus sign and leading zeros. It rejects empty text, a sign alone,
// any minus, zero, and every value from 2^53 up, including the largest 64-bit value and one past
// it. It also rejects any other character, such as a letter, a space or a dot.
TEST(ReadParallelBound, AcceptsPositiveSafeIntegersOnly) {
  EXPECT_EQ(read_parallel_bound("1"), 1u);
  EXPECT_EQ(read_parallel_bound("+12"), 12u);
  EXPECT_EQ(read_parallel_bound("007"), 7u);
  EXPECT_EQ(read_parallel_bound("9007199254740991"), 9007199254740991ULL);
  for (const char* rejected :
       {"", "+", "-", "-1", "0", "+0", "9007199254740992", "18446744073709551615",
        "18446744073709551616", "123456789012345678901", "1a", " 1", "1.0"}) {
    EXPECT_FALSE(read_parallel_bound(rejected).has_value()) << rejected;
  }
}

TEST(ConvertStatement, MatchCaseDiagnosticsPrecedeTheMatchedValue) {
  auto source = body_source({"match \"\\q\"", "    case Color.red", "        give \"\\z\""});
  ASSERT_FALSE(source->has_error());
  auto statements = convert_body(*source);
  EXPECT_TRUE(statements.empty());
  ASSERT_EQ(source->diagnostics().size(), 2u);
  EXPECT_EQ(source->diagnostics()[0].source_ref->start_line, 5u);
  EXPECT_EQ(source->diagnostics()[1].source_ref->start_line, 3u);
}

// A bind with a bad value and a for over a bad collection are each reported and left out, the for
// together with its body. The give after them still converts.
TEST(ConvertStatement, FailedStatementIsLeftOutAndTheNextConverts) {
  auto source = body_source({"bind a as Int = \"\\q\"", "for x in \"\\q\"", "    stop", "give 1"});
  ASSERT_FALSE(source->has_error());
  auto statements = convert_body(*source);
  ASSERT_EQ(statements.size(), 1u);
  EXPECT_TRUE(statements[0].is<Stmt::Give>());
  EXPECT_EQ(source->diagnostics().size(), 2u);
}

TEST(ConvertArgument, ClauseSourceRefAndValue) {
  auto source = body_source({"Fetch", "    with id as 1 + 2"});
  auto clause = source->find("call_argument_clause");
  ASSERT_TRUE(clause.has_value());
  auto argument = convert_argument(source->context(), *clause);
  ASSERT_TRUE(argument.has_value());
  EXPECT_EQ(argument->name, "id");
  EXPECT_TRUE(argument->value.is<Expr::Binary>());
  EXPECT_EQ(place(*source, argument->source_ref).start_line, 4u);
  EXPECT_EQ(place(*source, argument->source_ref).start_column, 12u);
  EXPECT_EQ(place(*source, argument->source_ref).end_column, 28u);
}

}  // namespace
}  // namespace kavor::syntax

namespace kavor::syntax {
namespace {

// Each converter is handed a node of the wrong type. It returns nothing and reports, as
// MissingCstField, the field it needed but could not find on the node it was given.
TEST(ConvertStatement, MissingFieldsAreReportedOnTheNodeAsked) {
  auto source =
      testing::body_source({"Fetch", "    with id as 1", "    into r", "for x in xs", "    stop"});
  ASSERT_FALSE(source->has_error());
  auto& context = source->context();
  const auto argument = source->find("call_argument_clause");
  const auto binding = source->find("call_result_binding_clause");
  const auto loop = source->find("for_statement");
  ASSERT_TRUE(argument && binding && loop);

  EXPECT_FALSE(convert_argument(context, *binding).has_value());
  EXPECT_FALSE(convert_binding_clause(context, *argument).has_value());
  EXPECT_FALSE(convert_if_statement(context, *loop).has_value());
  // convert_record_field on the for statement reports the missing name field, which is the fourth
  // message in the list.
  EXPECT_FALSE(convert_record_field(context, *loop).has_value());
  EXPECT_EQ(
      testing::messages(*source),
      (std::vector<std::string>{"CST node `call_result_binding_clause` is missing field `value`",
                                "CST node `call_argument_clause` is missing field `binding`",
                                "CST node `for_statement` is missing field `condition`",
                                "CST node `for_statement` is missing field `name`"}));
  for (const auto& d : source->diagnostics())
    EXPECT_EQ(d.kind, ParseDiagnosticKind::MissingCstField);
  EXPECT_EQ(source->diagnostics()[2].source_ref->start_line, 6u);
}

}  // namespace
}  // namespace kavor::syntax
