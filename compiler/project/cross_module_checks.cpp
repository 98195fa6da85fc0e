// Checks across modules: agent callers, agent calls and memory accesses against memory scopes.

#include "project/cross_module_checks.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace kavor::project {

// Searches the definition list that the kind part of each caller_ref selects. A caller_ref whose
// kind cannot be read, or that is not found there, gives one ImportDeclarationNotFound finding. A
// duplicated rule is reported once per copy.
void check_agent_callers(const ProjectLookup& lookup, const air::AirAgent& agent,
                         std::vector<air::Diagnostic>& out) {
  for (const air::AirCallableBy& rule : agent.callable_by) {
    bool present = false;
    if (const auto kind = index::declaration_id_kind(rule.caller_ref)) {
      with_definition_type(*kind, [&]<class T>(std::type_identity<T>) {
        present = static_cast<bool>(lookup.find<T>(rule.caller_ref));
      });
    }
    if (present) continue;
    out.push_back(air::Diagnostic{
        air::DiagnosticCode::ImportDeclarationNotFound,
        fmt::format("agent `{}` declares callable_by caller `{}` that is not present in the "
                    "assembled project",
                    agent.id, rule.caller_ref),
        rule.source_ref});
  }
}

// Gives no finding when agent_ref names no agent in the lookup. owner must equal some caller_ref
// exactly.
void check_agent_call(const ProjectLookup& lookup, CallCheckLookups& lookups,
                      std::string_view owner, std::string_view agent_ref, const air::SourceRef& at,
                      std::vector<air::Diagnostic>& out) {
  const Located<air::AirAgent> agent = lookup.find<air::AirAgent>(agent_ref);
  if (!agent) return;
  // The set of callers of each agent is built on first use and kept in lookups. Later calls for
  // the same agent only look it up in the set.
  auto callers = lookups.callers_by_agent.find(agent_ref);
  if (callers == lookups.callers_by_agent.end()) {
    callers = lookups.callers_by_agent.emplace(std::string(agent_ref), TextSet{}).first;
    for (const air::AirCallableBy& rule : agent.record->callable_by) {
      callers->second.insert(rule.caller_ref);
    }
  }
  if (callers->second.contains(owner)) return;
  out.push_back(air::Diagnostic{
      air::DiagnosticCode::AgentCallerNotAllowed,
      fmt::format("`{}` cannot call agent `{}` without a matching `callable_by` rule", owner,
                  agent_ref),
      at});
}

namespace {

// The memory scopes of a skill, agent or strategy; nothing for any other owner.
const std::vector<air::AirMemoryScope>* memory_scopes_of(const ProjectLookup& lookup,
                                                         std::string_view owner) {
  // Tried in order skill, agent, strategy; the first record found gives the scopes.
  if (const auto skill = lookup.find<air::AirSkill>(owner)) return &skill.record->memory_scopes;
  if (const auto agent = lookup.find<air::AirAgent>(owner)) return &agent.record->memory_scopes;
  if (const auto strategy = lookup.find<air::AirStrategy>(owner)) {
    return &strategy.record->memory_scopes;
  }
  return nullptr;
}

using UncoveredByTool = kavor::index::TextMap<std::vector<std::size_t>>;

// The (memory_ref, access) of each memory scope of the owner, collected on first use.
const index::MemoryScopeSet& scopes_of(const ProjectLookup& lookup, CallCheckLookups& lookups,
                                       std::string_view owner) {
  // An owner without memory scopes caches an empty set, so every access of any tool it reaches
  // counts as uncovered.
  auto found = lookups.scopes_by_owner.find(owner);
  if (found != lookups.scopes_by_owner.end()) return found->second;
  const std::vector<air::AirMemoryScope>* declared = memory_scopes_of(lookup, owner);
  return lookups.scopes_by_owner
      .emplace(std::string(owner),
               declared ? index::memory_scope_set(*declared) : index::MemoryScopeSet{})
      .first->second;
}

}  // namespace

void check_memory_access_scope(const ProjectLookup& lookup, CallCheckLookups& lookups,
                               std::string_view owner, std::string_view tool_ref,
                               const air::SourceRef& at, std::vector<air::Diagnostic>& out) {
  // An unknown tool, or one without memory accesses, returns before anything is cached.
  const Located<air::AirTool> tool = lookup.find<air::AirTool>(tool_ref);
  if (!tool || tool.record->memory_accesses.empty()) return;
  auto by_tool = lookups.uncovered_accesses.find(owner);
  if (by_tool == lookups.uncovered_accesses.end()) {
    by_tool = lookups.uncovered_accesses.emplace(std::string(owner), UncoveredByTool{}).first;
  }
  auto uncovered = by_tool->second.find(tool_ref);
  // The uncovered positions are computed once per (owner, tool) pair and reused. Findings are
  // still emitted on every call, each at its own site.
  if (uncovered == by_tool->second.end()) {
    uncovered = by_tool->second
                    .emplace(std::string(tool_ref),
                             index::uncovered_accesses(tool.record->memory_accesses,
                                                       scopes_of(lookup, lookups, owner)))
                    .first;
  }
  // Positions index the tool's memory_accesses; each one gives one finding.
  for (const std::size_t position : uncovered->second) {
    const air::AirMemoryAccess& access = tool.record->memory_accesses[position];
    out.push_back(air::Diagnostic{
        air::DiagnosticCode::OwnerMemoryScopeMissing,
        fmt::format("`{}` cannot access `{}` with `{}` without an explicit memory scope", owner,
                    access.memory_ref, access.access),
        at});
  }
}

void check_graph_memory_access(DependencyResolutionContext& context, std::string_view owner,
                               std::string_view reference, const air::SourceRef& at,
                               TextSet& visited) {
  const auto& graphs = context.project.execution_graphs;
  // graphs_indexed counts project graphs already grouped by owner, so each call groups only the
  // graphs added since. The stored indices hold only while earlier graphs are never removed or
  // reordered.
  for (; context.graphs_indexed < graphs.size(); ++context.graphs_indexed) {
    const std::string& graph_owner = graphs[context.graphs_indexed].owner_ref;
    context.graphs_by_owner[graph_owner].push_back(context.graphs_indexed);
  }

  // The graphs of one reached definition, walked node by node.
  struct Walk {
    // Points into graphs_by_owner, which the walk only reads, so the pointer stays valid.
    const std::vector<std::size_t>* graphs;
    std::size_t graph = 0;
    std::size_t node = 0;
  };
  // Depth-first walk on an explicit stack instead of recursion.
  std::vector<Walk> stack;
  const auto reach = [&](std::string_view target, const air::SourceRef& site) {
    // visited comes from the caller and can span several calls. Each target is entered at most
    // once per set, which also stops cycles.
    if (!visited.emplace(target).second) return;
    const auto kind = index::declaration_id_kind(target);
    // An agent ends the walk there: its own graphs are not walked for this owner.
    if (kind == index::DeclarationKind::agent) return;
    // A tool is checked against the owner's scopes, reported at the node where it was reached.
    if (kind == index::DeclarationKind::tool) {
      check_memory_access_scope(context.lookup, context.call_checks, owner, target, site,
                                context.diagnostics);
      return;
    }
    const auto owned = context.graphs_by_owner.find(target);
    // Any other target, unknown kind included, is walked only if it owns graphs.
    if (owned != context.graphs_by_owner.end()) stack.push_back(Walk{&owned->second});
  };

  reach(reference, at);
  while (!stack.empty()) {
    Walk& walk = stack.back();
    // Example: S has one graph with nodes [tool T, skill K]. S is pushed, T is checked, then K's
    // graphs are pushed and finished before S's walk ends.
    if (walk.graph == walk.graphs->size()) {
      stack.pop_back();
      continue;
    }
    const air::AirFlowGraph& graph = graphs[(*walk.graphs)[walk.graph]];
    if (walk.node == graph.nodes.size()) {
      ++walk.graph;
      walk.node = 0;
      continue;
    }
    const air::AirFlowNode& node = graph.nodes[walk.node++];
    if (node.target_ref) reach(*node.target_ref, node.source_ref);
  }
}

}  // namespace kavor::project
