#pragma once

// Agent-caller and memory-scope rules checked across module boundaries.

#include <string_view>
#include <vector>

#include "air/diagnostic.hpp"
#include "project/module_index.hpp"
#include "project/resolution_context.hpp"

namespace kavor::project {

// The ImportDeclarationNotFound finding of every callable_by caller of the agent that no
// module declares, in rule order.
void check_agent_callers(const ProjectLookup& lookup, const air::AirAgent& agent,
                         std::vector<air::Diagnostic>& out);

// AgentCallerNotAllowed when the called agent has no callable_by rule naming the owner.
// A called agent that no module declares is left to dependency resolution.
void check_agent_call(const ProjectLookup& lookup, CallCheckLookups& lookups,
                      std::string_view owner, std::string_view agent_ref, const air::SourceRef& at,
                      std::vector<air::Diagnostic>& out);

// OwnerMemoryScopeMissing for each memory access of the tool that the owner's memory
// scopes do not cover (same memory, same access), in the tool's order.
void check_memory_access_scope(const ProjectLookup& lookup, CallCheckLookups& lookups,
                               std::string_view owner, std::string_view tool_ref,
                               const air::SourceRef& at, std::vector<air::Diagnostic>& out);

// Follows what the owner (an agent) reaches from the reference through the project's
// graphs down to every tool, checking each tool's accesses against the owner's scopes.
// Each reference is followed once per visited set; agents are not followed.
void check_graph_memory_access(DependencyResolutionContext& context, std::string_view owner,
                               std::string_view reference, const air::SourceRef& at,
                               TextSet& visited);

}  // namespace kavor::project
