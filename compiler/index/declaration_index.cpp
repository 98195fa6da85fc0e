#include "index/declaration_index.hpp"

#include <fmt/format.h>

#include <utility>

namespace kavor::index {

void report(ModuleDeclarationIndex& index, air::DiagnosticCode code, std::string message,
            std::optional<air::SourceRef> source_ref) {
  index.diagnostics.push_back(air::Diagnostic{code, std::move(message), std::move(source_ref)});
}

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
