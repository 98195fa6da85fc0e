// Assembling hand-built module documents, cut to what the project can draw from them.

#include "assembly_fixture.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "project/assembly.hpp"
#include "project/reached_records.hpp"

namespace kavor::project::testing {

namespace {

// The documents cut to what the project can draw from them: the entry's document whole, the
// others as one group. (The compile driver cuts in smaller groups, importers first; hand-built
// documents may name modules they do not import, which lowered ones never do.)
std::vector<air::AirDocument> cut_to_reached(std::vector<air::AirDocument> documents) {
  index::CallableByTable callers;
  for (const air::AirDocument& document : documents) {
    for (const air::AirAgent& agent : document.definitions.agents) {
      callers[agent.id] = agent.callable_by;
    }
  }
  ReachedRecords reached;
  reached.add_callers(callers);
  std::vector<air::AirDocument*> others;
  for (air::AirDocument& document : documents) {
    reached.add_imports(document);
    if (&document != &documents.front()) others.push_back(&document);
  }
  reached.add_named_ids(documents.front());
  reached.cut(others);
  return documents;
}

}  // namespace

lowering::CompileOutcome assemble(const std::vector<ModuleBuilder>& modules) {
  std::vector<air::AirDocument> documents;
  for (const ModuleBuilder& module : modules) documents.push_back(module.document);
  const std::string entry = documents.front().module.name;
  const lowering::CompileOutcome copied = assemble_project_air(entry, documents);
  std::vector<air::AirDocument> uncut = documents;
  // Taking the documents over gives the same project and the same findings, in order.
  lowering::CompileOutcome taken = assemble_project_air(entry, std::move(documents));
  EXPECT_EQ(taken.document, copied.document);
  EXPECT_EQ(taken.diagnostics, copied.diagnostics);
  // So does every document cut to what the project can draw from it.
  const lowering::CompileOutcome cut =
      assemble_project_air(entry, cut_to_reached(std::move(uncut)));
  EXPECT_EQ(cut.document, copied.document);
  EXPECT_EQ(cut.diagnostics, copied.diagnostics);
  return taken;
}

}  // namespace kavor::project::testing
