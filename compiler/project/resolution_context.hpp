#pragma once

// The state that dependency resolution and the cross-module and trigger checks share
// while one project document is assembled.

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "air/diagnostic.hpp"
#include "air/model.hpp"
#include "project/module_index.hpp"

namespace kavor::project {

// Asks DependencyResolutionContext to take over the entry module's document.
struct TakeEntryDocument {};

// What the agent-caller and memory-scope checks look up at every call, each built on first
// use from records that do not change while the document is assembled.
struct CallCheckLookups {
  kavor::index::TextMap<TextSet> callers_by_agent;  // agent ref -> its callable_by callers
  // owner ref -> the (memory_ref, access) of each of its memory scopes
  kavor::index::TextMap<kavor::index::MemoryScopeSet> scopes_by_owner;
  // owner ref -> tool ref -> positions of the tool's accesses the owner's scopes leave out
  kavor::index::TextMap<kavor::index::TextMap<std::vector<std::size_t>>> uncovered_accesses;
};

struct DependencyResolutionContext {
  // project starts as a copy of the entry module's document; the sets are filled from it.
  DependencyResolutionContext(const ProjectModuleIndex& index, air::AirDocument project_document);
  // project takes over the entry module's document, the one the index holds, after the lookup
  // is built from it; the lookup keeps pointing at its records. Each of its lists must already
  // have room for every record that can be added, so that no record moves.
  DependencyResolutionContext(const ProjectModuleIndex& index, air::AirDocument& entry_document,
                              TakeEntryDocument);

  std::vector<std::string> resolving;  // outermost first
  TextSet resolving_set;               // the same texts, for lookups
  std::vector<air::Diagnostic> diagnostics;
  const ProjectModuleIndex& modules;
  ProjectLookup lookup;  // before project: built from the entry document before it is taken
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
  CallCheckLookups call_checks;

 private:
  void note_project_contents();
};

// Appends a finding to the context's diagnostics.
void report(DependencyResolutionContext& context, air::DiagnosticCode code, std::string message,
            std::optional<air::SourceRef> source_ref);

}  // namespace kavor::project
