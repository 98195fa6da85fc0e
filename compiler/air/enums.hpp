/*
 * Declares the AIR enums, each from an X-macro list of enumerator and written-name pairs. For each
 * enum it also declares an EnumTraits specialisation holding the type's name and a table in which
 * names[n] is the written name of the value numbered n. KAVOR_AIR_DEFINE_ENUM expands each list
 * twice, once for the enumerators and once for the table, so the two stay in step. DiagnosticCode
 * joins by pointing its traits at the existing diagnostic name table. name_of, enum_from_name and
 * enum_count then work for any enum that has traits, which the NamedEnum concept requires.
 */
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "air/diagnostic.hpp"

namespace kavor::air {

// Name tables of the AIR enums: X(Enumerator, "written_name"), in number order.
// clang-format off
#define KAVOR_AIR_FLOW_NODE_KINDS(X)                                                        \
  X(CallFunction, "call_function") X(CallTool, "call_tool") X(CallSkill, "call_skill")      \
  X(CallStrategy, "call_strategy") X(CallAgent, "call_agent")                               \
  X(ParallelCall, "parallel_call") X(Bind, "bind") X(HumanApproval, "human_approval")       \
  X(UserInteraction, "user_interaction") X(Branch, "branch") X(Loop, "loop")                \
  X(Give, "give") X(Stop, "stop") X(Fallback, "fallback")

#define KAVOR_AIR_FLOW_EDGE_ROLES(X)                                                        \
  X(Next, "next") X(True, "true") X(False, "false") X(LoopNext, "loop_next")                \
  X(LoopExit, "loop_exit") X(Failure, "failure") X(Fallback, "fallback")                    \
  X(Expired, "expired") X(Rejected, "rejected")

#define KAVOR_AIR_EXPRESSION_KINDS(X)                                                       \
  X(OptionalSome, "optional_some") X(OptionalNone, "optional_none")                         \
  X(OptionalPresent, "optional_present") X(OptionalValue, "optional_value")                 \
  X(EnumValue, "enum_value") X(ValueRef, "value_ref") X(LiteralText, "literal_text")        \
  X(LiteralBoolean, "literal_boolean") X(LiteralInt, "literal_int")                         \
  X(LiteralFloat, "literal_float") X(TextConversion, "text_conversion")                     \
  X(DateConversion, "date_conversion") X(FieldAccess, "field_access")                       \
  X(ConstructRecord, "construct_record") X(CopyRecord, "copy_record")                       \
  X(ConstructList, "construct_list") X(ListComprehension, "list_comprehension")             \
  X(ListConcat, "list_concat") X(TextJoin, "text_join") X(UnaryOp, "unary_op")              \
  X(BinaryOp, "binary_op")

#define KAVOR_AIR_EXPRESSION_OPERATORS(X)                                                   \
  X(Not, "not") X(Add, "add") X(Subtract, "subtract") X(Multiply, "multiply")               \
  X(Divide, "divide") X(IntegerDivide, "integer_divide") X(Modulo, "modulo")                \
  X(TextConcat, "text_concat") X(Equal, "equal") X(NotEqual, "not_equal")                   \
  X(LessThan, "less_than") X(GreaterThan, "greater_than")                                   \
  X(LessThanOrEqual, "less_than_or_equal") X(GreaterThanOrEqual, "greater_than_or_equal")   \
  X(And, "and") X(Or, "or")

#define KAVOR_AIR_TRACE_ANCHOR_KINDS(X)                                                     \
  X(ScopeEntry, "scope_entry") X(ScopeExit, "scope_exit") X(Call, "call")                   \
  X(Branch, "branch") X(Loop, "loop") X(Binding, "binding")                                 \
  X(HumanApproval, "human_approval") X(UserInteraction, "user_interaction")                 \
  X(Failure, "failure") X(Fallback, "fallback") X(Completion, "completion")

#define KAVOR_AIR_FAILURE_FAMILIES(X)                                                       \
  X(Business, "business") X(Authority, "authority") X(Provider, "provider")                 \
  X(Handler, "handler")

// Written names only need to be unique within one enum. For example, "fallback" appears in the
// node kinds, edge roles, trace anchors and failure modes, and each lookup reads only its own
// type's table.
#define KAVOR_AIR_FAILURE_MODES(X) X(Fallback, "fallback") X(Stop, "stop")

#define KAVOR_AIR_HUMAN_APPROVAL_MODES(X)                                                   \
  X(RequiredApproval, "required_approval") X(AgentReview, "agent_review")

#define KAVOR_AIR_USER_INTERACTION_MODES(X) X(Show, "show") X(Ask, "ask")
// clang-format on

// Name table of an enum written as a JSON string: `name` is the type's name,
// `names[n]` the written name of the value numbered n.
template <class E>
struct EnumTraits;

// Both helpers read the same list, one keeping only the enumerator and the other only the text, so
// the enumerator numbered n and names[n] always come from the same entry.
#define KAVOR_AIR_ENUMERATOR(id, text) id,
#define KAVOR_AIR_ENUM_NAME(id, text) std::string_view{text},
// names is deduced as std::array<std::string_view, N>, where N is the list's length, and name
// stringizes the C++ type name. The explicit specialisation has to sit in this namespace, where
// EnumTraits is declared.
#define KAVOR_AIR_DEFINE_ENUM(Type, LIST)                            \
  enum class Type : std::uint8_t { LIST(KAVOR_AIR_ENUMERATOR) };     \
  template <>                                                        \
  struct EnumTraits<Type> {                                          \
    static constexpr std::string_view name = #Type;                  \
    static constexpr std::array names = {LIST(KAVOR_AIR_ENUM_NAME)}; \
  };

// For example, AirFlowNodeKind::UserInteraction is number 8, and
// EnumTraits<AirFlowNodeKind>::names[8] is "user_interaction".
KAVOR_AIR_DEFINE_ENUM(AirFlowNodeKind, KAVOR_AIR_FLOW_NODE_KINDS)
KAVOR_AIR_DEFINE_ENUM(AirFlowEdgeRole, KAVOR_AIR_FLOW_EDGE_ROLES)
KAVOR_AIR_DEFINE_ENUM(AirExpressionKind, KAVOR_AIR_EXPRESSION_KINDS)
KAVOR_AIR_DEFINE_ENUM(AirExpressionOperator, KAVOR_AIR_EXPRESSION_OPERATORS)
KAVOR_AIR_DEFINE_ENUM(AirTraceAnchorKind, KAVOR_AIR_TRACE_ANCHOR_KINDS)
KAVOR_AIR_DEFINE_ENUM(AirFailureFamily, KAVOR_AIR_FAILURE_FAMILIES)
KAVOR_AIR_DEFINE_ENUM(AirFailureMode, KAVOR_AIR_FAILURE_MODES)
KAVOR_AIR_DEFINE_ENUM(AirHumanApprovalMode, KAVOR_AIR_HUMAN_APPROVAL_MODES)
KAVOR_AIR_DEFINE_ENUM(AirUserInteractionMode, KAVOR_AIR_USER_INTERACTION_MODES)

#undef KAVOR_AIR_DEFINE_ENUM
#undef KAVOR_AIR_ENUM_NAME
#undef KAVOR_AIR_ENUMERATOR

// Diagnostic codes are written by name like the AIR enums.
template <>
struct EnumTraits<DiagnosticCode> {
  // names binds to the existing table by reference, so codes are written in their enumerator
  // spelling, such as "UnknownReference", rather than in snake case like the AIR enums.
  static constexpr std::string_view name = "DiagnosticCode";
  static constexpr const auto& names = diagnostic_code_names;
};

// An enum with no EnumTraits specialisation fails the requirement, because the primary template is
// never defined, so name_of and enum_from_name reject it at compile time.
template <class E>
concept NamedEnum = std::is_enum_v<E> && requires {
  { EnumTraits<E>::names.size() } -> std::convertible_to<std::size_t>;
};

// The written name of an enum value, e.g. "user_interaction".
template <NamedEnum E>
constexpr std::string_view name_of(E value) noexcept {
  // The value's number indexes the table directly, so value must be a listed enumerator.
  return EnumTraits<E>::names[static_cast<std::size_t>(value)];
}

// The value with the given written name, compared exactly.
template <NamedEnum E>
constexpr std::optional<E> enum_from_name(std::string_view name) noexcept {
  // The comparison is exact and byte by byte, so "True" does not match "true". A name taken from
  // another enum's table gives nullopt. Because the function is constexpr, it can run inside
  // static_assert, as fields.cpp does.
  const auto& names = EnumTraits<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      return static_cast<E>(i);
    }
  }
  return std::nullopt;
}

// This is the number of entries in E's name table, for example 14 for AirFlowNodeKind.
template <NamedEnum E>
inline constexpr std::size_t enum_count = EnumTraits<E>::names.size();

}  // namespace kavor::air
