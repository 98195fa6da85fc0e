/*
 * Gives each AIR record a RecordTraits specialisation whose fields tuple holds one descriptor per
 * written field: its JSON key, a member pointer and a WriteRule. Field reaches a member stored in
 * the record, while OutOfLineField first goes through the record's OutOfLine block and then into
 * the block's member. Generic code visits the descriptors in declared order with for_each_field,
 * or in byte order of keys with for_each_field_in_key_order, which follows the key_order
 * permutation computed at compile time. The detail namespace asserts, for each record in
 * KAVOR_AIR_RECORDS, that every rule fits its member's type. It also asserts that the record's
 * members, counted by trying aggregate initialisation, all have descriptors.
 */
#pragma once

// One description of every AIR record's fields: key, member and writing rule,
// in declared order. Writers and readers walk it generically.
//
//   for_each_field<AirTool>([&](const auto& field) { ... field.key, field.get(tool) ... });
//
// The kind of a field's value follows from its member type: std::string, SharedText or
// AirId (text), std::uint64_t, bool, a NamedEnum, nlohmann::json, another record,
// std::optional<T>, std::vector<T> or AirMap<T>.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "air/diagnostic.hpp"
#include "air/model.hpp"

namespace kavor::air {

// When a field is written.
enum class WriteRule : std::uint8_t {
  Always,        // written also when the list or map is empty; a reader requires it
  IfPresent,     // optional: left out when absent
  IfNotEmpty,    // list or map: left out when empty; a reader defaults it to empty
  NullIfAbsent,  // optional: written as null when absent
};

// True when the writers may leave the key (or a trailing array position) out.
constexpr bool may_be_left_out(WriteRule rule) noexcept {
  // Always and NullIfAbsent keys are always written; NullIfAbsent keeps the key and writes a null
  // value.
  return rule == WriteRule::IfPresent || rule == WriteRule::IfNotEmpty;
}

// Describes a member stored directly in R. get follows the member pointer, and held is always true
// because the value has its own storage in the record.
template <class R, class M>
struct Field {
  using record_type = R;
  using member_type = M;

  // This is the written key. KAVOR_F stringizes the member name, and KAVOR_FK supplies a different
  // key where the member name cannot be used, such as default_ written as "default" and operator_
  // as "operator", since both words are C++ keywords.
  std::string_view key;
  M R::*member;
  WriteRule rule;

  // These overloads let one description serve both read-only walks and walks that modify the
  // record.
  constexpr const M& get(const R& record) const noexcept { return record.*member; }
  constexpr M& get(R& record) const noexcept { return record.*member; }
  // False when reading the field would only give its default without storage behind it.
  constexpr bool held(const R&) const noexcept { return true; }
};

// A field held out of line in the record's `OutOfLine<D>` member `box`. Reading a record
// without the block gives the default; get() of a mutable record makes the block.
template <class R, class D, class M>
struct OutOfLineField {
  using record_type = R;
  using details_type = D;
  using member_type = M;

  // The key is always the member's own spelling, because KAVOR_FO stringizes it and offers no key
  // override.
  std::string_view key;
  // The value is reached in two hops: box selects the OutOfLine<D> member of R, then member
  // selects the value inside D.
  OutOfLine<D> R::*box;
  M D::*member;
  WriteRule rule;

  const M& get(const R& record) const noexcept { return (*(record.*box)).*member; }
  // Unlike the const overload, this is not noexcept, because it goes through the box's edit().
  // Taking a mutable reference is enough to bring the block into being, so read-only walks should
  // use a const record.
  M& get(R& record) const { return (record.*box).edit().*member; }
  // This follows whether R's block exists, so every field sharing that block gives the same
  // answer.
  bool held(const R& record) const noexcept { return (record.*box).held(); }
};

// This trait tells the two descriptor kinds apart; the counting checks in the detail namespace use
// it.
template <class F>
inline constexpr bool is_out_of_line_field = false;
template <class R, class D, class M>
inline constexpr bool is_out_of_line_field<OutOfLineField<R, D, M>> = true;

// Specialised for each record: `name` (e.g. "AirModule") and `fields`, a tuple of Field and
// OutOfLineField.
template <class R>
struct RecordTraits;

// Only records with a RecordTraits specialisation exposing name and a tuple-like fields satisfy
// this. The primary template is never defined, so any other type fails.
template <class R>
concept AirRecord = requires {
  { RecordTraits<R>::name } -> std::convertible_to<std::string_view>;
  std::tuple_size<std::remove_cvref_t<decltype(RecordTraits<R>::fields)>>::value;
};

template <AirRecord R>
inline constexpr std::string_view record_name = RecordTraits<R>::name;

// This counts descriptors, not members, so a record with out-of-line fields has more descriptors
// than members; for example, AirFlowNode has 18 descriptors but 9 members.
template <AirRecord R>
inline constexpr std::size_t field_count =
    std::tuple_size_v<std::remove_cvref_t<decltype(RecordTraits<R>::fields)>>;

// Calls f(field) for every field of R in declared order.
template <AirRecord R, class F>
constexpr void for_each_field(F&& f) {
  // The comma fold runs f left to right over the tuple, so fields are visited in declared order. f
  // receives descriptors of different types, so it must be generic.
  std::apply([&](const auto&... field) { (f(field), ...); }, RecordTraits<R>::fields);
}

// The positions of R's fields in the byte order of their keys, the order of a JSON object's
// members; worked out once, from the descriptions, at compile time.
template <AirRecord R>
inline constexpr std::array<std::size_t, field_count<R>> key_order = [] {
  // The lambda gathers the keys in declared order, then sorts positions by key. string_view's <
  // compares bytes, so an underscore sorts before lower-case letters. For AirFlowEdge, the keys
  // from_node_id, to_node_id, role and source_ref give {0, 2, 3, 1}. std::sort is not stable, so
  // equal keys could land in either order; fields.cpp rejects records with duplicate keys.
  std::array<std::string_view, field_count<R>> keys{};
  std::size_t next = 0;
  for_each_field<R>([&](const auto& field) { keys[next++] = field.key; });
  std::array<std::size_t, field_count<R>> order{};
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  return order;
}();

// Calls f(field) for every field of R in key order.
template <AirRecord R, class F>
constexpr void for_each_field_in_key_order(F&& f) {
  // An immediately invoked template lambda turns the index sequence 0..N-1 into a pack. Each
  // key_order<R>[I] is a constant expression and can therefore pick a tuple element, so the comma
  // fold visits the fields in sorted order.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(std::get<key_order<R>[I]>(RecordTraits<R>::fields)), ...);
  }
  (std::make_index_sequence<field_count<R>>{});
}

// ---- member kinds -------------------------------------------------------

template <class T>
struct is_optional : std::false_type {};
// These specialisations match only the exact standard templates. A const-qualified member type is
// left unmatched and counts as neither optional, list nor map.
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = is_optional<T>::value;

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
inline constexpr bool is_vector_v = is_vector<T>::value;

template <class T>
struct is_text_map : std::false_type {};
// Only a std::map keyed by std::string counts here, so rule_fits accepts IfNotEmpty only on such
// maps or on vectors.
template <class T>
struct is_text_map<std::map<std::string, T>> : std::true_type {};
template <class T>
inline constexpr bool is_text_map_v = is_text_map<T>::value;

// ---- descriptions -------------------------------------------------------

// clang-format off

#define KAVOR_F(R, member, rule)                                                            \
  ::kavor::air::Field<R, decltype(R::member)>{#member, &R::member, ::kavor::air::WriteRule::rule}
// KAVOR_FO reads D as the box member's value_type and records both member pointers, with the
// member's spelling as the key. All out-of-line fields of AirFlowNode and AirExpression name the
// same box, details.
#define KAVOR_FO(R, box, member, rule)                                                      \
  ::kavor::air::OutOfLineField<R, decltype(R::box)::value_type,                             \
                               decltype(decltype(R::box)::value_type::member)>{             \
      #member, &R::box, &decltype(R::box)::value_type::member, ::kavor::air::WriteRule::rule}
// This works like KAVOR_F, except that the key is given as a string.
#define KAVOR_FK(R, member, key, rule)                                                      \
  ::kavor::air::Field<R, decltype(R::member)>{key, &R::member, ::kavor::air::WriteRule::rule}
// Class template argument deduction builds a std::tuple of the descriptors in argument order, and
// that order becomes the declared order. name is the record's type name, stringized.
#define KAVOR_RECORD(R, ...)                                                                \
  template <>                                                                               \
  struct RecordTraits<R> {                                                                  \
    static constexpr std::string_view name = #R;                                            \
    static constexpr std::tuple fields{__VA_ARGS__};                                        \
  };

// The argument order of each record sets the declared order that for_each_field walks. Each record
// must list every one of its members, which the checks in the detail namespace enforce.
KAVOR_RECORD(SourceRef,
             KAVOR_F(SourceRef, source_id, Always),
             KAVOR_F(SourceRef, start_byte, Always),
             KAVOR_F(SourceRef, end_byte, Always),
             KAVOR_F(SourceRef, start_line, Always),
             KAVOR_F(SourceRef, start_column, Always),
             KAVOR_F(SourceRef, end_line, Always),
             KAVOR_F(SourceRef, end_column, Always))

KAVOR_RECORD(Diagnostic,
             KAVOR_F(Diagnostic, code, Always),
             KAVOR_F(Diagnostic, message, Always),
             KAVOR_F(Diagnostic, source_ref, NullIfAbsent))

KAVOR_RECORD(AirModule,
             KAVOR_F(AirModule, id, Always),
             KAVOR_F(AirModule, name, Always),
             KAVOR_F(AirModule, source_ref, Always))

KAVOR_RECORD(AirImport,
             KAVOR_F(AirImport, kind, Always),
             KAVOR_F(AirImport, name, Always),
             KAVOR_F(AirImport, from_module, Always),
             KAVOR_F(AirImport, target_ref, Always),
             KAVOR_F(AirImport, source_ref, Always))

KAVOR_RECORD(AirRunLimit,
             KAVOR_F(AirRunLimit, value, Always),
             KAVOR_F(AirRunLimit, source_ref, Always))

KAVOR_RECORD(AirBudgets,
             KAVOR_F(AirBudgets, run, Always))

KAVOR_RECORD(AirTypeField,
             KAVOR_F(AirTypeField, name, Always),
             KAVOR_F(AirTypeField, type_ref, Always),
             KAVOR_F(AirTypeField, constraints, IfNotEmpty),
             KAVOR_FK(AirTypeField, default_, "default", IfPresent),
             KAVOR_F(AirTypeField, source_ref, Always))

KAVOR_RECORD(AirEnumVariant,
             KAVOR_F(AirEnumVariant, name, Always),
             KAVOR_F(AirEnumVariant, source_ref, Always))

KAVOR_RECORD(AirType,
             KAVOR_F(AirType, id, Always),
             KAVOR_F(AirType, name, Always),
             KAVOR_F(AirType, fields, Always),
             KAVOR_F(AirType, variants, IfNotEmpty),
             KAVOR_F(AirType, source_ref, Always))

KAVOR_RECORD(AirMemory,
             KAVOR_F(AirMemory, id, Always),
             KAVOR_F(AirMemory, name, Always),
             KAVOR_F(AirMemory, source_ref, Always))

KAVOR_RECORD(AirConstant,
             KAVOR_F(AirConstant, id, Always),
             KAVOR_F(AirConstant, name, Always),
             KAVOR_F(AirConstant, type_ref, Always),
             KAVOR_F(AirConstant, literal_text, IfPresent),
             KAVOR_F(AirConstant, literal_boolean, IfPresent),
             KAVOR_F(AirConstant, literal_int, IfPresent),
             KAVOR_F(AirConstant, literal_float, IfPresent),
             KAVOR_F(AirConstant, source_ref, Always))

KAVOR_RECORD(AirParameter,
             KAVOR_F(AirParameter, name, Always),
             KAVOR_F(AirParameter, type_ref, Always),
             KAVOR_F(AirParameter, source_ref, Always))

KAVOR_RECORD(AirSignature,
             KAVOR_F(AirSignature, inputs, Always),
             KAVOR_F(AirSignature, output_type, NullIfAbsent))

KAVOR_RECORD(AirFunction,
             KAVOR_F(AirFunction, id, Always),
             KAVOR_F(AirFunction, name, Always),
             KAVOR_F(AirFunction, description, IfPresent),
             KAVOR_F(AirFunction, signature, Always),
             KAVOR_F(AirFunction, body_graph_ref, Always),
             KAVOR_F(AirFunction, source_ref, Always))

KAVOR_RECORD(AirMemoryAccess,
             KAVOR_F(AirMemoryAccess, memory_ref, Always),
             KAVOR_F(AirMemoryAccess, access, Always),
             KAVOR_F(AirMemoryAccess, source_ref, Always))

KAVOR_RECORD(AirMemoryScope,
             KAVOR_F(AirMemoryScope, memory_ref, Always),
             KAVOR_F(AirMemoryScope, access, Always),
             KAVOR_F(AirMemoryScope, source_ref, Always))

KAVOR_RECORD(AirTool,
             KAVOR_F(AirTool, id, Always),
             KAVOR_F(AirTool, name, Always),
             KAVOR_F(AirTool, description, IfPresent),
             KAVOR_F(AirTool, signature, Always),
             KAVOR_F(AirTool, binding_ref, IfPresent),
             KAVOR_F(AirTool, required_capabilities, IfNotEmpty),
             KAVOR_F(AirTool, required_secrets, IfNotEmpty),
             KAVOR_F(AirTool, memory_accesses, IfNotEmpty),
             KAVOR_F(AirTool, failure_path_refs, IfNotEmpty),
             KAVOR_F(AirTool, source_ref, Always))

KAVOR_RECORD(AirUseRef,
             KAVOR_F(AirUseRef, target_ref, Always),
             KAVOR_F(AirUseRef, source_ref, Always))

KAVOR_RECORD(AirSkill,
             KAVOR_F(AirSkill, id, Always),
             KAVOR_F(AirSkill, name, Always),
             KAVOR_F(AirSkill, description, IfPresent),
             KAVOR_F(AirSkill, signature, Always),
             KAVOR_F(AirSkill, uses, Always),
             KAVOR_F(AirSkill, use_refs, IfNotEmpty),
             KAVOR_F(AirSkill, memory_scopes, IfNotEmpty),
             KAVOR_F(AirSkill, flow_graph_ref, Always),
             KAVOR_F(AirSkill, failure_path_refs, IfNotEmpty),
             KAVOR_F(AirSkill, source_ref, Always))

KAVOR_RECORD(AirCallableBy,
             KAVOR_F(AirCallableBy, caller_ref, Always),
             KAVOR_F(AirCallableBy, caller_kind, Always),
             KAVOR_F(AirCallableBy, source_ref, Always))

KAVOR_RECORD(AirAgent,
             KAVOR_F(AirAgent, id, Always),
             KAVOR_F(AirAgent, name, Always),
             KAVOR_F(AirAgent, description, IfPresent),
             KAVOR_F(AirAgent, responsibility, Always),
             KAVOR_F(AirAgent, signature, IfPresent),
             KAVOR_F(AirAgent, uses, Always),
             KAVOR_F(AirAgent, use_refs, IfNotEmpty),
             KAVOR_F(AirAgent, callable_by, IfNotEmpty),
             KAVOR_F(AirAgent, memory_scopes, IfNotEmpty),
             KAVOR_F(AirAgent, source_ref, Always))

KAVOR_RECORD(AirStrategy,
             KAVOR_F(AirStrategy, id, Always),
             KAVOR_F(AirStrategy, name, Always),
             KAVOR_F(AirStrategy, description, IfPresent),
             KAVOR_F(AirStrategy, uses, Always),
             KAVOR_F(AirStrategy, use_refs, IfNotEmpty),
             KAVOR_F(AirStrategy, memory_scopes, IfNotEmpty),
             KAVOR_F(AirStrategy, flow_graph_ref, Always),
             KAVOR_F(AirStrategy, signature, IfPresent),
             KAVOR_F(AirStrategy, source_ref, Always))

KAVOR_RECORD(AirTriggerEvent,
             KAVOR_F(AirTriggerEvent, kind, Always),
             KAVOR_F(AirTriggerEvent, value, Always),
             KAVOR_F(AirTriggerEvent, source_ref, Always))

KAVOR_RECORD(AirTriggerArgument,
             KAVOR_F(AirTriggerArgument, input, Always),
             KAVOR_F(AirTriggerArgument, value_ref, Always),
             KAVOR_F(AirTriggerArgument, source_ref, Always))

KAVOR_RECORD(AirTriggerPayloadContract,
             KAVOR_F(AirTriggerPayloadContract, format, Always),
             KAVOR_F(AirTriggerPayloadContract, content_types, Always),
             KAVOR_F(AirTriggerPayloadContract, max_bytes, Always),
             KAVOR_F(AirTriggerPayloadContract, map, Always),
             KAVOR_F(AirTriggerPayloadContract, source_ref, Always))

KAVOR_RECORD(AirTriggerLimits,
             KAVOR_F(AirTriggerLimits, max_runs_per_day, Always),
             KAVOR_F(AirTriggerLimits, timeout_ms, Always),
             KAVOR_F(AirTriggerLimits, source_ref, Always))

KAVOR_RECORD(AirTrigger,
             KAVOR_F(AirTrigger, id, Always),
             KAVOR_F(AirTrigger, name, Always),
             KAVOR_F(AirTrigger, event, Always),
             KAVOR_F(AirTrigger, target_ref, Always),
             KAVOR_F(AirTrigger, target_kind, Always),
             KAVOR_F(AirTrigger, arguments, IfNotEmpty),
             KAVOR_F(AirTrigger, payload, IfPresent),
             KAVOR_F(AirTrigger, limits, Always),
             KAVOR_F(AirTrigger, source_ref, Always))

KAVOR_RECORD(AirDefinitions,
             KAVOR_F(AirDefinitions, types, Always),
             KAVOR_F(AirDefinitions, memories, IfNotEmpty),
             KAVOR_F(AirDefinitions, constants, IfNotEmpty),
             KAVOR_F(AirDefinitions, functions, Always),
             KAVOR_F(AirDefinitions, tools, Always),
             KAVOR_F(AirDefinitions, skills, Always),
             KAVOR_F(AirDefinitions, agents, Always),
             KAVOR_F(AirDefinitions, strategies, Always),
             KAVOR_F(AirDefinitions, triggers, IfNotEmpty))

KAVOR_RECORD(AirApprovalPolicy,
             KAVOR_F(AirApprovalPolicy, role, IfPresent),
             KAVOR_F(AirApprovalPolicy, timeout_ms, IfPresent),
             KAVOR_F(AirApprovalPolicy, distinct_from, IfPresent),
             KAVOR_F(AirApprovalPolicy, exclude_signers, IfPresent))

KAVOR_RECORD(AirFlowNode,
             KAVOR_F(AirFlowNode, id, Always),
             KAVOR_F(AirFlowNode, kind, Always),
             KAVOR_FO(AirFlowNode, details, approval_ref, IfPresent),
             KAVOR_FO(AirFlowNode, details, approval_mode, IfPresent),
             KAVOR_FO(AirFlowNode, details, approval_policy, IfPresent),
             KAVOR_FO(AirFlowNode, details, context_refs, IfNotEmpty),
             KAVOR_FO(AirFlowNode, details, interaction_ref, IfPresent),
             KAVOR_FO(AirFlowNode, details, interaction_mode, IfPresent),
             KAVOR_F(AirFlowNode, target_ref, IfPresent),
             KAVOR_F(AirFlowNode, arguments, IfNotEmpty),
             KAVOR_F(AirFlowNode, result_binding, IfPresent),
             KAVOR_F(AirFlowNode, condition_ref, IfPresent),
             KAVOR_FO(AirFlowNode, details, collection_ref, IfPresent),
             KAVOR_FO(AirFlowNode, details, item_binding, IfPresent),
             KAVOR_FO(AirFlowNode, details, max_concurrency, IfPresent),
             KAVOR_FO(AirFlowNode, details, max_items, IfPresent),
             KAVOR_F(AirFlowNode, trace_point_refs, IfNotEmpty),
             KAVOR_F(AirFlowNode, source_ref, Always))

KAVOR_RECORD(AirFlowEdge,
             KAVOR_F(AirFlowEdge, from_node_id, Always),
             KAVOR_F(AirFlowEdge, to_node_id, Always),
             KAVOR_F(AirFlowEdge, role, Always),
             KAVOR_F(AirFlowEdge, source_ref, IfPresent))

KAVOR_RECORD(AirRecordField,
             KAVOR_F(AirRecordField, name, Always),
             KAVOR_F(AirRecordField, value_ref, Always))

KAVOR_RECORD(AirExpression,
             KAVOR_F(AirExpression, id, Always),
             KAVOR_F(AirExpression, kind, Always),
             KAVOR_FO(AirExpression, details, value_ref, IfPresent),
             KAVOR_FO(AirExpression, details, literal_text, IfPresent),
             KAVOR_FO(AirExpression, details, literal_boolean, IfPresent),
             KAVOR_FO(AirExpression, details, literal_int, IfPresent),
             KAVOR_FO(AirExpression, details, literal_float, IfPresent),
             KAVOR_FK(AirExpression, operator_, "operator", IfPresent),
             KAVOR_F(AirExpression, operands, IfNotEmpty),
             KAVOR_F(AirExpression, field_name, IfPresent),
             KAVOR_FO(AirExpression, details, record_fields, IfNotEmpty),
             KAVOR_F(AirExpression, type_ref, IfPresent),
             KAVOR_F(AirExpression, source_ref, Always))

KAVOR_RECORD(AirFailurePath,
             KAVOR_F(AirFailurePath, id, Always),
             KAVOR_F(AirFailurePath, scope_ref, Always),
             KAVOR_F(AirFailurePath, trigger_node_id, Always),
             KAVOR_F(AirFailurePath, mode, Always),
             KAVOR_F(AirFailurePath, failure_family, Always),
             KAVOR_F(AirFailurePath, target_node_id, Always),
             KAVOR_F(AirFailurePath, source_ref, Always))

KAVOR_RECORD(AirFlowGraph,
             KAVOR_F(AirFlowGraph, id, Always),
             KAVOR_F(AirFlowGraph, owner_ref, Always),
             KAVOR_F(AirFlowGraph, entry_node_id, Always),
             KAVOR_F(AirFlowGraph, nodes, Always),
             KAVOR_F(AirFlowGraph, edges, Always),
             KAVOR_F(AirFlowGraph, expressions, IfNotEmpty),
             KAVOR_F(AirFlowGraph, failure_paths, IfNotEmpty),
             KAVOR_F(AirFlowGraph, failure_path_refs, IfNotEmpty),
             KAVOR_F(AirFlowGraph, source_ref, Always))

KAVOR_RECORD(AirTracePoint,
             KAVOR_F(AirTracePoint, id, Always),
             KAVOR_F(AirTracePoint, owner_ref, Always),
             KAVOR_F(AirTracePoint, anchor_kind, Always),
             KAVOR_F(AirTracePoint, node_id, IfPresent),
             KAVOR_F(AirTracePoint, source_ref, IfPresent))

KAVOR_RECORD(AirDocument,
             KAVOR_F(AirDocument, air_schema_version, Always),
             KAVOR_F(AirDocument, air_capability_profile, Always),
             KAVOR_F(AirDocument, air_json_profile, Always),
             KAVOR_F(AirDocument, module, Always),
             KAVOR_F(AirDocument, imports, IfNotEmpty),
             KAVOR_F(AirDocument, budgets, IfPresent),
             KAVOR_F(AirDocument, definitions, Always),
             KAVOR_F(AirDocument, execution_graphs, Always),
             KAVOR_F(AirDocument, trace_points, Always))

// clang-format on

#undef KAVOR_RECORD
#undef KAVOR_FO
#undef KAVOR_FK
#undef KAVOR_F

// Every described record, for code that handles each of them.
// clang-format off
#define KAVOR_AIR_RECORDS(X)                                                                \
  X(SourceRef) X(Diagnostic) X(AirModule) X(AirImport) X(AirRunLimit) X(AirBudgets)         \
  X(AirTypeField) X(AirEnumVariant) X(AirType) X(AirMemory) X(AirConstant) X(AirParameter)  \
  X(AirSignature) X(AirFunction) X(AirMemoryAccess) X(AirMemoryScope) X(AirTool)            \
  X(AirUseRef) X(AirSkill) X(AirCallableBy) X(AirAgent) X(AirStrategy) X(AirTriggerEvent)   \
  X(AirTriggerArgument) X(AirTriggerPayloadContract) X(AirTriggerLimits) X(AirTrigger)      \
  X(AirDefinitions) X(AirApprovalPolicy) X(AirFlowNode) X(AirFlowEdge) X(AirRecordField)    \
  X(AirExpression) X(AirFailurePath) X(AirFlowGraph) X(AirTracePoint) X(AirDocument)
// clang-format on

// The rules and member kinds must agree.
namespace detail {
// IfPresent and NullIfAbsent need a std::optional, IfNotEmpty needs a vector or a string-keyed
// map, and Always accepts anything except an optional. For example, AirTypeField::default_ is
// marked IfPresent, so it must be a std::optional.
template <class M>
constexpr bool rule_fits(WriteRule rule) {
  switch (rule) {
    case WriteRule::IfPresent:
    case WriteRule::NullIfAbsent:
      return is_optional_v<M>;
    case WriteRule::IfNotEmpty:
      return is_vector_v<M> || is_text_map_v<M>;
    case WriteRule::Always:
      return !is_optional_v<M>;
  }
  // This is reached only by a rule value outside the four enumerators.
  return false;
}

template <AirRecord R>
constexpr bool rules_fit() {
  // This and-folds rule_fits over every descriptor using each one's member_type. An out-of-line
  // field is therefore checked against its member inside the block, not against the block itself.
  return std::apply(
      [](const auto&... field) {
        return (rule_fits<typename std::remove_cvref_t<decltype(field)>::member_type>(field.rule) &&
                ...);
      },
      RecordTraits<R>::fields);
}

#define KAVOR_AIR_CHECK_RULES(R) \
  static_assert(rules_fit<R>(), #R ": writing rule does not fit a member");
// This expands to one assertion per listed record, and each failure message names the record.
KAVOR_AIR_RECORDS(KAVOR_AIR_CHECK_RULES)
#undef KAVOR_AIR_CHECK_RULES

// Stands for any member in an aggregate initialization; never called.
struct AnyMember {
  // AnyMember converts to any type, so it can stand in for a member of any type. It is declared
  // only, which is enough because it appears only in an unevaluated requires-expression.
  template <class T>
  operator T() const noexcept;
};

template <class R, std::size_t... I>
constexpr bool initializes_with(std::index_sequence<I...>) {
  return requires {
    R{(static_cast<void>(I), AnyMember{})...};
  };
}

// The number of members of the aggregate R: the most initializers it accepts.
template <class R, std::size_t N = 0>
constexpr std::size_t member_count() {
  // The count goes up from one initializer until R rejects the next. For example, a struct with
  // three members accepts one, two and three AnyMember values but not four, so the result is 3.
  // Members with default initializers still count.
  if constexpr (initializes_with<R>(std::make_index_sequence<N + 1>{})) {
    return member_count<R, N + 1>();
  } else {
    return N;
  }
}

template <AirRecord R>
constexpr std::size_t out_of_line_field_count() {
  return std::apply(
      [](const auto&... field) {
        // The fold starts from zero, so a record with no out-of-line descriptors gives 0.
        return (std::size_t{0} + ... +
                (is_out_of_line_field<std::remove_cvref_t<decltype(field)>> ? 1 : 0));
      },
      RecordTraits<R>::fields);
}

// The members of R: one per field held in the record, one for the out-of-line block if any.
template <AirRecord R>
constexpr std::size_t described_member_count() {
  constexpr std::size_t out_of_line = out_of_line_field_count<R>();
  // For example, AirFlowNode has 18 descriptors, 10 of them out of line, so it has 18 - 10 + 1 = 9
  // members. AirExpression has 13 descriptors with 6 out of line, which gives 8. A record with no
  // out-of-line descriptors keeps its descriptor count.
  return field_count<R> - out_of_line + (out_of_line > 0 ? 1 : 0);
}

// Every member of R's out-of-line block has a field description.
template <AirRecord R>
constexpr bool out_of_line_members_described() {
  return std::apply(
      [](const auto&... field) {
        const auto one = [](const auto& described) {
          using F = std::remove_cvref_t<decltype(described)>;
          if constexpr (is_out_of_line_field<F>) {
            // This compares D's member count with the number of all of R's out-of-line
            // descriptors. The two match when every such descriptor of R uses one block, as the
            // details fields of AirFlowNode and AirExpression do. AirFlowNode's block must then
            // have 10 members.
            return member_count<typename F::details_type>() == out_of_line_field_count<R>();
          } else {
            return true;
          }
        };
        return (one(field) && ...);
      },
      RecordTraits<R>::fields);
}

// The first assertion catches an inline member left undescribed, or a block none of whose members
// has a descriptor. The second catches a block with more members than R has out-of-line
// descriptors.
#define KAVOR_AIR_CHECK_MEMBERS(R)                                \
  static_assert(member_count<R>() == described_member_count<R>(), \
                #R ": a member has no field description");        \
  static_assert(out_of_line_members_described<R>(),               \
                #R ": a member held out of line has no field description");
// Every listed record gets both checks.
KAVOR_AIR_RECORDS(KAVOR_AIR_CHECK_MEMBERS)
#undef KAVOR_AIR_CHECK_MEMBERS
}  // namespace detail

}  // namespace kavor::air
