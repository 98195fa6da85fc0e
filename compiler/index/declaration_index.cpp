#include "index/declaration_index.hpp"

#include <fmt/format.h>

#include <utility>

namespace kavor::index {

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

}  // namespace kavor::index
