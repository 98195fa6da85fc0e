// Converting a source file: module-level order, imports, run limits, defines, fields, variants.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "syntax_fixture.hpp"

namespace kavor::syntax::testing {
namespace {

using K = ParseDiagnosticKind;

// Each message string below is compared whole against a diagnostic message, so any change to the
// converter's wording must be copied here. Two different texts share the MisplacedImport kind: one
// for an import placed before the module line, and one for an import placed after a declaration or
// a limits block.
const std::string kAfterModule = "imports must appear after the module declaration";
const std::string kBeforeDeclarations = "imports must appear before local declarations";
const std::string kLimitsOrder =
    "a single limits run block must follow imports and precede declarations";
const std::string kNoLimits = "limits run requires at least one limit";
const std::string kNoModule = "Kavor v0.1 source requires a module declaration";
// The doubled backslashes are C++ escapes. The expected message contains a literal backslash-n and
// a literal double backslash, not a real newline.
const std::string kTextEscape =
    "Text requires valid JSON escapes and no raw control characters; use \\n for a newline and "
    "\\\\ for a literal "
    "backslash";

// One table row holds a label printed on failure, the full source text, and the ordered findings
// (kind plus message) that conversion must produce. An empty list means the source converts
// cleanly.
struct ModuleCase {
  const char* name;
  std::string source;
  std::vector<Finding> expected;
};

TEST(ConvertSourceFile, ModuleLevelOrderRules) {
  // A declaration before the module line gives no finding, so only imports and limits blocks are
  // checked against the module's position. A single import can break both rules and is then
  // reported twice, in the order shown. In the escape case, the function without a `do` block
  // gives no MissingDoBlock, which shows that conversion stops at the bad escape. In the last
  // case, conversion goes on past earlier findings.
  const std::vector<ModuleCase> cases = {
      {"empty source", "", {{K::MissingModuleDeclaration, kNoModule}}},
      {"only comments", "# a\n\n# b\n", {{K::MissingModuleDeclaration, kNoModule}}},
      {"declaration before module", "memory Notes\nmodule m\n", {}},
      {"ordered module",
       "module m\nimport tool T from x.y\nlimits run\n    max_steps as 5\nmemory M\n",
       {}},
      {"second module",
       "module a\nimport tool T from x\nmodule b\nimport tool U from x\n",
       {{K::DuplicateModuleDeclaration, "Kavor v0.1 accepts a single module declaration"}}},
      {"import before module",
       "import tool T from x\nmodule m\n",
       {{K::MisplacedImport, kAfterModule}}},
      {"import before module and after declaration",
       "memory M\nimport tool T from x\nmodule m\n",
       {{K::MisplacedImport, kAfterModule}, {K::MisplacedImport, kBeforeDeclarations}}},
      {"import after limits",
       "module m\nlimits run\n    max_steps as 5\nimport tool T from x\n",
       {{K::MisplacedImport, kBeforeDeclarations}}},
      {"limits before module",
       "limits run\n    max_steps as 5\nmodule m\n",
       {{K::InvalidRunLimitsBlock, kLimitsOrder}}},
      {"limits after declaration",
       "module m\nmemory M\nlimits run\n    max_steps as 5\n",
       {{K::InvalidRunLimitsBlock, kLimitsOrder}}},
      {"second limits block reported once",
       "module m\nlimits run\n    max_steps as 5\nlimits run\n    max_tokens as 9\n",
       {{K::InvalidRunLimitsBlock, kLimitsOrder}}},
      {"invalid escape in run limit ends conversion",
       "limits run\n    a as \"\\q\"\n    b as 1\nfunction F\n    gives Int\n",
       {{K::InvalidRunLimitsBlock, kLimitsOrder}, {K::InvalidTextEscape, kTextEscape}}},
      {"bad indentation at top level",
       "module m\n  memory M\n",
       {{K::UnsupportedSyntax, "unsupported top-level CST node `indent_error`"}}},
      {"findings keep going",
       "memory M\nfunction F\n    gives Int\nmodule a\nmodule b\n",
       {{K::MissingDoBlock,
         "function `F` requires an explicit `do` block in executable Kavor v0.1"},
        {K::DuplicateModuleDeclaration, "Kavor v0.1 accepts a single module declaration"}}},
  };
  for (const auto& c : cases) {
    ParseOutcome outcome = parse(c.source);
    // describe(outcome) is streamed only on failure, so the whole outcome appears next to the case
    // label.
    EXPECT_EQ(findings(outcome), c.expected) << c.name << "\n" << describe(outcome);
    // A module is expected exactly when there are no diagnostics, so a single finding of any kind
    // suppresses the whole module.
    EXPECT_EQ(outcome.module.has_value(), outcome.diagnostics.empty()) << c.name;
  }
}

TEST(ConvertSourceFile, LateModuleDeclarationMarksItsLine) {
  ModuleAst module = parse_module("memory Notes\nmodule late.name\n");
  EXPECT_EQ(module.name, "late.name");
  EXPECT_EQ(place(module, module.source_ref).start_line, 1u);
  EXPECT_EQ(place(module, module.source_ref).start_column, 0u);
  EXPECT_EQ(place(module, module.source_ref).end_column, 16u);
  ASSERT_EQ(module.declarations.size(), 1u);
  EXPECT_EQ(declaration_as<MemoryDecl>(module, 0).name, "Notes");
}

TEST(ConvertSourceFile, ImportsAndRunLimitsKeepOrderAndText) {
  ModuleAst module = parse_module(
      "module app\nimport tool Fetch from billing.net  # trailing\nimport skill Pay from billing\n"
      "limits run\n    max_steps as 50\n    # own-line comment\n    budget as 2.5\n");
  ASSERT_EQ(module.imports.size(), 2u);
  EXPECT_EQ(module.imports[0].kind, "tool");
  EXPECT_EQ(module.imports[0].name, "Fetch");
  EXPECT_EQ(module.imports[0].from_module, "billing.net");
  EXPECT_EQ(module.imports[1].kind, "skill");
  ASSERT_EQ(module.run_limits.size(), 2u);
  EXPECT_EQ(module.run_limits[0].name, "max_steps");
  // Numeric literals keep their source text ("50", "2.5"), and a decimal point selects Float
  // instead of Int.
  ASSERT_TRUE(module.run_limits[0].value.is<ExpressionAst::Int>());
  EXPECT_EQ(module.run_limits[0].value.as<ExpressionAst::Int>()->text, "50");
  EXPECT_EQ(module.run_limits[1].value.as<ExpressionAst::Float>()->text, "2.5");
  EXPECT_EQ(place(module, module.run_limits[1].source_ref).start_line, 6u);
}

TEST(ConvertSourceFile, SecondLimitsBlockJoinsTheSameList) {
  ParseOutcome outcome = parse("module m\nlimits run\n    a as 1\nlimits run\n    b as 2\n");
  ASSERT_EQ(outcome.diagnostics.size(), 1u);
  EXPECT_EQ(outcome.diagnostics[0].source_ref->start_line, 3u);
}

TEST(ConvertSourceFile, DefineKeepsTypeTextAndValue) {
  ModuleAst module = parse_module("module m\ndefine Names as List of Text = [\"a\", \"b\"]\n");
  const auto& define = declaration_as<DefineDecl>(module, 0);
  EXPECT_EQ(define.name, "Names");
  EXPECT_EQ(define.type.text, "List of Text");
  // The type keeps its written text, and its source ref starts at column 16, the first character
  // after "define Names as ".
  EXPECT_EQ(place(module, define.type.source_ref).start_column, 16u);
  EXPECT_TRUE(define.value.is<ExpressionAst::List>());
  EXPECT_EQ(place(module, define.source_ref).start_line, 1u);
}

TEST(ConvertSourceFile, RecordFieldsAndEnumVariants) {
  ModuleAst module = parse_module(
      "module m\ntype Person\n    name is Text format \"^[A-Z]\\\\w+\\u00e9$\" length 1..80\n"
      "    age is Int min 0 max 150 default 18\n    tags are List of Text\n"
      "enum Color\n    red\n    green\n");
  ASSERT_EQ(module.declarations.size(), 2u);
  const auto& person = declaration_as<TypeDecl>(module, 0);
  EXPECT_EQ(person.name, "Person");
  EXPECT_TRUE(person.variants.empty());
  ASSERT_EQ(person.fields.size(), 3u);
  const FieldDecl& name = person.fields[0];
  ASSERT_EQ(name.constraints.size(), 2u);
  EXPECT_EQ(name.constraints[0].kind, "format");
  EXPECT_EQ(name.constraints[0].value, "^[A-Z]\\w+\u00e9$");
  EXPECT_FALSE(name.constraints[0].upper);
  EXPECT_EQ(name.constraints[1].kind, "length");
  EXPECT_EQ(name.constraints[1].value, "1");
  EXPECT_EQ(name.constraints[1].upper, "80");
  EXPECT_FALSE(name.default_value);
  const FieldDecl& age = person.fields[1];
  ASSERT_EQ(age.constraints.size(), 2u);
  EXPECT_EQ(age.constraints[0].kind, "min");
  EXPECT_EQ(age.constraints[0].value, "0");
  EXPECT_EQ(age.constraints[1].kind, "max");
  EXPECT_EQ(age.constraints[1].value, "150");
  ASSERT_TRUE(age.default_value);
  EXPECT_EQ(age.default_value->as<ExpressionAst::Int>()->text, "18");
  EXPECT_EQ(person.fields[2].type.text, "List of Text");
  const auto& color = declaration_as<TypeDecl>(module, 1);
  EXPECT_TRUE(color.fields.empty());
  ASSERT_EQ(color.variants.size(), 2u);
  EXPECT_EQ(color.variants[1].name, "green");
  EXPECT_EQ(place(module, color.variants[1].source_ref).start_line, 7u);
}

TEST(ConvertSourceFile, BadFormatEscapeDropsOnlyThatField) {
  ParseOutcome outcome =
      parse("module m\ntype T\n    a is Text\n    b is Text format \"\\q\"\n    c is Text\n");
  ASSERT_EQ(findings(outcome), (std::vector<Finding>{{K::InvalidTextEscape, kTextEscape}}))
      << describe(outcome);
  EXPECT_EQ(outcome.diagnostics[0].source_ref->start_line, 3u);
  EXPECT_FALSE(outcome.module);
}

}  // namespace
}  // namespace kavor::syntax::testing
