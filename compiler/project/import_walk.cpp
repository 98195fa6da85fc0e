// Walking a module document's imports: unsupported kinds, missing modules and names, cycles.

#include "project/import_walk.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace kavor::project {

namespace {

bool supported_import_kind(std::string_view kind) {
  return index::import_declaration_kind(kind).has_value();
}

// The ids of each definition list of one module document and the names across them, so
// that each import is checked in constant time. Views into the document, which the walk
// never changes.
class DeclaredIds {
 public:
  explicit DeclaredIds(const air::AirDefinitions& definitions) {
    for (std::size_t at = 0; at < ids_.size(); ++at) {
      with_definition_type(static_cast<index::DeclarationKind>(at),
                           [&]<class T>(std::type_identity<T>) {
                             for (const T& record : definitions.*definition_list<T>) {
                               ids_[at].insert(record.id);
                             }
                           });
    }
    // Triggers are not importable and are not searched.
    for_each_definition_type([&]<class T>(std::type_identity<T>) {
      for (const T& record : definitions.*definition_list<T>) names_.insert(record.name);
    });
  }

  // Whether the definition list of the import kind holds the id.
  bool declares(std::string_view kind, std::string_view id) const {
    const auto declared = index::import_declaration_kind(kind);
    const auto at = declared ? static_cast<std::size_t>(*declared) : ids_.size();
    return at < ids_.size() && ids_[at].contains(id);
  }

  // Whether any definition list holds a record of that name.
  bool declares_name(std::string_view name) const { return names_.contains(name); }

 private:
  // One set per kind with a definition list, by kind number (triggers come last).
  std::array<std::unordered_set<std::string_view>,
             static_cast<std::size_t>(index::DeclarationKind::trigger)>
      ids_;
  std::unordered_set<std::string_view> names_;
};

}  // namespace

std::string missing_module_message(std::string_view name, std::string_view module) {
  return fmt::format(
      "import `{}` references missing module `{}`. If it belongs to a package copied into "
      "packages/, validate and register it with kavor package add <organization.name>; copying "
      "alone does not activate imports.",
      name, module);
}

void walk_project_imports(ProjectModuleIndex& index, const air::AirDocument& module,
                          std::vector<std::string>& path, TextSet& visited) {
  struct Visit {
    const air::AirDocument* module;
    std::size_t next_import = 0;
  };
  TextSet on_path(path.begin(), path.end());
  std::vector<Visit> stack;
  const auto enter = [&](const air::AirDocument& document) {
    const std::string& name = document.module.name;
    if (on_path.contains(name) || !visited.insert(name).second) return;
    path.push_back(name);
    on_path.insert(name);
    stack.push_back(Visit{&document});
  };

  // Built the first time a module is searched.
  std::unordered_map<const air::AirDocument*, DeclaredIds> declared_ids;
  const auto declared_in = [&](const air::AirDocument& document) -> const DeclaredIds& {
    return declared_ids.try_emplace(&document, document.definitions).first->second;
  };

  enter(module);
  while (!stack.empty()) {
    Visit& visit = stack.back();
    if (visit.next_import == visit.module->imports.size()) {
      on_path.erase(path.back());
      path.pop_back();
      stack.pop_back();
      continue;
    }
    const air::AirImport& import = visit.module->imports[visit.next_import++];
    if (!supported_import_kind(import.kind)) {
      report(index, air::DiagnosticCode::ImportKindUnsupported,
             fmt::format("project AIR assembly for import kind `{}` is outside supported project "
                         "imports",
                         import.kind),
             import.source_ref);
      continue;
    }
    const auto found = index.modules.find(import.from_module);
    if (found == index.modules.end()) {
      report(index, air::DiagnosticCode::ImportModuleNotFound,
             missing_module_message(import.name, import.from_module), import.source_ref);
      continue;
    }
    const air::AirDocument& target = *found->second;
    if (on_path.contains(target.module.name)) {
      report(index, air::DiagnosticCode::ImportCycleDetected,
             fmt::format("import `{}` creates an unsupported IM-1 module cycle through `{}`",
                         import.name, target.module.name),
             import.source_ref);
      continue;
    }
    const DeclaredIds& target_ids = declared_in(target);
    if (!target_ids.declares(import.kind, import.target_ref)) {
      if (target_ids.declares_name(import.name)) {
        report(index, air::DiagnosticCode::ImportKindMismatch,
               fmt::format("import `{}` from `{}` requests kind `{}` but the source declaration "
                           "has a different kind",
                           import.name, import.from_module, import.kind),
               import.source_ref);
      } else {
        report(index, air::DiagnosticCode::ImportDeclarationNotFound,
               fmt::format("import `{}` references no `{}` declaration in module `{}`", import.name,
                           import.kind, import.from_module),
               import.source_ref);
      }
    }
    enter(target);
  }
}

}  // namespace kavor::project
