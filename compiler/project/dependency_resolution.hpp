#pragma once

// Copies the definitions that the project draws on from other modules into the
// project document, each once and after what it depends on.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "air/diagnostic.hpp"
#include "air/model.hpp"
#include "project/module_index.hpp"

namespace kavor::project {

struct DependencyResolutionContext {
  // project starts as a copy of the entry module's document; the sets are filled from it.
  DependencyResolutionContext(const ProjectModuleIndex& index, air::AirDocument project_document);

  std::vector<std::string> resolving;  // outermost first
  TextSet resolving_set;               // the same texts, for lookups
  std::vector<air::Diagnostic> diagnostics;
  const ProjectModuleIndex& modules;
  ProjectLookup lookup;
  air::AirDocument project;
  TextSet import_targets;  // target_ref of every import of project
  TextSet resolved;        // id of every definition of project, triggers included
  TextSet graphs;          // id of every graph of project
  std::unordered_set<air::AirId, air::AirIdHash>
      trace_points;  // id of every trace point of project

  // Positions in project.execution_graphs by owner_ref, for the memory-access walk;
  // graphs_indexed counts the graphs entered so far (the list only grows).
  kavor::index::TextMap<std::vector<std::size_t>> graphs_by_owner;
  std::size_t graphs_indexed = 0;
};

// Resolves a reference and everything it depends on, once. Works with an explicit
// stack, so dependency chains of any length are safe.
void resolve_dependency_ref(DependencyResolutionContext& context, std::string_view reference,
                            const air::SourceRef& at);

// resolve_dependency_ref, only for texts that start with a definition prefix.
void resolve_definition_ref_if_any(DependencyResolutionContext& context, std::string_view text,
                                   const air::SourceRef& at);

// Resolves the declared type inside list: and optional: wrappers, if any.
void resolve_type_ref_if_declared(DependencyResolutionContext& context, std::string_view type_ref,
                                  const air::SourceRef& at);

// Resolves every reference of one graph's nodes and expressions, with the agent-caller
// and memory-scope checks at its call nodes; the owner is the graph's owner_ref.
void resolve_graph_dependencies(DependencyResolutionContext& context,
                                const air::AirFlowGraph& graph);

// Adds the graph and every module's trace points of it to the project, each once.
void add_graph_to_project(DependencyResolutionContext& context, const air::AirFlowGraph& graph);

// The ImportDeclarationNotFound finding of every callable_by caller of the agent that no
// module declares, in rule order.
void check_agent_callers(const ProjectLookup& lookup, const air::AirAgent& agent,
                         std::vector<air::Diagnostic>& out);

// True for a text that starts with one of the eight definition kind prefixes.
bool is_definition_ref(std::string_view text);

// The declared type's id inside list: and optional: wrappers, if the text names one.
std::optional<std::string_view> declared_type_of(std::string_view type_ref);

// The module part of an id: the text between its first ":" and the next "/".
std::optional<std::string_view> module_of_id(std::string_view id);

}  // namespace kavor::project
