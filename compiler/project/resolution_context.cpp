// The dependency resolution context: what the project document holds, and its findings.

#include "project/resolution_context.hpp"

#include <utility>

namespace kavor::project {

DependencyResolutionContext::DependencyResolutionContext(const ProjectModuleIndex& index,
                                                         air::AirDocument project_document)
    : modules(index), lookup(index.order), project(std::move(project_document)) {
  note_project_contents();
}

DependencyResolutionContext::DependencyResolutionContext(const ProjectModuleIndex& index,
                                                         air::AirDocument& entry_document,
                                                         TakeEntryDocument)
    : modules(index), lookup(index.order), project(std::move(entry_document)) {
  note_project_contents();
}

void DependencyResolutionContext::note_project_contents() {
  // These sets are filled only here, from whatever `project` holds at construction. Later
  // additions to `project` must be entered by their callers.
  for (const air::AirImport& import : project.imports) import_targets.insert(import.target_ref);
  const air::AirDefinitions& definitions = project.definitions;
  const auto add_ids = [&](const auto& records) {
    for (const auto& record : records) resolved.insert(record.id);
  };
  add_ids(definitions.types);
  add_ids(definitions.constants);
  add_ids(definitions.functions);
  add_ids(definitions.tools);
  add_ids(definitions.skills);
  add_ids(definitions.agents);
  add_ids(definitions.strategies);
  add_ids(definitions.memories);
  // Triggers are counted as resolved here, although the lookup's tables have no trigger list.
  add_ids(definitions.triggers);
  for (const air::AirFlowGraph& graph : project.execution_graphs) graphs.insert(graph.id);
  for (const air::AirTracePoint& point : project.trace_points) trace_points.insert(point.id);
}

void report(DependencyResolutionContext& context, air::DiagnosticCode code, std::string message,
            std::optional<air::SourceRef> source_ref) {
  // This context keeps its own findings, separate from the module index's diagnostics.
  context.diagnostics.push_back(air::Diagnostic{code, std::move(message), std::move(source_ref)});
}

}  // namespace kavor::project
