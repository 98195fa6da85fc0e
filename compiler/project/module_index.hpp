#pragma once

// The lowered module documents of one assembly, by module name and by definition id.

#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "air/diagnostic.hpp"
#include "air/model.hpp"
#include "index/declaration_index.hpp"

namespace kavor::project {

using TextSet = kavor::index::TextSet;

// Every module document of one assembly; the documents are borrowed and never changed.
struct ProjectModuleIndex {
  std::vector<air::Diagnostic> diagnostics;
  std::string entry_module;
  std::unordered_map<std::string, const air::AirDocument*> modules;
  // The documents of `modules` in input order; a document replaced by a later one of
  // the same name is left out. Searches run in this order.
  std::vector<const air::AirDocument*> order;
};

// Appends a finding to the assembly's diagnostics.
void report(ProjectModuleIndex& index, air::DiagnosticCode code, std::string message,
            std::optional<air::SourceRef> source_ref);

// Indexes the documents by module name; a repeated name keeps the later document and
// is reported as DuplicateProjectModule.
ProjectModuleIndex index_project_modules(std::string_view entry_module_name,
                                         const std::vector<air::AirDocument>& documents);

// The definition list that holds records of type T.
template <class T>
inline constexpr std::vector<T> air::AirDefinitions::*definition_list = nullptr;
template <>
inline constexpr auto definition_list<air::AirType> = &air::AirDefinitions::types;
template <>
inline constexpr auto definition_list<air::AirMemory> = &air::AirDefinitions::memories;
template <>
inline constexpr auto definition_list<air::AirConstant> = &air::AirDefinitions::constants;
template <>
inline constexpr auto definition_list<air::AirFunction> = &air::AirDefinitions::functions;
template <>
inline constexpr auto definition_list<air::AirTool> = &air::AirDefinitions::tools;
template <>
inline constexpr auto definition_list<air::AirSkill> = &air::AirDefinitions::skills;
template <>
inline constexpr auto definition_list<air::AirAgent> = &air::AirDefinitions::agents;
template <>
inline constexpr auto definition_list<air::AirStrategy> = &air::AirDefinitions::strategies;

// Calls f with std::type_identity<T> for the record type of each definition list, in the
// model's order.
template <class F>
void for_each_definition_type(F&& f) {
  f(std::type_identity<air::AirType>{});
  f(std::type_identity<air::AirMemory>{});
  f(std::type_identity<air::AirConstant>{});
  f(std::type_identity<air::AirFunction>{});
  f(std::type_identity<air::AirTool>{});
  f(std::type_identity<air::AirSkill>{});
  f(std::type_identity<air::AirAgent>{});
  f(std::type_identity<air::AirStrategy>{});
}

// Calls f with std::type_identity<T> of the record type of the kind; false for a kind
// without a definition list (triggers).
template <class F>
bool with_definition_type(index::DeclarationKind kind, F&& f) {
  using Kind = index::DeclarationKind;
  switch (kind) {
    case Kind::constant:
      return f(std::type_identity<air::AirConstant>{}), true;
    case Kind::memory:
      return f(std::type_identity<air::AirMemory>{}), true;
    case Kind::type:
      return f(std::type_identity<air::AirType>{}), true;
    case Kind::function:
      return f(std::type_identity<air::AirFunction>{}), true;
    case Kind::tool:
      return f(std::type_identity<air::AirTool>{}), true;
    case Kind::skill:
      return f(std::type_identity<air::AirSkill>{}), true;
    case Kind::agent:
      return f(std::type_identity<air::AirAgent>{}), true;
    case Kind::strategy:
      return f(std::type_identity<air::AirStrategy>{}), true;
    case Kind::trigger:
      return false;
  }
  return false;
}

// A definition record found in a module document.
template <class T>
struct Located {
  const air::AirDocument* module = nullptr;
  const T* record = nullptr;
  explicit operator bool() const { return record != nullptr; }
};

// Definitions, graphs and trace points of every module, by id; the first module in
// search order wins.
class ProjectLookup {
 public:
  explicit ProjectLookup(std::span<const air::AirDocument* const> modules);

  template <class T>
  Located<T> find(std::string_view id) const {
    const auto& table = std::get<Table<T>>(tables_);
    const auto found = table.find(id);
    return found == table.end() ? Located<T>{} : found->second;
  }

  // The graph with this id in the given module's document.
  const air::AirFlowGraph* graph_in(const air::AirDocument& module, std::string_view id) const;

  // Every trace point of every module whose owner is the given graph id, in search order.
  std::span<const air::AirTracePoint* const> trace_points_of(std::string_view graph_id) const;

 private:
  template <class T>
  using Table = std::unordered_map<std::string_view, Located<T>>;

  std::tuple<Table<air::AirType>, Table<air::AirMemory>, Table<air::AirConstant>,
             Table<air::AirFunction>, Table<air::AirTool>, Table<air::AirSkill>,
             Table<air::AirAgent>, Table<air::AirStrategy>>
      tables_;
  std::unordered_map<const air::AirDocument*,
                     std::unordered_map<std::string_view, const air::AirFlowGraph*>>
      graphs_;
  std::unordered_map<std::string_view, std::vector<const air::AirTracePoint*>> trace_points_;
};

}  // namespace kavor::project
