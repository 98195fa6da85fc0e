// The import walk over module documents: cycles, findings in order, matching by kind and name.

#include "project/import_walk.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "air_builders.hpp"

namespace kavor::project {
namespace {

using testing::describe;
using testing::ModuleBuilder;

// Keeps the rendered findings for text checks, the raw diagnostics for code and source_ref checks,
// and the names of the modules the walk entered.
struct Walked {
  std::vector<std::string> findings;
  std::vector<air::Diagnostic> diagnostics;
  std::vector<std::string> visited;  // sorted
};

// Walks from the first document.
Walked walk(const std::vector<ModuleBuilder>& modules) {
  std::vector<air::AirDocument> documents;
  for (const ModuleBuilder& module : modules) documents.push_back(module.document);
  // The project index is rooted at the first document's module name.
  ProjectModuleIndex index = index_project_modules(documents.front().module.name, documents);
  // `path` is the stack of modules currently being entered, and `visited` collects every module
  // entered at least once.
  std::vector<std::string> path;
  TextSet visited;
  walk_project_imports(index, documents.front(), path, visited);
  // The stack must be back to empty after the walk, including walks that stop at a cycle.
  EXPECT_TRUE(path.empty());
  // The set is copied into a vector and sorted so tests compare against a fixed order.
  Walked walked{describe(index.diagnostics), index.diagnostics,
                std::vector<std::string>(visited.begin(), visited.end())};
  std::ranges::sort(walked.visited);
  return walked;
}

// A module importing from itself is a one-module cycle, reported at its own import and naming
// itself.
TEST(ImportWalk, SelfImportIsACycleThroughTheModuleItself) {
  ModuleBuilder e("e");
  e.import("function", "F", "e").function("F");
  const Walked walked = walk({e});
  EXPECT_EQ(walked.findings,
            std::vector<std::string>{"ImportCycleDetected: import `F` creates an unsupported IM-1 "
                                     "module cycle through `e`"});
  // The finding's site is the import that closes the cycle.
  EXPECT_EQ(walked.diagnostics[0].source_ref, e.document.imports[0].source_ref);
}

// e enters a, and a's import of G leads back to e, so the cycle is reported at a's import and
// names e, the module it re-enters.
TEST(ImportWalk, CycleIsReportedAtTheImportThatClosesIt) {
  ModuleBuilder e("e"), a("a");
  e.import("function", "F", "a").function("G");
  a.import("function", "G", "e").function("F");
  const Walked walked = walk({e, a});
  EXPECT_EQ(walked.findings,
            std::vector<std::string>{"ImportCycleDetected: import `G` creates an unsupported IM-1 "
                                     "module cycle through `e`"});
  EXPECT_EQ(walked.diagnostics[0].source_ref, a.document.imports[0].source_ref);
  // Both modules count as visited even though the walk stopped at the cycle.
  EXPECT_EQ(walked.visited, (std::vector<std::string>{"a", "e"}));
}

// This is a diamond: e reaches c through both a and b. Only one Ghost finding appears, so c, and d
// behind it, are walked once.
TEST(ImportWalk, ModuleReachedTwiceIsWalkedOnce) {
  ModuleBuilder e("e"), a("a"), b("b"), c("c"), d("d");
  e.import("type", "A", "a").import("type", "B", "b");
  a.type("A");
  a.import("type", "C", "c");
  b.type("B");
  b.import("type", "C", "c");
  c.type("C");
  c.import("type", "Ghost", "d");
  const Walked walked = walk({e, a, b, c, d});
  EXPECT_EQ(walked.findings, std::vector<std::string>{
                                 "ImportDeclarationNotFound: import `Ghost` references no `type` "
                                 "declaration in module `d`"});
  // d is entered even though it declares nothing.
  EXPECT_EQ(walked.visited, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

// Findings come depth-first. e's first supported import of a (define Max) enters a, so a's Nope
// finding comes before e's later Run and Max findings.
TEST(ImportWalk, FindingsOfEachKindInDepthFirstImportOrder) {
  ModuleBuilder e("e"), a("a"), b("b");
  e.import("trigger", "T", "a")     // unsupported: a is not entered through it
      .import("Type", "A", "a")     // kind words are compared exactly
      .import("type", "X", "gone")  // module missing: not entered
      .import("define", "Max", "a")
      .import("type", "Run", "a")  // a trigger is never searched
      .import("function", "Max", "a")
      .import("tool", "B", "b");
  a.constant("Max", "builtin:Int");
  a.trigger("Run", "strategy:a/S");
  a.import("skill", "Nope", "b");
  b.tool("B");
  const Walked walked = walk({e, a, b});
  EXPECT_EQ(walked.findings,
            (std::vector<std::string>{
                "ImportKindUnsupported: project AIR assembly for import kind `trigger` is outside "
                "supported project imports",
                "ImportKindUnsupported: project AIR assembly for import kind `Type` is outside "
                "supported project imports",
                "ImportModuleNotFound: import `X` references missing module `gone`. If it belongs "
                "to a package copied into packages/, validate and register it with kavor package "
                "add <organization.name>; copying alone does not activate imports.",
                "ImportDeclarationNotFound: import `Nope` references no `skill` declaration in "
                "module `b`",
                "ImportDeclarationNotFound: import `Run` references no `type` declaration in "
                "module `a`",
                "ImportKindMismatch: import `Max` from `a` requests kind `function` but the source "
                "declaration has a different kind",
            }));
  // The missing module gone is never recorded as visited.
  EXPECT_EQ(walked.visited, (std::vector<std::string>{"a", "b", "e"}));
}

// A kind mismatch is reported, yet the walk still descends into a, and a's Ghost import then
// yields the second finding.
TEST(ImportWalk, KindMismatchStillEntersTheModule) {
  ModuleBuilder e("e"), a("a"), b("b");
  e.import("tool", "Max", "a");
  a.constant("Max", "builtin:Int");
  a.import("type", "Ghost", "b");
  const Walked walked = walk({e, a, b});
  ASSERT_EQ(walked.findings.size(), 2u);
  EXPECT_EQ(walked.diagnostics[0].code, air::DiagnosticCode::ImportKindMismatch);
  EXPECT_EQ(walked.diagnostics[1].code, air::DiagnosticCode::ImportDeclarationNotFound);
}

// Every definition list of the source module, a name declared under two kinds and a
// trigger name; each row is walked alone, then all rows from one module (a module
// searched again finds the same).
TEST(ImportWalk, ImportMatchedByKindAndName) {
  struct Row {
    std::string kind, name, finding;  // finding empty: the import is found
  };
  // Findings are compared by diagnostic code name only.
  const std::string mismatch = "ImportKindMismatch";
  const std::string missing = "ImportDeclarationNotFound";
  // X is declared both as a type and as a define, so either kind matches. Run exists only as a
  // trigger, so asking for it as an agent gives not-found rather than a mismatch.
  const std::vector<Row> rows{
      {"define", "X", ""},         {"type", "X", ""},           {"memory", "M", ""},
      {"function", "F", ""},       {"tool", "T", ""},           {"skill", "S", ""},
      {"agent", "G", ""},          {"strategy", "R", ""},       {"function", "X", mismatch},
      {"define", "R", mismatch},   {"strategy", "M", mismatch}, {"agent", "Run", missing},
      {"type", "Nobody", missing},
  };
  // This immediately invoked lambda builds the source module once, and each walk then copies it.
  const auto source = [] {
    ModuleBuilder a("a");
    a.type("X");
    a.constant("X", "builtin:Int");
    a.memory("M");
    a.function("F");
    a.tool("T");
    a.skill("S");
    a.agent("G");
    a.strategy("R");
    a.trigger("Run", "strategy:a/R");
    return a;
  }();
  // `all` gathers every row's import, so one walk over all rows can be compared with the
  // single-row walks.
  ModuleBuilder all("all");
  std::vector<std::string> expected;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind + " " + row.name);
    // A fresh e for each row means the walk sees exactly one import.
    ModuleBuilder e("e");
    e.import(row.kind, row.name, "a");
    all.import(row.kind, row.name, "a");
    const Walked walked = walk({e, source});
    if (row.finding.empty()) {
      EXPECT_TRUE(walked.diagnostics.empty());
    } else {
      ASSERT_EQ(walked.diagnostics.size(), 1u);
      EXPECT_EQ(air::diagnostic_code_name(walked.diagnostics[0].code), row.finding);
      // The rendered finding is kept so the combined walk must reproduce the same text in row
      // order.
      expected.push_back(walked.findings[0]);
    }
  }
  // In the combined walk a is entered once, but each import is still matched, and findings keep
  // row order.
  EXPECT_EQ(walk({all, source}).findings, expected);
}

// This builds a chain of 5000 modules, each importing T from the next. The last one wraps to m0,
// so the cycle closes only after every module has been entered.
TEST(ImportWalk, LongImportChainAndItsClosingCycle) {
  constexpr int kModules = 5000;
  std::vector<ModuleBuilder> modules;
  for (int i = 0; i < kModules; ++i) {
    ModuleBuilder& module = modules.emplace_back("m" + std::to_string(i));
    module.type("T");
    // For i = 4999, (i + 1) % 5000 is 0, which is the import that closes the cycle back to m0.
    module.import("type", "T", "m" + std::to_string((i + 1) % kModules));
  }
  const Walked walked = walk(modules);
  EXPECT_EQ(walked.findings,
            std::vector<std::string>{"ImportCycleDetected: import `T` creates an unsupported IM-1 "
                                     "module cycle through `m0`"});
  EXPECT_EQ(walked.visited.size(), static_cast<std::size_t>(kModules));
}

}  // namespace
}  // namespace kavor::project
