#pragma once

// The per-module declaration index: what lowering and graph lowering ask about
// declarations, by name or by id, plus the module's diagnostics list. It is built by
// "index/build_index.hpp".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "air/diagnostic.hpp"
#include "air/model.hpp"
#include "air/source_ref.hpp"
#include "index/declaration_kind.hpp"
#include "syntax/ast.hpp"

namespace kavor::index {

// Hash for text keys that also accepts std::string_view lookups.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// One `takes` parameter; type_ref is absent when the written type does not resolve.
struct DeclarationInput {
  std::string name{};
  std::optional<std::string> type_ref{};
  friend bool operator==(const DeclarationInput&, const DeclarationInput&) = default;
};

// The value of the declaration table.
struct DeclarationEntry {
  std::string id{};
  std::vector<DeclarationInput> inputs{};
  std::optional<std::string> output_type{};  // a callable's `gives` or a constant's type
  bool imported = false;
  bool signature_resolved = true;  // false for an import until the import check copied it
  DeclarationKind kind = DeclarationKind::constant;
  friend bool operator==(const DeclarationEntry&, const DeclarationEntry&) = default;
};

// Field constraints keyed by name, ordered byte by byte.
using ConstraintMap = air::AirMap<nlohmann::json>;

// The contract of one record field.
struct FieldContract {
  std::optional<std::string> type_ref{};
  ConstraintMap constraints{};
  std::optional<nlohmann::json> default_{};  // "default"
  air::SourceRef source_ref{};
  friend bool operator==(const FieldContract&, const FieldContract&) = default;
};

// Field name to contract, for one record type.
using FieldContractMap = TextMap<FieldContract>;

// Told of each key that a cross-module lookup asked for and did not find.
class LookupMisses {
 public:
  virtual void missed(std::string_view key) = 0;

 protected:
  ~LookupMisses() = default;
};

using DeclarationTable = TextMap<DeclarationEntry>;
using RecordTypeTable = TextMap<FieldContractMap>;
using EnumTypeTable = TextMap<TextSet>;
using CallableByTable = TextMap<std::vector<air::AirCallableBy>>;
using CallableByCallerTable = TextMap<TextSet>;
using ToolMemoryAccessTable = TextMap<std::vector<air::AirMemoryAccess>>;

// The tables, keyed by id, whose entries a module's lowering reads of every module.
struct CrossModuleTables {
  RecordTypeTable record_types{};       // record type ref (id or "builtin:Approval") -> fields
  EnumTypeTable enum_types{};           // enum id -> member names
  CallableByTable callable_by_rules{};  // agent id -> accepted rules in source order
  CallableByCallerTable callable_by_callers{};   // agent id -> caller_ref of each accepted rule
  ToolMemoryAccessTable tool_memory_accesses{};  // tool id -> accepted accesses in source order
  friend bool operator==(const CrossModuleTables&, const CrossModuleTables&) = default;
};

// Calls f with a pointer to each table of CrossModuleTables; the one list that merging and
// lookups go by.
template <class F>
void for_each_cross_module_table(F&& f) {
  f(&CrossModuleTables::record_types);
  f(&CrossModuleTables::enum_types);
  f(&CrossModuleTables::callable_by_rules);
  f(&CrossModuleTables::callable_by_callers);
  f(&CrossModuleTables::tool_memory_accesses);
}

// Moves every entry of `from` into `into`; a key already there takes the later entry.
void merge_cross_module_tables(CrossModuleTables& into, CrossModuleTables&& from);

// Lookups in cross-module tables, read only; every lookup that finds nothing is told to the
// observer, when there is one. A view over no tables finds nothing.
class CrossModuleView {
 public:
  CrossModuleView() = default;
  explicit CrossModuleView(const CrossModuleTables& tables, LookupMisses* misses = nullptr) noexcept
      : tables_(&tables), misses_(misses) {}

  const FieldContractMap* record_fields(std::string_view type_ref) const {
    return find(&CrossModuleTables::record_types, type_ref);
  }
  const TextSet* enum_members(std::string_view enum_id) const {
    return find(&CrossModuleTables::enum_types, enum_id);
  }
  const std::vector<air::AirCallableBy>* callable_by_rules(std::string_view agent_id) const {
    return find(&CrossModuleTables::callable_by_rules, agent_id);
  }
  const TextSet* callable_by_callers(std::string_view agent_id) const {
    return find(&CrossModuleTables::callable_by_callers, agent_id);
  }
  const std::vector<air::AirMemoryAccess>* tool_memory_accesses(std::string_view tool_id) const {
    return find(&CrossModuleTables::tool_memory_accesses, tool_id);
  }

  // Views are equal when they look into the same tables for the same observer.
  friend bool operator==(const CrossModuleView&, const CrossModuleView&) = default;

 private:
  template <class V>
  const V* find(TextMap<V> CrossModuleTables::*table, std::string_view key) const {
    if (tables_ != nullptr) {
      const TextMap<V>& entries = tables_->*table;
      if (const auto found = entries.find(key); found != entries.end()) return &found->second;
    }
    if (misses_ != nullptr) misses_->missed(key);
    return nullptr;
  }

  const CrossModuleTables* tables_ = nullptr;
  LookupMisses* misses_ = nullptr;
};

// The index of one module. The maps have no defined iteration order.
struct ModuleDeclarationIndex {
  std::string module_name{};
  std::vector<air::Diagnostic> diagnostics{};
  DeclarationTable declaration_table{};  // declaration name as written -> entry
  // This module's entries of the cross-module tables, as index building found them. Lowering
  // never reads them here: it reads every module's through `cross_module`.
  CrossModuleTables module_tables{};
  // What lowering reads of the cross-module tables; lower_module sets it for its time.
  CrossModuleView cross_module{};
  TextSet effectful_ids{};  // ids of declarations whose execution can reach a tool or agent
  friend bool operator==(const ModuleDeclarationIndex&, const ModuleDeclarationIndex&) = default;
};

inline constexpr std::string_view builtin_approval_type_ref = "builtin:Approval";

// The fields of the builtin Approval record, in table order.
struct BuiltinApprovalField {
  std::string_view name;
  std::string_view type_ref;
};
inline constexpr BuiltinApprovalField builtin_approval_fields[] = {
    {"decision", "builtin:Text"},
    {"subject_ref", "optional:builtin:Text"},
    {"attested_roles", "list:builtin:Text"},
    {"request_id", "builtin:Text"},
    {"run_id", "builtin:Text"},
    {"accepted_at", "builtin:Text"},
    {"comment", "optional:builtin:Text"},
};

// Appends a finding to the module's diagnostics.
void report(ModuleDeclarationIndex& index, air::DiagnosticCode code, std::string message,
            std::optional<air::SourceRef> source_ref);

// The id of the memory named `name`, or nothing after UnknownMemoryReference.
std::optional<std::string> resolve_memory_reference(ModuleDeclarationIndex& index,
                                                    std::string_view name,
                                                    const air::SourceRef& source_ref);

// The (memory_ref, access) of each memory scope of one owner.
using MemoryScopeSet = std::set<std::pair<std::string, std::string>>;

MemoryScopeSet memory_scope_set(std::span<const air::AirMemoryScope> scopes);

// The positions of the memory accesses that the scopes do not cover (same memory, same
// access), in order.
std::vector<std::size_t> uncovered_accesses(std::span<const air::AirMemoryAccess> accesses,
                                            const MemoryScopeSet& scopes);

}  // namespace kavor::index
