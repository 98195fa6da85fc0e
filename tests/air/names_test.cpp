// Diagnostic code and enum names in number order, and the keys and rules of odd fields.

#include <gtest/gtest.h>

#include <array>
#include <string_view>
#include <vector>

#include "air/enums.hpp"
#include "air/fields.hpp"
#include "air/writer.hpp"

namespace kavor::air {
namespace {

// The name of each diagnostic code, at the index of its number. The array size must equal
// diagnostic_code_count, so a new code needs its name here at the same position.
constexpr std::array<std::string_view, 99> expected_code_names = {
    "AstError",
    "InvalidRunLimits",
    "InvalidFieldConstraint",
    "InvalidFieldDefault",
    "InvalidTextLiteral",
    "DuplicateDefinition",
    "MissingExecutableBody",
    "MissingSignatureOutput",
    "EmptyFlowGraph",
    "UnknownReference",
    "InvalidBranchCondition",
    "InvalidLoopCollection",
    "InvariantLoopCondition",
    "UnknownTypeReference",
    "MissingGiveValue",
    "InvalidGiveValue",
    "UnsupportedEnrichedCall",
    "MissingExplicitCallArgument",
    "UnknownCallArgument",
    "DuplicateCallArgument",
    "UnresolvedCallArgumentValue",
    "DuplicateResultBinding",
    "EnrichedAgentCallBlocked",
    "StrategyInterfaceRequired",
    "MissingAgentInterfaceOutput",
    "MissingHumanApprovalContextArgument",
    "MissingHumanApprovalDecisionBinding",
    "UnknownHumanApprovalArgument",
    "InvalidHumanApprovalPolicy",
    "HumanApprovalExpirationMustTerminate",
    "HumanApprovalRejectionMustTerminate",
    "HumanApprovalInFunction",
    "MissingUserInteractionMessageArgument",
    "MissingUserInteractionPromptArgument",
    "MissingUserInteractionResultBinding",
    "UnexpectedUserInteractionResultBinding",
    "UnknownUserInteractionArgument",
    "UserInteractionInFunction",
    "UnknownToolCapability",
    "DuplicateToolCapability",
    "DuplicateToolSecret",
    "MissingToolSecretReadCapability",
    "InvalidCallableByCallerKind",
    "UnknownCallableByCaller",
    "DuplicateCallableByRule",
    "AgentCallerNotAllowed",
    "UnknownMemoryReference",
    "InvalidMemoryAccess",
    "DuplicateMemoryDeclaration",
    "DuplicateMemoryScope",
    "DuplicateToolMemoryAccess",
    "MissingMemoryReadCapability",
    "MissingMemoryWriteCapability",
    "OwnerMemoryScopeMissing",
    "UnsupportedExpression",
    "InvalidExpressionOperandType",
    "MatchRequiresEnum",
    "MatchCaseTypeMismatch",
    "DuplicateMatchCase",
    "NonExhaustiveMatch",
    "UnknownExpressionField",
    "UnknownRecordType",
    "UnknownEnumVariant",
    "DuplicateEnumVariant",
    "MissingRecordField",
    "UnknownRecordField",
    "DuplicateRecordField",
    "RecordFieldTypeMismatch",
    "IncompatibleExpressionType",
    "InvalidNumericLiteral",
    "StaticExpressionDivisionByZero",
    "UnsupportedModuleConstantExpression",
    "DuplicateLocalBinding",
    "UnreachableStatement",
    "ImportKindUnsupported",
    "DuplicateImport",
    "ImportNameCollision",
    "DuplicateProjectModule",
    "ProjectEntryModuleNotFound",
    "ImportModuleNotFound",
    "ImportDeclarationNotFound",
    "ImportKindMismatch",
    "ImportCycleDetected",
    "ImportFunctionNotPure",
    "FunctionNotPure",
    "MissingTriggerEvent",
    "UnsupportedTriggerEventKind",
    "InvalidTriggerEventValue",
    "MissingTriggerTarget",
    "UnsupportedTriggerTargetKind",
    "UnknownTriggerTarget",
    "MissingTriggerLimits",
    "MissingTriggerLimit",
    "DuplicateTriggerLimit",
    "InvalidTriggerLimit",
    "UnknownTriggerArgument",
    "MissingTriggerArgument",
    "DuplicateTriggerArgument",
    "InvalidTriggerArgument",
};

TEST(AirDiagnosticCodes, NamesInNumberOrder) {
  // A code added or removed fails here, rather than leaving codes unchecked past the end of the
  // list.
  ASSERT_EQ(diagnostic_code_count, 99u);
  for (std::size_t i = 0; i < expected_code_names.size(); ++i) {
    // Codes are numbered from 0 in list order, so each index converts straight into a code.
    const auto code = static_cast<DiagnosticCode>(i);
    EXPECT_EQ(diagnostic_code_name(code), expected_code_names[i]) << "code " << i;
    // Name lookup must reverse naming for every code, both through the code-specific lookup and
    // through the generic enum_from_name.
    EXPECT_EQ(diagnostic_code_from_name(expected_code_names[i]), code);
    EXPECT_EQ(enum_from_name<DiagnosticCode>(expected_code_names[i]), code);
  }
  // Spot checks of the first code, one in the middle and the last.
  EXPECT_EQ(diagnostic_code_name(DiagnosticCode::AstError), "AstError");
  EXPECT_EQ(diagnostic_code_name(DiagnosticCode::UnknownReference), "UnknownReference");
  EXPECT_EQ(diagnostic_code_name(DiagnosticCode::InvalidTriggerArgument), "InvalidTriggerArgument");
  // Lookup matches case exactly, so a lowercase first letter finds nothing. The empty string also
  // finds nothing.
  EXPECT_EQ(diagnostic_code_from_name("unknownReference"), std::nullopt);
  EXPECT_EQ(diagnostic_code_from_name(""), std::nullopt);
}

TEST(AirDiagnosticCodes, MakeDiagnosticAlwaysCarriesTheSpan) {
  // SourceRef values in the order source id, start byte, end byte, start line, start column, end
  // line, end column, the same order the writer lists them in.
  const SourceRef span{"/src/a.kv", 4, 9, 1, 2, 1, 7};
  const Diagnostic diagnostic =
      make_diagnostic(DiagnosticCode::MissingTriggerLimit, "limit missing", span);
  EXPECT_EQ(diagnostic.code, DiagnosticCode::MissingTriggerLimit);
  EXPECT_EQ(diagnostic.message, "limit missing");
  EXPECT_EQ(diagnostic.source_ref, span);
  // An empty message is kept as it is, not replaced.
  EXPECT_EQ(make_diagnostic(DiagnosticCode::AstError, "", span).message, "");
}

// Checks one enum against the full list of its names by index. The count must match, naming and
// lookup must reverse each other for every value, and each name must be written as a JSON string.
template <NamedEnum E>
void expect_names(const std::vector<std::string_view>& names) {
  // Stops early if a value was added or removed, before the loop compares names by index.
  ASSERT_EQ(enum_count<E>, names.size()) << EnumTraits<E>::name;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto value = static_cast<E>(i);
    EXPECT_EQ(name_of(value), names[i]) << EnumTraits<E>::name << " value " << i;
    EXPECT_EQ(enum_from_name<E>(names[i]), value);
    // Written as a JSON string, never as another JSON kind.
    EXPECT_EQ(*write_json_text(nlohmann::json(name_of(value))),
              "\"" + std::string(names[i]) + "\"");
  }
  // An unknown name gives nullopt rather than some default value.
  EXPECT_EQ(enum_from_name<E>("no_such_value"), std::nullopt);
}

TEST(AirEnums, NamesInNumberOrder) {
  // Each list follows number order. A value inserted in the middle of an enum moves every later
  // index and must be mirrored here.
  expect_names<AirFlowNodeKind>({"call_function", "call_tool", "call_skill", "call_strategy",
                                 "call_agent", "parallel_call", "bind", "human_approval",
                                 "user_interaction", "branch", "loop", "give", "stop", "fallback"});
  // The roles "true" and "false" are the names that the string check above protects.
  expect_names<AirFlowEdgeRole>({"next", "true", "false", "loop_next", "loop_exit", "failure",
                                 "fallback", "expired", "rejected"});
  expect_names<AirExpressionKind>({"optional_some",  "optional_none",      "optional_present",
                                   "optional_value", "enum_value",         "value_ref",
                                   "literal_text",   "literal_boolean",    "literal_int",
                                   "literal_float",  "text_conversion",    "date_conversion",
                                   "field_access",   "construct_record",   "copy_record",
                                   "construct_list", "list_comprehension", "list_concat",
                                   "text_join",      "unary_op",           "binary_op"});
  expect_names<AirExpressionOperator>({"not", "add", "subtract", "multiply", "divide",
                                       "integer_divide", "modulo", "text_concat", "equal",
                                       "not_equal", "less_than", "greater_than",
                                       "less_than_or_equal", "greater_than_or_equal", "and", "or"});
  expect_names<AirTraceAnchorKind>({"scope_entry", "scope_exit", "call", "branch", "loop",
                                    "binding", "human_approval", "user_interaction", "failure",
                                    "fallback", "completion"});
  // The two-value and four-value enums are checked the same way as the long ones.
  expect_names<AirFailureFamily>({"business", "authority", "provider", "handler"});
  expect_names<AirFailureMode>({"fallback", "stop"});
  expect_names<AirHumanApprovalMode>({"required_approval", "agent_review"});
  expect_names<AirUserInteractionMode>({"show", "ask"});
}

TEST(AirFieldDescriptions, KeysAndRulesOfOddFields) {
  // Keys that are C++ keywords are spelled out; the rest are the member names.
  EXPECT_EQ(std::get<3>(RecordTraits<AirTypeField>::fields).key, "default");
  EXPECT_EQ(std::get<7>(RecordTraits<AirExpression>::fields).key, "operator");
  // The second field of AirSignature, its output type, uses NullIfAbsent. This is why an absent
  // output is written as null rather than left out.
  EXPECT_EQ(std::get<1>(RecordTraits<AirSignature>::fields).rule, WriteRule::NullIfAbsent);
  // In AirStrategy the signature is at place 7 and flow_graph_ref at place 6, matching the order
  // in which the strategy's pretty text lists them.
  EXPECT_EQ(std::get<7>(RecordTraits<AirStrategy>::fields).key, "signature");
  EXPECT_EQ(std::get<6>(RecordTraits<AirStrategy>::fields).key, "flow_graph_ref");
  // record_name gives the record's type name exactly as spelled.
  EXPECT_EQ(record_name<AirTriggerPayloadContract>, "AirTriggerPayloadContract");
}

}  // namespace
}  // namespace kavor::air
