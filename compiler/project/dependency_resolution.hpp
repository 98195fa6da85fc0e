#pragma once

// Copies the definitions that the project draws on from other modules into the
// project document, each once and after what it depends on.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "air/model.hpp"
#include "project/resolution_context.hpp"

namespace kavor::project {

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

// True for a text that starts with one of the eight definition kind prefixes.
bool is_definition_ref(std::string_view text);

// The declared type's id inside list: and optional: wrappers, if the text names one.
std::optional<std::string_view> declared_type_of(std::string_view type_ref);

}  // namespace kavor::project
