#include "project/assembly.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "project/cross_module_checks.hpp"
#include "project/dependency_resolution.hpp"
#include "project/import_walk.hpp"
#include "project/trigger_checks.hpp"

namespace kavor::project {

namespace {

CompileOutcome failed(const ProjectModuleIndex& index) {
  return CompileOutcome{std::nullopt, index.diagnostics};
}

TextSet referenced_ids(const air::AirDefinitions& definitions) {
  TextSet ids;
  const auto add = [&](const auto& records) {
    for (const auto& record : records) ids.insert(record.id);
  };
  add(definitions.functions);
  add(definitions.tools);
  add(definitions.skills);
  add(definitions.agents);
  add(definitions.strategies);
  return ids;
}

}  // namespace

std::vector<std::string> contributing_modules(std::string_view entry_module,
                                              const TextSet& referenced_ids,
                                              const TextSet& reached_modules) {
  TextSet named;
  for (const std::string& id : referenced_ids) {
    if (const auto module = index::declaration_id_module(id)) named.emplace(*module);
  }
  std::vector<std::string> modules;
  for (const std::string& module : reached_modules) {
    if (module == entry_module || named.contains(module)) modules.push_back(module);
  }
  std::ranges::sort(modules);
  return modules;
}

void merge_run_limits(air::AirDocument& project, const air::AirDocument& module) {
  if (!module.budgets) return;
  if (!project.budgets) project.budgets.emplace();
  for (const auto& [name, limit] : module.budgets->run) {
    const auto [present, inserted] = project.budgets->run.try_emplace(name, limit);
    if (!inserted && present->second.value > limit.value) present->second = limit;
  }
}

CompileOutcome assemble_project_document(ProjectModuleIndex& index) {
  const auto entry_slot = index.modules.find(index.entry_module);
  if (entry_slot == index.modules.end()) {
    report(index, air::DiagnosticCode::ProjectEntryModuleNotFound,
           fmt::format("entry module `{}` is not present in explicit project input",
                       index.entry_module),
           std::nullopt);
    return failed(index);
  }
  const air::AirDocument& entry = *entry_slot->second;

  std::vector<std::string> path;
  TextSet reached;
  walk_project_imports(index, entry, path, reached);
  if (!index.diagnostics.empty()) return failed(index);

  // Everything below reads the entry module's own document, never the growing copy.
  DependencyResolutionContext context(index, entry);
  for (const air::AirAgent& agent : entry.definitions.agents) {
    check_agent_callers(context.lookup, agent, context.diagnostics);
  }
  for (const air::AirImport& import : entry.imports) {
    resolve_dependency_ref(context, import.target_ref, import.source_ref);
  }
  for (const air::AirFlowGraph& graph : entry.execution_graphs) {
    resolve_graph_dependencies(context, graph);
  }
  for (const air::AirTrigger& trigger : entry.definitions.triggers) {
    resolve_dependency_ref(context, trigger.target_ref, trigger.source_ref);
    check_trigger_arguments(context, trigger);
  }
  // The project document is complete; the memory walk only reads it.
  const std::vector<air::AirAgent>& agents = context.project.definitions.agents;
  for (const air::AirAgent& agent : agents) {
    TextSet visited;
    for (const air::AirUseRef& use : agent.use_refs) {
      check_graph_memory_access(context, agent.id, use.target_ref, use.source_ref, visited);
    }
  }
  std::ranges::move(context.diagnostics, std::back_inserter(index.diagnostics));

  air::AirDocument& project = context.project;
  const TextSet ids = referenced_ids(project.definitions);
  for (const std::string& name : contributing_modules(index.entry_module, ids, reached)) {
    const auto module = index.modules.find(name);
    if (module == index.modules.end()) {
      std::fputs("internal error: every module reached by the import walk is indexed\n", stderr);
      std::abort();
    }
    merge_run_limits(project, *module->second);
  }

  if (!index.diagnostics.empty()) return failed(index);
  return CompileOutcome{std::move(project), {}};
}

CompileOutcome assemble_project_air(std::string_view entry_module_name,
                                    const std::vector<air::AirDocument>& module_documents) {
  ProjectModuleIndex index = index_project_modules(entry_module_name, module_documents);
  return assemble_project_document(index);
}

}  // namespace kavor::project
