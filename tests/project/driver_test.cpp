// The compile driver: entry findings, outcomes, long import chains, cutting and input order.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "project/compile.hpp"
#include "source_generator.hpp"

namespace kavor::project {
namespace {

std::vector<std::string> codes(const CompileOutcome& outcome) {
  std::vector<std::string> names;
  for (const air::Diagnostic& diagnostic : outcome.diagnostics) {
    names.emplace_back(air::diagnostic_code_name(diagnostic.code));
  }
  return names;
}

TEST(CompileDriver, EntrySourceMissingFromTheInputs) {
  const std::string message = "entry source is absent from explicit project inputs";
  for (const auto& inputs :
       {std::vector<ProjectInput>{}, std::vector<ProjectInput>{{"other.kv", "module other\n"}}}) {
    const CompileOutcome outcome = compile_project("entry.kv", inputs);
    EXPECT_FALSE(outcome.document);
    ASSERT_EQ(outcome.diagnostics.size(), 1u);
    EXPECT_EQ(outcome.diagnostics[0].code, air::DiagnosticCode::ProjectEntryModuleNotFound);
    EXPECT_EQ(outcome.diagnostics[0].message, message);
    EXPECT_FALSE(outcome.diagnostics[0].source_ref);
  }
}

TEST(CompileDriver, EntryThatFailsToParseStopsBeforeTheEntryCheck) {
  const CompileOutcome outcome =
      compile_project("entry.kv", {{"first.kv", "module first\ntype\n"},
                                   {"entry.kv", "type T\n    count is Int\n"},
                                   {"last.kv", "module last\ntype\n"}});
  EXPECT_FALSE(outcome.document);
  ASSERT_EQ(outcome.diagnostics.size(), 3u);
  EXPECT_EQ(outcome.diagnostics[0].source_ref->source_id, "first.kv");
  EXPECT_EQ(outcome.diagnostics[1].source_ref->source_id, "entry.kv");
  EXPECT_EQ(outcome.diagnostics[2].source_ref->source_id, "last.kv");
  EXPECT_EQ(codes(outcome), (std::vector<std::string>{"AstError", "AstError", "AstError"}));
}

TEST(CompileDriver, ProjectAndEntryModuleOutcomes) {
  const std::vector<ProjectInput> inputs = {
      {"shop.kv", "module shop\nimport type Invoice from billing\n"},
      {"billing.kv", "module billing\ntype Invoice\n    total is Int\n"},
      // A later input with the entry's id names the entry module.
      {"shop.kv", "module store\nimport type Invoice from billing\n"},
  };
  const CompileOutcome project = compile_project("shop.kv", inputs);
  ASSERT_TRUE(project.document);
  EXPECT_EQ(project.document->module.name, "store");
  EXPECT_EQ(project.document->definitions.types.size(), 1u);

  const CompileOutcome own = compile_entry_module("shop.kv", inputs);
  ASSERT_TRUE(own.document);
  EXPECT_TRUE(own.diagnostics.empty());
  EXPECT_EQ(own.document->module.name, "store");
  EXPECT_TRUE(own.document->definitions.types.empty());
  EXPECT_EQ(own.document->imports.size(), 1u);
}

TEST(CompileDriver, LongImportChainThroughEveryStage) {
  constexpr int kModules = 2000;
  std::vector<ProjectInput> inputs;
  for (int i = 0; i < kModules; ++i) {
    std::string text = "module m" + std::to_string(i) + "\n";
    if (i + 1 < kModules) {
      text += "import type T" + std::to_string(i + 1) + " from m" + std::to_string(i + 1) + "\n";
    }
    text += "type T" + std::to_string(i) + "\n    count is Int\n";
    inputs.push_back({"m" + std::to_string(i) + ".kv", std::move(text)});
  }
  const CompileOutcome outcome = compile_project("m0.kv", inputs);
  ASSERT_TRUE(outcome.document) << outcome.diagnostics.front().message;
  // Only the imported type is drawn on; the entry's import names it.
  EXPECT_EQ(outcome.document->definitions.types.size(), 2u);

  const std::string last = std::to_string(kModules - 1);
  inputs.back().source_text =
      "module m" + last + "\nimport type T0 from m0\ntype T" + last + "\n    count is Int\n";
  const CompileOutcome cycle = compile_project("m0.kv", inputs);
  EXPECT_EQ(codes(cycle), std::vector<std::string>{"ImportCycleDetected"});
}

// Each module's document is cut to what the project draws from it only once every module
// importing it is lowered: here `a` comes before `b`, which alone needs a's Y.
TEST(CompileDriver, AModuleIsCutAfterEveryModuleThatImportsIt) {
  const std::string call =
      "    gives Int\n    do\n        {}\n            into value\n"
      "        give value\n";
  const auto calling = [&](std::string_view callee) {
    std::string body = call;
    body.replace(body.find("{}"), 2, callee);
    return body;
  };
  const std::vector<ProjectInput> inputs = {
      {"entry.kv", "module entry\nimport function G from b\n\nfunction Main\n" + calling("G")},
      {"a.kv",
       "module a\n\nfunction Y\n    gives Int\n    do\n        give 1\n\n"
       "function Unreached\n    gives Int\n    do\n        give 2\n"},
      {"b.kv", "module b\nimport function Y from a\n\nfunction G\n" + calling("Y")},
  };
  const CompileOutcome outcome = compile_project("entry.kv", inputs);
  ASSERT_TRUE(outcome.document) << outcome.diagnostics.front().message;
  std::vector<std::string> functions;
  for (const air::AirFunction& function : outcome.document->definitions.functions) {
    functions.push_back(function.id);
  }
  EXPECT_EQ(functions,
            (std::vector<std::string>{"function:entry/Main", "function:a/Y", "function:b/G"}));
}

// A module is lowered as soon as what it reads of other modules is there, and cut at once to
// what the modules taken so far draw from it. Whatever the order of the inputs, the project is
// the same.
TEST(CompileDriver, ModulesTakenInAnyOrderMakeTheSameProject) {
  const std::vector<std::vector<ProjectInput>> projects = {
      // The entry reads c's Person through b, and d's Address through c.
      {{"entry.kv",
        "module entry\nimport function Make from b\n\nfunction Main\n    gives Text\n    do\n"
        "        Make\n            into person\n        give person.home.city\n"},
       {"b.kv",
        "module b\nimport type Person from c\nimport type Address from d\n\nfunction Make\n"
        "    gives Person\n    do\n        give record Person {home as record Address "
        "{city as \"x\"}}\n"},
       {"c.kv", "module c\nimport type Address from d\n\ntype Person\n    home is Address\n"},
       {"d.kv", "module d\n\ntype Address\n    city is Text\n"}},
      // a's Run is only looked up as a caller of the entry's agent, until b imports it.
      {{"entry.kv",
        "module entry\nimport strategy Main from b\n\nagent Helper\n    takes goal as Text\n"
        "    gives Text\n    description \"Helps\"\n    responsibility \"Helping\"\n"
        "    callable_by strategy a.Run\n"},
       {"a.kv", "module a\n\nstrategy Run\n    gives Text\n    do\n        give \"run\"\n"},
       {"b.kv",
        "module b\nimport strategy Run from a\n\nstrategy Main\n    gives Text\n    uses Run\n"
        "    do\n        Run\n            into ran\n        give ran\n"}},
  };
  for (std::vector<ProjectInput> inputs : projects) {
    std::ranges::sort(inputs, {}, &ProjectInput::source_id);
    std::optional<air::AirDocument> first;
    do {
      const CompileOutcome outcome = compile_project("entry.kv", inputs);
      ASSERT_EQ(codes(outcome), std::vector<std::string>{}) << outcome.diagnostics[0].message;
      ASSERT_TRUE(outcome.document);
      if (!first) {
        first = outcome.document;
      } else {
        EXPECT_EQ(*outcome.document, *first)
            << inputs[0].source_id << inputs[1].source_id << inputs[2].source_id;
      }
    } while (std::ranges::next_permutation(inputs, {}, &ProjectInput::source_id).found);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->definitions.types.size() + first->definitions.strategies.size(), 2u);
  }
}

// The benchmark's generated projects must compile through assembly without a finding.
TEST(CompileDriver, GeneratedBenchmarkProjectCompilesCleanly) {
  std::vector<ProjectInput> inputs;
  for (bench::GeneratedFile& file : bench::generate_project(40000, 3)) {
    inputs.push_back({"/bench/" + file.path, std::move(file.text)});
  }
  const CompileOutcome outcome = compile_project(inputs.front().source_id, inputs);
  EXPECT_EQ(codes(outcome), std::vector<std::string>{});
  ASSERT_TRUE(outcome.document);
  EXPECT_EQ(outcome.document->module.name, "main");
  EXPECT_EQ(outcome.document->imports.size(), 2u);
}

}  // namespace
}  // namespace kavor::project
