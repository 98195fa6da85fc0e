#include "assembly_fixture.hpp"

#include "project/assembly.hpp"

namespace kavor::project::testing {

lowering::CompileOutcome assemble(const std::vector<ModuleBuilder>& modules) {
  std::vector<air::AirDocument> documents;
  for (const ModuleBuilder& module : modules) documents.push_back(module.document);
  return assemble_project_air(documents.front().module.name, documents);
}

}  // namespace kavor::project::testing
