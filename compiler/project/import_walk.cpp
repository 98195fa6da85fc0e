#include "project/import_walk.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

namespace kavor::project {

namespace {

template <class T>
bool holds_id(const std::vector<T>& records, std::string_view id) {
  return std::ranges::any_of(records, [&](const T& record) { return record.id == id; });
}

template <class T>
bool holds_name(const std::vector<T>& records, std::string_view name) {
  return std::ranges::any_of(records, [&](const T& record) { return record.name == name; });
}

bool supported_import_kind(std::string_view kind) {
  return index::import_declaration_kind(kind).has_value();
}

// Whether the definition list of the import kind holds the id.
bool declares(const air::AirDefinitions& definitions, std::string_view kind, std::string_view id) {
  const auto declared = index::import_declaration_kind(kind);
  bool found = false;
  if (declared) {
    with_definition_type(*declared, [&]<class T>(std::type_identity<T>) {
      found = holds_id(definitions.*definition_list<T>, id);
    });
  }
  return found;
}

// Triggers are not importable and are not searched.
bool declares_name(const air::AirDefinitions& definitions, std::string_view name) {
  bool found = false;
  for_each_definition_type([&]<class T>(std::type_identity<T>) {
    found = found || holds_name(definitions.*definition_list<T>, name);
  });
  return found;
}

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
  const auto report = [&](air::DiagnosticCode code, std::string message,
                          const air::AirImport& import) {
    project::report(index, code, std::move(message), import.source_ref);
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
      report(air::DiagnosticCode::ImportKindUnsupported,
             fmt::format("project AIR assembly for import kind `{}` is outside supported project "
                         "imports",
                         import.kind),
             import);
      continue;
    }
    const auto found = index.modules.find(import.from_module);
    if (found == index.modules.end()) {
      report(air::DiagnosticCode::ImportModuleNotFound,
             missing_module_message(import.name, import.from_module), import);
      continue;
    }
    const air::AirDocument& target = *found->second;
    if (on_path.contains(target.module.name)) {
      report(air::DiagnosticCode::ImportCycleDetected,
             fmt::format("import `{}` creates an unsupported IM-1 module cycle through `{}`",
                         import.name, target.module.name),
             import);
      continue;
    }
    if (!declares(target.definitions, import.kind, import.target_ref)) {
      if (declares_name(target.definitions, import.name)) {
        report(air::DiagnosticCode::ImportKindMismatch,
               fmt::format("import `{}` from `{}` requests kind `{}` but the source declaration "
                           "has a different kind",
                           import.name, import.from_module, import.kind),
               import);
      } else {
        report(air::DiagnosticCode::ImportDeclarationNotFound,
               fmt::format("import `{}` references no `{}` declaration in module `{}`", import.name,
                           import.kind, import.from_module),
               import);
      }
    }
    enter(target);
  }
}

}  // namespace kavor::project
