// Builders of hand-made AIR module documents for the project tests.

#include "air_builders.hpp"

#include <utility>

namespace kavor::project::testing {

air::SourceRef at(std::string_view source, std::uint64_t line) {
  return air::SourceRef{std::string(source), line * 10, line * 10 + 5, line, 0, line, 5};
}

// An empty target leaves target_ref at its default, which the tests use for target-less kinds such
// as Bind or Branch. The id stays empty until add_graph numbers the node. Every node is placed in
// the source "node", so tests compare node positions with at("node", line).
air::AirFlowNode node(air::AirFlowNodeKind kind, std::string target, std::uint64_t line) {
  air::AirFlowNode made;
  made.kind = kind;
  if (!target.empty()) made.target_ref = std::move(target);
  made.source_ref = at("node", line);
  return made;
}

ModuleBuilder::ModuleBuilder(std::string name) {
  document.module.id = "module:" + name;
  document.module.source_ref = at(name, 0);
  document.module.name = std::move(name);
}

// For example, in module "b" the call id("type", "T") gives "type:b/T".
std::string ModuleBuilder::id(std::string_view kind, std::string_view name) const {
  return std::string(kind) + ":" + document.module.name + "/" + std::string(name);
}

air::SourceRef ModuleBuilder::next_at() {
  return at(document.module.name, ++line_);
}

// The target is built before kind, name and from_module are moved from. A "define" import targets
// a constant id, so import("define", "K", "c") gives "constant:c/K", while import("function", "F",
// "b") gives "function:b/F". The call returns the builder so that imports can be chained.
ModuleBuilder& ModuleBuilder::import(std::string kind, std::string name, std::string from_module) {
  air::AirImport made;
  made.target_ref =
      (kind == "define" ? std::string("constant") : kind) + ":" + from_module + "/" + name;
  made.kind = std::move(kind);
  made.name = std::move(name);
  made.from_module = std::move(from_module);
  made.source_ref = next_at();
  document.imports.push_back(std::move(made));
  return *this;
}

ModuleBuilder& ModuleBuilder::run_limit(std::string name, std::uint64_t value) {
  // The budgets are created on the first limit. A second limit with the same name overwrites the
  // value and the position.
  if (!document.budgets) document.budgets.emplace();
  document.budgets->run[std::move(name)] = air::AirRunLimit{value, next_at()};
  return *this;
}

air::AirType& ModuleBuilder::type(std::string name, std::vector<std::string> field_types) {
  air::AirType made;
  made.id = id("type", name);
  for (std::size_t i = 0; i < field_types.size(); ++i) {
    made.fields.push_back(
        air::AirTypeField{"f" + std::to_string(i), std::move(field_types[i]), {}, {}, next_at()});
  }
  made.name = std::move(name);
  made.source_ref = next_at();
  return document.definitions.types.emplace_back(std::move(made));
}

air::AirConstant& ModuleBuilder::constant(std::string name, std::string type_ref) {
  air::AirConstant made;
  made.id = id("constant", name);
  made.name = std::move(name);
  made.type_ref = std::move(type_ref);
  made.source_ref = next_at();
  return document.definitions.constants.emplace_back(std::move(made));
}

air::AirMemory& ModuleBuilder::memory(std::string name) {
  // The name is copied into both the id and the name field rather than moved, because both are
  // built in one braced initializer.
  return document.definitions.memories.emplace_back(
      air::AirMemory{id("memory", name), name, next_at()});
}

air::AirTool& ModuleBuilder::tool(std::string name, std::vector<air::AirMemoryAccess> accesses) {
  air::AirTool made;
  made.id = id("tool", name);
  made.name = std::move(name);
  made.memory_accesses = std::move(accesses);
  made.source_ref = next_at();
  return document.definitions.tools.emplace_back(std::move(made));
}

// Nodes are numbered from 1 within the graph. For example, owner "function:e/F" gives the graph
// "graph:function:e/F", whose first node is "node:graph:function:e/F:1" and whose trace point is
// "trace:graph:function:e/F:1". Each graph gets exactly one scope-entry trace point.
std::string ModuleBuilder::add_graph(const std::string& owner,
                                     std::vector<air::AirFlowNode> nodes) {
  air::AirFlowGraph graph;
  graph.id = "graph:" + owner;
  graph.owner_ref = owner;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    nodes[i].id = "node:" + graph.id + ":" + std::to_string(i + 1);
  }
  // An empty node list gives the placeholder entry "missing-entry" instead of an empty id.
  graph.entry_node_id = nodes.empty() ? "missing-entry" : nodes.front().id;
  graph.nodes = std::move(nodes);
  graph.source_ref = next_at();
  air::AirTracePoint point;
  point.id = "trace:" + graph.id + ":1";
  point.owner_ref = graph.id;
  point.anchor_kind = air::AirTraceAnchorKind::ScopeEntry;
  document.trace_points.push_back(std::move(point));
  document.execution_graphs.push_back(std::move(graph));
  // The id is rebuilt here because graph has already been moved into the document.
  return "graph:" + owner;
}

// The body graph is added before the function takes its own position, so the graph's line comes
// first. The function's id is used as the graph's owner.
air::AirFunction& ModuleBuilder::function(std::string name, std::vector<air::AirFlowNode> nodes) {
  air::AirFunction made;
  made.id = id("function", name);
  made.name = std::move(name);
  made.body_graph_ref = add_graph(made.id, std::move(nodes));
  made.source_ref = next_at();
  return document.definitions.functions.emplace_back(std::move(made));
}

air::AirSkill& ModuleBuilder::skill(std::string name, std::vector<air::AirFlowNode> nodes,
                                    std::vector<air::AirMemoryScope> scopes) {
  air::AirSkill made;
  made.id = id("skill", name);
  made.name = std::move(name);
  made.memory_scopes = std::move(scopes);
  // The flow graph is named after the skill's id, as with functions and strategies.
  made.flow_graph_ref = add_graph(made.id, std::move(nodes));
  made.source_ref = next_at();
  return document.definitions.skills.emplace_back(std::move(made));
}

air::AirStrategy& ModuleBuilder::strategy(std::string name, std::vector<air::AirFlowNode> nodes) {
  air::AirStrategy made;
  made.id = id("strategy", name);
  made.name = std::move(name);
  made.flow_graph_ref = add_graph(made.id, std::move(nodes));
  made.source_ref = next_at();
  return document.definitions.strategies.emplace_back(std::move(made));
}

// Every agent gets the fixed responsibility "helps". Each use is stored twice: once as plain text
// and once with its own position. The plain copy is taken before the move.
air::AirAgent& ModuleBuilder::agent(std::string name, std::vector<std::string> uses,
                                    std::vector<std::string> callers) {
  air::AirAgent made;
  made.id = id("agent", name);
  made.name = std::move(name);
  made.responsibility = "helps";
  for (std::string& use : uses) {
    made.uses.push_back(use);
    made.use_refs.push_back(air::AirUseRef{std::move(use), next_at()});
  }
  for (std::string& caller : callers) {
    // The caller's kind is the text before the first ':'. For example, "strategy:e/Plan" gives
    // "strategy", and a caller with no ':' such as "Ghost" keeps the whole text as its kind.
    std::string kind = caller.substr(0, caller.find(':'));
    made.callable_by.push_back(air::AirCallableBy{std::move(caller), std::move(kind), next_at()});
  }
  made.source_ref = next_at();
  return document.definitions.agents.emplace_back(std::move(made));
}

// The event, the limits and target_kind "strategy" are fixed whatever target_ref names. The event,
// the limits and the trigger each take their own position, in that order.
air::AirTrigger& ModuleBuilder::trigger(std::string name, std::string target_ref) {
  air::AirTrigger made;
  made.id = id("trigger", name);
  made.name = std::move(name);
  made.event = air::AirTriggerEvent{"request", "/run", next_at()};
  made.target_ref = std::move(target_ref);
  made.target_kind = "strategy";
  made.limits = air::AirTriggerLimits{10, 1000, next_at()};
  made.source_ref = next_at();
  return document.definitions.triggers.emplace_back(std::move(made));
}

// The diagnostics keep their order, so tests can compare the whole sequence of findings at once.
std::vector<std::string> describe(const std::vector<air::Diagnostic>& diagnostics) {
  std::vector<std::string> lines;
  for (const air::Diagnostic& diagnostic : diagnostics) {
    lines.push_back(std::string(air::diagnostic_code_name(diagnostic.code)) + ": " +
                    diagnostic.message);
  }
  return lines;
}

}  // namespace kavor::project::testing
