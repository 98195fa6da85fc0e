// Assembling the project document from the entry module's records and all they reach.

#include "project/assembly.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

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

namespace {

// Room in each list of the project document for every record of every module, the most
// dependency resolution can add, so that growing the document never moves a record.
void make_room(air::AirDocument& project, std::span<const air::AirDocument* const> modules) {
  // `list_of` picks one list of a document, the project's or a module's.
  const auto room = [&](auto list_of) {
    std::size_t count = 0;
    for (const air::AirDocument* module : modules) count += list_of(*module).size();
    list_of(project).reserve(count);
  };
  room([](auto& document) -> auto& { return document.imports; });
  room([](auto& document) -> auto& { return document.execution_graphs; });
  room([](auto& document) -> auto& { return document.trace_points; });
  for_each_definition_type([&]<class T>(std::type_identity<T>) {
    room([](auto& document) -> auto& { return document.definitions.*definition_list<T>; });
  });
}

// taken: the entry module's document, to become the project document; null to copy it.
CompileOutcome assemble(ProjectModuleIndex& index, air::AirDocument* taken) {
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

  // Everything below reads the entry module's own records, never those added to the project:
  // by position, below the counts the entry document starts with. A taken document keeps its
  // records in place (make_room), so the lookup, built before the move, still finds them.
  const std::size_t own_agents = entry.definitions.agents.size();
  const std::size_t own_imports = entry.imports.size();
  const std::size_t own_graphs = entry.execution_graphs.size();
  const std::size_t own_triggers = entry.definitions.triggers.size();
  if (taken != nullptr) make_room(*taken, index.order);
  DependencyResolutionContext context =
      taken != nullptr ? DependencyResolutionContext(index, *taken, TakeEntryDocument{})
                       : DependencyResolutionContext(index, entry);
  const air::AirDocument& own = taken != nullptr ? context.project : entry;
  for (std::size_t at = 0; at < own_agents; ++at) {
    check_agent_callers(context.lookup, own.definitions.agents[at], context.diagnostics);
  }
  for (std::size_t at = 0; at < own_imports; ++at) {
    const air::AirImport& import = own.imports[at];
    resolve_dependency_ref(context, import.target_ref, import.source_ref);
  }
  for (std::size_t at = 0; at < own_graphs; ++at) {
    resolve_graph_dependencies(context, own.execution_graphs[at]);
  }
  for (std::size_t at = 0; at < own_triggers; ++at) {
    const air::AirTrigger& trigger = own.definitions.triggers[at];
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
    // The project starts with the entry's own limits; a taken document holds them no more.
    if (module->second == taken) continue;
    merge_run_limits(project, *module->second);
  }

  if (!index.diagnostics.empty()) return failed(index);
  return CompileOutcome{std::move(project), {}};
}

}  // namespace

CompileOutcome assemble_project_document(ProjectModuleIndex& index) {
  return assemble(index, nullptr);
}

CompileOutcome assemble_project_air(std::string_view entry_module_name,
                                    const std::vector<air::AirDocument>& module_documents) {
  ProjectModuleIndex index = index_project_modules(entry_module_name, module_documents);
  return assemble_project_document(index);
}

CompileOutcome assemble_project_air(std::string_view entry_module_name,
                                    std::vector<air::AirDocument>&& module_documents) {
  ProjectModuleIndex index = index_project_modules(entry_module_name, module_documents);
  air::AirDocument* taken = nullptr;
  if (const auto entry = index.modules.find(index.entry_module); entry != index.modules.end()) {
    for (air::AirDocument& document : module_documents) {
      if (&document == entry->second) taken = &document;
    }
  }
  return assemble(index, taken);
}

}  // namespace kavor::project
