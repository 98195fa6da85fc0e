// Converting declarations: findings, clause rules, tools, skills, agents and triggers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "syntax_fixture.hpp"

namespace kavor::syntax::testing {
namespace {

using K = ParseDiagnosticKind;

// One row of the table: its declarations are parsed after a "module m" line, name labels the
// failure output, and expected lists the findings in the order they must appear.
struct DeclarationCase {
  const char* name;
  std::string body;  // declarations after "module m\n"
  std::vector<Finding> expected;
};

// Function, skill and strategy each need a do block, but a tool does not. An agent needs exactly
// one non-blank responsibility, and blank here includes the escaped tab and the ideographic space
// U+3000 as well as spaces. An empty responsibility followed by a second one gives both findings,
// in source order. A mis-indented line in a declaration, in a failure handler or directly in a
// trigger becomes an unsupported indent_error node, but one under a trigger's limits gives no
// finding.
TEST(ConvertDeclarations, FindingsOfCallableAndAgentDeclarations) {
  const std::vector<DeclarationCase> cases = {
      {"function without do",
       "function F\n    gives Int\n",
       {{K::MissingDoBlock,
         "function `F` requires an explicit `do` block in executable Kavor v0.1"}}},
      {"tool without do", "tool T\n    gives Int\n    requires network\n", {}},
      {"skill without do",
       "skill S\n    uses T\n",
       {{K::MissingDoBlock, "skill `S` requires an explicit `do` block in executable Kavor v0.1"}}},
      {"strategy without do",
       "strategy S\n    gives Int\n",
       {{K::MissingDoBlock,
         "strategy `S` requires an explicit `do` block in executable Kavor v0.1"}}},
      {"agent without responsibility",
       "agent A\n    uses T\n",
       {{K::MissingResponsibility, "agent `A` must declare a non-empty responsibility"}}},
      {"agent with two responsibilities",
       "agent A\n    responsibility \"first\"\n    responsibility \"second\"\n",
       {{K::DuplicateResponsibility, "agent `A` must declare responsibility exactly once"}}},
      {"agent with blank responsibility",
       "agent A\n    responsibility \" \\t\\u3000 \"\n",
       {{K::EmptyResponsibility, "agent `A` responsibility must not be empty"}}},
      {"blank then repeated responsibility",
       "agent A\n    responsibility \"\"\n    responsibility \"x\"\n",
       {{K::EmptyResponsibility, "agent `A` responsibility must not be empty"},
        {K::DuplicateResponsibility, "agent `A` must declare responsibility exactly once"}}},
      {"bad escape in responsibility",
       "agent A\n    responsibility \"\\x\"\n",
       {{K::InvalidTextEscape,
         "Text requires valid JSON escapes and no raw control characters; use \\n for a newline "
         "and \\\\ for a "
         "literal backslash"}}},
      {"bad indentation in a declaration",
       "strategy S\n    gives Int\n      gives Text\n    do\n        stop\n",
       {{K::UnsupportedSyntax, "unsupported strategy CST node `indent_error`"}}},
      {"bad handler line",
       "skill S\n    do\n        stop\n    on failure business\n        stop\n       stop\n",
       {{K::UnsupportedSyntax, "unsupported failure CST node `indent_error`"}}},
      {"trigger limits pass over bad lines",
       "trigger T\n    runs strategy S\n    limits\n        max_runs as 5\n      oops\n",
       {}},
      {"trigger with bad line",
       "trigger T\n    runs strategy S\n   x\n",
       {{K::UnsupportedSyntax, "unsupported trigger CST node `indent_error`"}}},
  };
  for (const auto& c : cases) {
    ParseOutcome outcome = parse("module m\n" + c.body);
    // The findings are compared as a whole list, so an extra finding or a change of order fails
    // the row; describe adds the full outcome to the message.
    EXPECT_EQ(findings(outcome), c.expected) << c.name << "\n" << describe(outcome);
    // In every row a module comes back exactly when there are no diagnostics, including the rows
    // with no findings.
    EXPECT_EQ(outcome.module.has_value(), outcome.diagnostics.empty()) << c.name;
  }
}

TEST(ConvertDeclarations, ResponsibilityFindingsAreAnchored) {
  ParseOutcome outcome =
      parse("module m\nagent A\n    responsibility \"\"\n    responsibility \"x\"\n");
  ASSERT_EQ(outcome.diagnostics.size(), 2u) << describe(outcome);
  EXPECT_EQ(outcome.diagnostics[0].source_ref->start_line, 2u);
  EXPECT_EQ(outcome.diagnostics[1].source_ref->start_line, 3u);
  ParseOutcome missing = parse("module m\nagent A\n    uses T\n");
  ASSERT_EQ(missing.diagnostics.size(), 1u);
  EXPECT_EQ(missing.diagnostics[0].source_ref->start_line, 1u);
}

TEST(ConvertDeclarations, FunctionClausesLastWinsAndListsAccumulate) {
  ModuleAst module = parse_module(
      "module m\nfunction F  # the function\n    description \"first\"\n    takes a as Int, b as "
      "List of Text\n"
      "    gives Int\n    description \"  second\\n \"  # trailing comment\n    takes c as Bool\n"
      "    gives Text\n    do\n        give 1\n    do\n        give 2\n        stop\n");
  const CallableDecl& f = declaration_as<DeclarationAst::Function>(module, 0).decl;
  EXPECT_EQ(module.declarations[0].kind(), DeclarationAst::Kind::Function);
  EXPECT_EQ(f.name, "F");
  EXPECT_EQ(f.description, "second");
  ASSERT_EQ(f.parameters.size(), 3u);
  EXPECT_EQ(f.parameters[1].name, "b");
  EXPECT_EQ(f.parameters[1].type.text, "List of Text");
  EXPECT_EQ(f.parameters[2].name, "c");
  ASSERT_TRUE(f.output_type);
  EXPECT_EQ(f.output_type->text, "Text");
  ASSERT_TRUE(f.do_block);
  EXPECT_EQ(f.do_block->statements.size(), 2u);
  EXPECT_EQ(place(module, f.do_block->source_ref).start_line, 10u);
}

// A blank description still replaces the earlier "kept?" and leaves the description absent rather
// than empty; a tool with no do parses with no block.
TEST(ConvertDeclarations, BlankDescriptionIsAbsentAndReplacesEarlier) {
  ModuleAst module =
      parse_module("module m\ntool T\n    description \"kept?\"\n    description \"   \"\n");
  const CallableDecl& t = declaration_as<DeclarationAst::Tool>(module, 0).decl;
  EXPECT_EQ(module.declarations[0].kind(), DeclarationAst::Kind::Tool);
  EXPECT_FALSE(t.description);
  EXPECT_FALSE(t.do_block);
}

TEST(ConvertDeclarations, ToolCapabilitiesSecretsAndMemory) {
  ModuleAst module = parse_module(
      "module m\ntool Fetch\n    requires network, files_read\n    secrets API_KEY, TOKEN_2\n    "
      "requires clock\n"
      "    uses memory Notes read\n    uses memory Notes write\n");
  const CallableDecl& t = declaration_as<DeclarationAst::Tool>(module, 0).decl;
  ASSERT_EQ(t.required_capabilities.size(), 3u);
  EXPECT_EQ(t.required_capabilities[1].text, "files_read");
  EXPECT_EQ(t.required_capabilities[2].text, "clock");
  EXPECT_EQ(place(module, t.required_capabilities[2].source_ref).start_line, 4u);
  ASSERT_EQ(t.required_secrets.size(), 2u);
  EXPECT_EQ(t.required_secrets[1].text, "TOKEN_2");
  ASSERT_EQ(t.memory_accesses.size(), 2u);
  EXPECT_EQ(t.memory_accesses[0].memory, "Notes");
  EXPECT_EQ(t.memory_accesses[1].access, "write");
}

// Of two on failure blocks only the last one, business, is kept, and its handlers stay in written
// order: the fallback to Other, then stop. The split literal joins into an eight-space stop, which
// makes it a second handler beside the fallback.
TEST(ConvertDeclarations, SkillKeepsLastOnFailureWithHandlersInOrder) {
  ModuleAst module = parse_module(
      "module m\nskill S\n    uses Fetch\n    memory Notes read\n    do\n        stop\n"
      "    on failure provider\n        stop\n    on failure business\n        fallback Other\n    "
      "    stop\n");
  const auto& s = declaration_as<SkillDecl>(module, 0);
  ASSERT_EQ(s.uses.size(), 1u);
  EXPECT_EQ(s.uses[0].target, "Fetch");
  ASSERT_EQ(s.memory_scopes.size(), 1u);
  ASSERT_TRUE(s.on_failure);
  EXPECT_EQ(s.on_failure->family, "business");
  ASSERT_EQ(s.on_failure->handlers.size(), 2u);
  const auto* fallback =
      std::get_if<FailureHandlerDecl::Fallback>(&s.on_failure->handlers[0].handler);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->target, "Other");
  EXPECT_TRUE(std::holds_alternative<FailureHandlerDecl::Stop>(s.on_failure->handlers[1].handler));
}

// The responsibility is trimmed at both ends but keeps its inner tab. callable_by clauses add up
// with their kind, and a dotted caller such as billing.Pay stays one name.
TEST(ConvertDeclarations, AgentFields) {
  ModuleAst module = parse_module(
      "module m\nagent Planner\n    responsibility \"  Plans\\tthings \"\n    callable_by strategy "
      "billing.Pay\n"
      "    callable_by skill Run\n    uses Fetch\n    memory Notes write\n    gives Text\n");
  const auto& a = declaration_as<AgentDecl>(module, 0);
  EXPECT_EQ(a.responsibility, "Plans\tthings");
  ASSERT_EQ(a.callable_by.size(), 2u);
  EXPECT_EQ(a.callable_by[0].caller_kind, "strategy");
  EXPECT_EQ(a.callable_by[0].caller, "billing.Pay");
  EXPECT_EQ(a.memory_scopes.at(0).access, "write");
}

TEST(ConvertDeclarations, TriggerClauses) {
  ModuleAst module = parse_module(
      "module m\ntrigger Nightly\n    on schedule \"0 1 * * *\"\n    on webhook POST \"/hook\"\n"
      "    runs strategy Report\n    with region as \"eu\"\n    with days as 7\n"
      "    limits\n        max_runs as 3\n        # note\n        timeout as 2.5\n");
  const auto& t = declaration_as<TriggerDecl>(module, 0);
  ASSERT_TRUE(t.on);
  EXPECT_EQ(t.on->kind, "webhook");
  EXPECT_EQ(t.on->detail, "POST");
  ASSERT_TRUE(t.on->value);
  EXPECT_EQ(t.on->value->as<ExpressionAst::Text>()->value, "/hook");
  ASSERT_TRUE(t.runs);
  EXPECT_EQ(t.runs->target_kind, "strategy");
  EXPECT_EQ(t.runs->target, "Report");
  ASSERT_EQ(t.arguments.size(), 2u);
  EXPECT_EQ(t.arguments[1].name, "days");
  ASSERT_TRUE(t.limits);
  ASSERT_EQ(t.limits->limits.size(), 2u);
  EXPECT_EQ(t.limits->limits[1].name, "timeout");
  EXPECT_EQ(place(module, t.limits->source_ref).start_line, 7u);
}

// runs and limits are optional and stay absent when not written, and an on clause with only a
// value has no detail.
TEST(ConvertDeclarations, TriggerWithoutRunsOrDetail) {
  ModuleAst module = parse_module("module m\ntrigger T\n    on schedule \"daily\"\n");
  const auto& t = declaration_as<TriggerDecl>(module, 0);
  EXPECT_FALSE(t.runs);
  EXPECT_FALSE(t.limits);
  ASSERT_TRUE(t.on);
  EXPECT_FALSE(t.on->detail);
}

}  // namespace
}  // namespace kavor::syntax::testing
