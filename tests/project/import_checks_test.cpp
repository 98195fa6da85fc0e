// Resolving a module's imports against the other modules: findings, signatures, shared tables.

#include "project/import_checks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index/build_index.hpp"
#include "syntax/parse.hpp"

namespace kavor::project {
namespace {

// Holds the result of one `check` call: the first module's own declaration index after resolution
// has edited it, the project-wide tables taken from the view, and the resolution findings as text.
struct Checked {
  index::ModuleDeclarationIndex index;
  index::CrossModuleTables tables;  // what lowering reads of every module
  // Only diagnostics appended by `resolve_module_imports` land here, each written as "CodeName:
  // message".
  std::vector<std::string> findings;
};

// Checks the first source's imports against all of them.
Checked check(const std::vector<std::string>& sources) {
  std::vector<syntax::ModuleAst> modules;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // File names m0.kv, m1.kv and so on follow the order of `sources`, so the module under test is
    // always m0.kv.
    auto parsed = syntax::parse_source("m" + std::to_string(i) + ".kv", sources[i]);
    EXPECT_TRUE(parsed.module) << sources[i];
    modules.push_back(std::move(*parsed.module));
  }
  // Every module is indexed, the first included, so the view can answer imports that name the
  // importing module itself.
  std::vector<index::ModuleDeclarationIndex> all;
  for (const auto& module : modules) all.push_back(index::build_module_declaration_index(module));
  ProjectView view = make_project_view(std::move(all));
  // A fresh index of the first module is built because `all` was handed to the view with
  // std::move; resolution edits this copy, and the tables are taken out of the view first.
  Checked checked{index::build_module_declaration_index(modules[0]), std::move(view.tables), {}};
  // The count is taken before resolving, so diagnostics raised while building the index are left
  // out of `findings`.
  const std::size_t before = checked.index.diagnostics.size();
  resolve_module_imports(checked.index, modules[0], view);
  for (std::size_t i = before; i < checked.index.diagnostics.size(); ++i) {
    const air::Diagnostic& diagnostic = checked.index.diagnostics[i];
    checked.findings.push_back(std::string(air::diagnostic_code_name(diagnostic.code)) + ": " +
                               diagnostic.message);
  }
  return checked;
}

// Shared target module. Its own import of Relayed does not make Relayed a declaration of billing,
// which the first test shows with a not-found finding.
const std::string billing =
    "module billing\n"
    "import type Relayed from money\n"
    "function Charge\n    takes amount as Int, note as Text\n    gives Float\n    do\n"
    "        give 1.0\n"
    "type Invoice\n    total is Int\n"
    "define Rate as Int = 1\n";

// There is one finding per failing import, in source order. Charge fails on a missing module,
// Ghost is undeclared, Relayed is only imported by billing, Invoice is a type asked for as a
// define, and Missing is undeclared.
TEST(ImportChecks, FindingsInImportOrder) {
  const Checked checked = check(
      {"module shop\n"
       "import function Charge from gone\n"
       "import type Ghost from billing\n"
       "import type Relayed from billing\n"
       "import define Invoice from billing\n"
       "import trigger Rate from billing\n"  // an unsupported kind is looked up, never compared
       "import trigger Missing from billing\n",
       billing});
  // Six imports give five findings. Rate, asked for as a trigger, exists in billing and draws
  // none.
  EXPECT_EQ(checked.findings,
            (std::vector<std::string>{
                "ImportModuleNotFound: import `Charge` references missing module `gone`. If it "
                "belongs to a package copied into packages/, validate and register it with kavor "
                "package add <organization.name>; copying alone does not activate imports.",
                "ImportDeclarationNotFound: module `billing` does not declare `Ghost`",
                "ImportDeclarationNotFound: module `billing` does not declare `Relayed`",
                "ImportKindMismatch: import `Invoice` requests a different declaration kind",
                "ImportDeclarationNotFound: module `billing` does not declare `Missing`"}));
}

// A resolved import takes the target's id, qualified by kind and module, together with its output
// type and its inputs in declaration order.
TEST(ImportChecks, ResolvedImportTakesTheTargetsSignature) {
  const Checked checked = check({"module shop\nimport function Charge from billing\n", billing});
  EXPECT_TRUE(checked.findings.empty());
  const index::DeclarationEntry& entry = checked.index.declaration_table.at("Charge");
  EXPECT_TRUE(entry.signature_resolved);
  EXPECT_EQ(entry.id, "function:billing/Charge");
  EXPECT_EQ(entry.output_type, "builtin:Float");
  EXPECT_EQ(entry.inputs, (std::vector<index::DeclarationInput>{{"amount", "builtin:Int"},
                                                                {"note", "builtin:Text"}}));
}

TEST(ImportChecks, LocalNamesAndRepeatedImports) {
  // The local type keeps the name: its import is not compared. The second import of Total
  // agrees in kind and replaces the first target's signature; the module imports from itself.
  const Checked checked =
      check({"module shop\n"
             "import function Invoice from billing\n"
             "import function Total from billing\n"
             "import function Total from other\n"
             "import type Invoice from shop\n"
             "type Invoice\n    total is Int\n",
             "module billing\nfunction Total\n    gives Int\n    do\n        give 1\n",
             "module other\nfunction Total\n    takes a as Int\n    gives Text\n    do\n        "
             "give \"a\"\n"});
  // Only billing's missing Invoice is reported. Importing type Invoice from shop itself resolves
  // without a finding.
  EXPECT_EQ(checked.findings,
            std::vector<std::string>{"ImportDeclarationNotFound: module `billing` does not declare "
                                     "`Invoice`"});
  // Total keeps the id from its first import (billing), but its output type and single input come
  // from the later import from other.
  const index::DeclarationEntry& total = checked.index.declaration_table.at("Total");
  EXPECT_EQ(total.id, "function:billing/Total");
  EXPECT_EQ(total.output_type, "builtin:Text");
  EXPECT_EQ(total.inputs.size(), 1u);
  // The local type Invoice stays a local entry even though two imports name it.
  EXPECT_FALSE(checked.index.declaration_table.at("Invoice").imported);
}

// Tables cover every module given to the view, not only imported ones: shop imports nothing, yet
// billing's record, enum, callable_by rule and tool memory access all appear.
TEST(ImportChecks, CrossModuleTablesOfEveryModule) {
  const Checked checked =
      check({"module shop\n",
             "module billing\ntype Invoice\n    total is Int\nenum Color\n    red\n"
             "memory Notes\ntool Save\n    requires memory_write\n    uses memory Notes write\n"
             "agent Helper\n    responsibility \"helps\"\n    callable_by agent shop.Boss\n"});
  EXPECT_TRUE(checked.findings.empty());
  // Lookups return something that tests false when absent, hence the ASSERT_TRUE before each
  // dereference.
  const index::CrossModuleView tables(checked.tables);
  EXPECT_TRUE(tables.record_fields("type:billing/Invoice"));
  // builtin:Approval has record fields even though no source declares it.
  EXPECT_TRUE(tables.record_fields("builtin:Approval"));
  EXPECT_TRUE(tables.enum_members("type:billing/Color"));
  ASSERT_TRUE(tables.callable_by_rules("agent:billing/Helper"));
  // The qualified caller `shop.Boss` in the source is stored as the ref agent:shop/Boss.
  EXPECT_EQ(tables.callable_by_rules("agent:billing/Helper")->at(0).caller_ref, "agent:shop/Boss");
  ASSERT_TRUE(tables.callable_by_callers("agent:billing/Helper"));
  EXPECT_TRUE(tables.callable_by_callers("agent:billing/Helper")->contains("agent:shop/Boss"));
  ASSERT_TRUE(tables.tool_memory_accesses("tool:billing/Save"));
  EXPECT_EQ(tables.tool_memory_accesses("tool:billing/Save")->at(0).memory_ref,
            "memory:billing/Notes");
  // Tables give no name to the importing module: Invoice is readable through the tables yet absent
  // from shop's declaration table.
  EXPECT_FALSE(checked.index.declaration_table.contains("Invoice"));
}

}  // namespace
}  // namespace kavor::project
