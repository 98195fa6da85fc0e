// Merging cross-module tables, memory references and the memory accesses no scope covers.

#include "index/declaration_index.hpp"

#include <fmt/format.h>

#include <utility>

namespace kavor::index {

// Walks every table through its member pointer. A key already in `into` takes the value from
// `from`, and each of `from`'s tables is cleared afterwards.
void merge_cross_module_tables(CrossModuleTables& into, CrossModuleTables&& from) {
  for_each_cross_module_table([&](auto table) {
    for (auto& [key, value] : from.*table) (into.*table).insert_or_assign(key, std::move(value));
    (from.*table).clear();
  });
}

void report(ModuleDeclarationIndex& index, air::DiagnosticCode code, std::string message,
            std::optional<air::SourceRef> source_ref) {
  index.diagnostics.push_back(air::Diagnostic{code, std::move(message), std::move(source_ref)});
}

// Only an entry of memory kind counts. A name bound to another kind gets the same
// UnknownMemoryReference as an absent name.
std::optional<std::string> resolve_memory_reference(ModuleDeclarationIndex& index,
                                                    std::string_view name,
                                                    const air::SourceRef& source_ref) {
  if (auto entry = index.declaration_table.find(name);
      entry != index.declaration_table.end() && entry->second.kind == DeclarationKind::memory) {
    return entry->second.id;
  }
  report(index, air::DiagnosticCode::UnknownMemoryReference,
         fmt::format("unknown Kavor memory `{}`", name), source_ref);
  return std::nullopt;
}

MemoryScopeSet memory_scope_set(std::span<const air::AirMemoryScope> scopes) {
  MemoryScopeSet set;
  // Repeated (memory, access) scopes collapse into one set element.
  for (const air::AirMemoryScope& scope : scopes) set.emplace(scope.memory_ref, scope.access);
  return set;
}

// Returns positions so the caller can point at each access. A match needs both memory_ref and
// access text equal, so a write scope does not cover a read. An empty scope set reports every
// position.
std::vector<std::size_t> uncovered_accesses(std::span<const air::AirMemoryAccess> accesses,
                                            const MemoryScopeSet& scopes) {
  std::vector<std::size_t> uncovered;
  for (std::size_t at = 0; at < accesses.size(); ++at) {
    if (!scopes.contains({accesses[at].memory_ref, accesses[at].access})) uncovered.push_back(at);
  }
  return uncovered;
}

}  // namespace kavor::index
