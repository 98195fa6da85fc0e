#pragma once

// Hand-built module documents for the assembly tests: ids, graph ids and trace points
// follow the lowering's forms; every record gets its own source position.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "air/diagnostic.hpp"
#include "air/model.hpp"

namespace kavor::project::testing {

// A position in the named source, told apart by its line.
air::SourceRef at(std::string_view source, std::uint64_t line);

// A call-like node of the given kind; its position is at("node", line).
air::AirFlowNode node(air::AirFlowNodeKind kind, std::string target, std::uint64_t line = 0);

class ModuleBuilder {
 public:
  explicit ModuleBuilder(std::string name);

  // "<kind>:<module>/<name>"
  std::string id(std::string_view kind, std::string_view name) const;

  ModuleBuilder& import(std::string kind, std::string name, std::string from_module);
  ModuleBuilder& run_limit(std::string name, std::uint64_t value);

  air::AirType& type(std::string name, std::vector<std::string> field_types = {});
  air::AirConstant& constant(std::string name, std::string type_ref);
  air::AirMemory& memory(std::string name);
  air::AirTool& tool(std::string name, std::vector<air::AirMemoryAccess> accesses = {});
  air::AirFunction& function(std::string name, std::vector<air::AirFlowNode> nodes = {});
  air::AirSkill& skill(std::string name, std::vector<air::AirFlowNode> nodes = {},
                       std::vector<air::AirMemoryScope> scopes = {});
  air::AirStrategy& strategy(std::string name, std::vector<air::AirFlowNode> nodes = {});
  air::AirAgent& agent(std::string name, std::vector<std::string> uses = {},
                       std::vector<std::string> callers = {});
  air::AirTrigger& trigger(std::string name, std::string target_ref);

  air::AirDocument document;

 private:
  air::SourceRef next_at();
  // Adds the graph "graph:<owner>" with the nodes and a scope-entry trace point.
  std::string add_graph(const std::string& owner, std::vector<air::AirFlowNode> nodes);

  std::uint64_t line_ = 0;
};

// "<CodeName>: <message>" for each diagnostic.
std::vector<std::string> describe(const std::vector<air::Diagnostic>& diagnostics);

}  // namespace kavor::project::testing
