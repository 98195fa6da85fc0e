#include "assembly_fixture.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "project/assembly.hpp"

namespace kavor::project::testing {

lowering::CompileOutcome assemble(const std::vector<ModuleBuilder>& modules) {
  std::vector<air::AirDocument> documents;
  for (const ModuleBuilder& module : modules) documents.push_back(module.document);
  const std::string entry = documents.front().module.name;
  const lowering::CompileOutcome copied = assemble_project_air(entry, documents);
  // Taking the documents over gives the same project and the same findings, in order.
  lowering::CompileOutcome taken = assemble_project_air(entry, std::move(documents));
  EXPECT_EQ(taken.document, copied.document);
  EXPECT_EQ(taken.diagnostics, copied.diagnostics);
  return taken;
}

}  // namespace kavor::project::testing
