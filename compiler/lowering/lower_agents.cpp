// Lowering an agent, with the checks on the agents and tools it selects.

#include <fmt/format.h>

#include <cstddef>
#include <utility>

#include "lowering/lower_callables.hpp"

namespace kavor::lowering {

namespace {

// A selected agent must name this agent among its callers; a selected tool's memory
// accesses must each be covered by a scope of this agent with the same access.
void check_selection(index::ModuleDeclarationIndex& index, const std::string& id,
                     const std::string& selected, const index::MemoryScopeSet& scopes,
                     const air::SourceRef& where) {
  // The callers set is consulted only when the selected target has `callable_by` rules at all. A
  // target with no rules may be selected by any agent.
  if (index.cross_module.callable_by_rules(selected) != nullptr) {
    const index::TextSet* callers = index.cross_module.callable_by_callers(selected);
    // A missing callers set is treated the same as a set that lacks this agent.
    if (callers == nullptr || !callers->contains(id)) {
      index::report(
          index, air::DiagnosticCode::AgentCallerNotAllowed,
          fmt::format("agent `{}` cannot select `{}` without a matching `callable_by` rule", id,
                      selected),
          where);
    }
  }
  const auto* accesses = index.cross_module.tool_memory_accesses(selected);
  // A selected target with no recorded tool memory accesses ends the check here.
  if (accesses == nullptr) return;
  // uncovered_accesses yields indexes into *accesses, and each index gives its own finding. A tool
  // with two uncovered accesses therefore reports twice.
  for (const std::size_t at : index::uncovered_accesses(*accesses, scopes)) {
    const air::AirMemoryAccess& access = (*accesses)[at];
    index::report(index, air::DiagnosticCode::OwnerMemoryScopeMissing,
                  fmt::format("agent `{}` cannot select `{}` without scope `{}` `{}`", id, selected,
                              access.memory_ref, access.access),
                  where);
  }
}

}  // namespace

air::AirAgent lower_agent(index::ModuleDeclarationIndex& index, const syntax::AgentDecl& agent,
                          const syntax::SourceFile& source_id) {
  air::AirAgent lowered;
  lowered.id =
      index::make_declaration_id(index::DeclarationKind::agent, index.module_name, agent.name);
  lowered.name = agent.name;
  lowered.description = agent.description;
  lowered.responsibility = agent.responsibility;
  lowered.source_ref = syntax::to_source_ref(agent.source_ref, source_id);

  // Unknown uses are reported inside resolve_use_refs and left out, so only resolved ids reach the
  // selection checks below.
  auto uses = resolve_use_refs(index, agent.uses, source_id);
  lowered.uses = std::move(uses.uses);
  lowered.use_refs = std::move(uses.use_refs);
  // The rules are looked up by this agent's own id and are copied only when present.
  if (const auto* rules = index.cross_module.callable_by_rules(lowered.id)) {
    lowered.callable_by = *rules;
  }
  lowered.memory_scopes = lower_memory_scopes(index, agent.memory_scopes, source_id);
  // The set is built from the lowered scopes, so a scope rejected while lowering cannot cover a
  // selected tool's access.
  const index::MemoryScopeSet scopes = index::memory_scope_set(lowered.memory_scopes);
  for (const auto& selected : lowered.uses) {
    check_selection(index, lowered.id, selected, scopes, lowered.source_ref);
  }

  // An agent without `gives` and without `takes` gets no signature and no finding. An agent with
  // `takes` but no `gives` gets a finding and its signature is not set.
  if (agent.output_type) {
    lowered.signature =
        lower_optional_signature(index, agent.parameters, agent.output_type, source_id);
  } else if (!agent.parameters.empty()) {
    index::report(
        index, air::DiagnosticCode::MissingAgentInterfaceOutput,
        fmt::format("agent `{}` declares an interface with `takes` but no `gives`", agent.name),
        lowered.source_ref);
  }
  return lowered;
}

}  // namespace kavor::lowering
