// The project's modules by name, and the lookup of definitions, graphs and trace points by id.

#include "project/module_index.hpp"

#include <fmt/format.h>

namespace kavor::project {

void report(ProjectModuleIndex& index, air::DiagnosticCode code, std::string message,
            std::optional<air::SourceRef> source_ref) {
  // The source reference is optional, so a finding can be appended without one.
  index.diagnostics.push_back(air::Diagnostic{code, std::move(message), std::move(source_ref)});
}

// The index stores pointers into `documents`, so that vector must outlive the index and must not
// reallocate or be cleared while the index is used.
ProjectModuleIndex index_project_modules(std::string_view entry_module_name,
                                         const std::vector<air::AirDocument>& documents) {
  ProjectModuleIndex index;
  index.entry_module = std::string(entry_module_name);
  for (const air::AirDocument& document : documents) {
    auto [slot, inserted] = index.modules.try_emplace(document.module.name, &document);
    if (!inserted) {
      // On a repeated name the earlier document is removed from `order` and the later one is
      // appended at the end. For inputs A, B, A' the order becomes B, A'.
      std::erase(index.order, slot->second);
      slot->second = &document;
      report(
          index, air::DiagnosticCode::DuplicateProjectModule,
          fmt::format("duplicate AIR module `{}` in explicit project input", document.module.name),
          document.module.source_ref);
    }
    index.order.push_back(&document);
  }
  return index;
}

ProjectLookup::ProjectLookup(std::span<const air::AirDocument* const> modules) {
  for (const air::AirDocument* module : modules) {
    std::apply(
        [&]<class... T>(Table<T>&... tables) {
          (
              [&] {
                for (const T& record : module->definitions.*definition_list<T>) {
                  // try_emplace keeps the first record of an id in span order, so a later module
                  // never overrides it. The keys view each record's id, so the records must not
                  // move.
                  tables.try_emplace(record.id, Located<T>{module, &record});
                }
              }(),
              ...);
        },
        tables_);
    // An entry is made for every module, even one with no graphs, so graph_in can tell an unknown
    // module from an unknown graph.
    auto& graphs = graphs_[module];
    for (const air::AirFlowGraph& graph : module->execution_graphs)
      graphs.try_emplace(graph.id, &graph);
    for (const air::AirTracePoint& point : module->trace_points) {
      trace_points_[point.owner_ref].push_back(&point);
    }
  }
}

const air::AirFlowGraph* ProjectLookup::graph_in(const air::AirDocument& module,
                                                 std::string_view id) const {
  const auto graphs = graphs_.find(&module);
  // The module was not in the span given to the constructor.
  if (graphs == graphs_.end()) return nullptr;
  const auto found = graphs->second.find(id);
  return found == graphs->second.end() ? nullptr : found->second;
}

std::span<const air::AirTracePoint* const> ProjectLookup::trace_points_of(
    std::string_view graph_id) const {
  const auto found = trace_points_.find(graph_id);
  // An empty span means no module has trace points owned by this graph.
  if (found == trace_points_.end()) return {};
  return found->second;
}

}  // namespace kavor::project
