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

// Told of each key that a watched table was asked for and lacks.
class LookupMisses {
 public:
  virtual void missed(std::string_view key) = 0;

 protected:
  ~LookupMisses() = default;
};

// A table keyed by id whose lookups can be watched for the keys it lacks.
template <class V>
class IdTable : public TextMap<V> {
  using Base = TextMap<V>;

 public:
  using Base::Base;

  template <class K>
  typename Base::const_iterator find(const K& key) const {
    const auto found = Base::find(key);
    if (found == this->end() && misses_ != nullptr) misses_->missed(std::string_view(key));
    return found;
  }
  template <class K>
  typename Base::iterator find(const K& key) {
    const auto found = Base::find(key);
    if (found == this->end() && misses_ != nullptr) misses_->missed(std::string_view(key));
    return found;
  }
  template <class K>
  bool contains(const K& key) const {
    return find(key) != this->end();
  }

  // Every lookup that finds nothing is told to misses until watch(nullptr).
  void watch(LookupMisses* misses) noexcept { misses_ = misses; }

  friend bool operator==(const IdTable& a, const IdTable& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }

 private:
  LookupMisses* misses_ = nullptr;
};

using DeclarationTable = TextMap<DeclarationEntry>;
using RecordTypeTable = IdTable<FieldContractMap>;
using EnumTypeTable = IdTable<TextSet>;
using CallableByTable = IdTable<std::vector<air::AirCallableBy>>;
using ToolMemoryAccessTable = IdTable<std::vector<air::AirMemoryAccess>>;

// The index of one module. The maps have no defined iteration order.
struct ModuleDeclarationIndex {
  std::string module_name{};
  std::vector<air::Diagnostic> diagnostics{};
  DeclarationTable declaration_table{};    // declaration name as written -> entry
  RecordTypeTable record_types{};          // record type ref (id or "builtin:Approval") -> fields
  EnumTypeTable enum_types{};              // enum id -> member names
  CallableByTable callable_by_rules{};     // agent id -> accepted rules in source order
  TextMap<TextSet> callable_by_callers{};  // agent id -> caller_ref of each accepted rule
  ToolMemoryAccessTable tool_memory_accesses{};  // tool id -> accepted accesses in source order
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
