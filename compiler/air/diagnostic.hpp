/*
 * Generates the diagnostic codes and their name table from one X-macro list, so the enumerator
 * numbered n and diagnostic_code_names[n] come from the same entry and cannot drift apart. A
 * Diagnostic pairs a code with an owned message and an optional source position, and it compares
 * equal only when all three match. Code-to-name conversion indexes the table by the code's number,
 * while name-to-code conversion in diagnostic.cpp scans it. The table's size is written out as 99,
 * so adding or removing a code also means changing that number and the assertions that check it.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "air/source_ref.hpp"

namespace kavor::air {

// The diagnostic codes in number order; a code is written and printed as its name.
#define KAVOR_DIAGNOSTIC_CODES(X)           \
  X(AstError)                               \
  X(InvalidRunLimits)                       \
  X(InvalidFieldConstraint)                 \
  X(InvalidFieldDefault)                    \
  X(InvalidTextLiteral)                     \
  X(DuplicateDefinition)                    \
  X(MissingExecutableBody)                  \
  X(MissingSignatureOutput)                 \
  X(EmptyFlowGraph)                         \
  X(UnknownReference)                       \
  X(InvalidBranchCondition)                 \
  X(InvalidLoopCollection)                  \
  X(InvariantLoopCondition)                 \
  X(UnknownTypeReference)                   \
  X(MissingGiveValue)                       \
  X(InvalidGiveValue)                       \
  X(UnsupportedEnrichedCall)                \
  X(MissingExplicitCallArgument)            \
  X(UnknownCallArgument)                    \
  X(DuplicateCallArgument)                  \
  X(UnresolvedCallArgumentValue)            \
  X(DuplicateResultBinding)                 \
  X(EnrichedAgentCallBlocked)               \
  X(StrategyInterfaceRequired)              \
  X(MissingAgentInterfaceOutput)            \
  X(MissingHumanApprovalContextArgument)    \
  X(MissingHumanApprovalDecisionBinding)    \
  X(UnknownHumanApprovalArgument)           \
  X(InvalidHumanApprovalPolicy)             \
  X(HumanApprovalExpirationMustTerminate)   \
  X(HumanApprovalRejectionMustTerminate)    \
  X(HumanApprovalInFunction)                \
  X(MissingUserInteractionMessageArgument)  \
  X(MissingUserInteractionPromptArgument)   \
  X(MissingUserInteractionResultBinding)    \
  X(UnexpectedUserInteractionResultBinding) \
  X(UnknownUserInteractionArgument)         \
  X(UserInteractionInFunction)              \
  X(UnknownToolCapability)                  \
  X(DuplicateToolCapability)                \
  X(DuplicateToolSecret)                    \
  X(MissingToolSecretReadCapability)        \
  X(InvalidCallableByCallerKind)            \
  X(UnknownCallableByCaller)                \
  X(DuplicateCallableByRule)                \
  X(AgentCallerNotAllowed)                  \
  X(UnknownMemoryReference)                 \
  X(InvalidMemoryAccess)                    \
  X(DuplicateMemoryDeclaration)             \
  X(DuplicateMemoryScope)                   \
  X(DuplicateToolMemoryAccess)              \
  X(MissingMemoryReadCapability)            \
  X(MissingMemoryWriteCapability)           \
  X(OwnerMemoryScopeMissing)                \
  X(UnsupportedExpression)                  \
  X(InvalidExpressionOperandType)           \
  X(MatchRequiresEnum)                      \
  X(MatchCaseTypeMismatch)                  \
  X(DuplicateMatchCase)                     \
  X(NonExhaustiveMatch)                     \
  X(UnknownExpressionField)                 \
  X(UnknownRecordType)                      \
  X(UnknownEnumVariant)                     \
  X(DuplicateEnumVariant)                   \
  X(MissingRecordField)                     \
  X(UnknownRecordField)                     \
  X(DuplicateRecordField)                   \
  X(RecordFieldTypeMismatch)                \
  X(IncompatibleExpressionType)             \
  X(InvalidNumericLiteral)                  \
  X(StaticExpressionDivisionByZero)         \
  X(UnsupportedModuleConstantExpression)    \
  X(DuplicateLocalBinding)                  \
  X(UnreachableStatement)                   \
  X(ImportKindUnsupported)                  \
  X(DuplicateImport)                        \
  X(ImportNameCollision)                    \
  X(DuplicateProjectModule)                 \
  X(ProjectEntryModuleNotFound)             \
  X(ImportModuleNotFound)                   \
  X(ImportDeclarationNotFound)              \
  X(ImportKindMismatch)                     \
  X(ImportCycleDetected)                    \
  X(ImportFunctionNotPure)                  \
  X(FunctionNotPure)                        \
  X(MissingTriggerEvent)                    \
  X(UnsupportedTriggerEventKind)            \
  X(InvalidTriggerEventValue)               \
  X(MissingTriggerTarget)                   \
  X(UnsupportedTriggerTargetKind)           \
  X(UnknownTriggerTarget)                   \
  X(MissingTriggerLimits)                   \
  X(MissingTriggerLimit)                    \
  X(DuplicateTriggerLimit)                  \
  X(InvalidTriggerLimit)                    \
  X(UnknownTriggerArgument)                 \
  X(MissingTriggerArgument)                 \
  X(DuplicateTriggerArgument)               \
  X(InvalidTriggerArgument)

// The uint8_t base holds numbers 0 to 255, which leaves room beyond the current 99 codes, but a
// list longer than 256 entries would not fit.
enum class DiagnosticCode : std::uint8_t {
#define KAVOR_X(name) name,
  KAVOR_DIAGNOSTIC_CODES(KAVOR_X)
#undef KAVOR_X
};

// The table is expanded from the same list as the enum, so names[n] is the stringized enumerator
// numbered n; for example, index 9 holds "UnknownReference". Its size is given by hand, and
// diagnostic.cpp asserts that it matches the list.
inline constexpr std::array<std::string_view, 99> diagnostic_code_names = {
#define KAVOR_X(name) std::string_view{#name},
    KAVOR_DIAGNOSTIC_CODES(KAVOR_X)
#undef KAVOR_X
};

// The count is taken from the table's size, not from the enum.
inline constexpr std::size_t diagnostic_code_count = diagnostic_code_names.size();

// One compiler finding.
struct Diagnostic {
  // A default-built Diagnostic carries code 0, which is AstError.
  DiagnosticCode code = DiagnosticCode::AstError;
  std::string message{};
  // This is empty for a finding with no position, and make_diagnostic always fills it.
  std::optional<SourceRef> source_ref{};

  // The comparison is memberwise, so two diagnostics differ if one has a position and the other
  // has none.
  friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

// Builds a diagnostic that always carries a source position.
Diagnostic make_diagnostic(DiagnosticCode code, std::string_view message, SourceRef source_ref);

// The code's name, e.g. "UnknownReference"; no quotes, no number.
constexpr std::string_view diagnostic_code_name(DiagnosticCode code) noexcept {
  // The code's number is used directly as the table index, so code must be one of the listed
  // enumerators; for example, UnknownReference (9) reads names[9].
  return diagnostic_code_names[static_cast<std::size_t>(code)];
}

// The code with the given name, if there is one.
std::optional<DiagnosticCode> diagnostic_code_from_name(std::string_view name) noexcept;

}  // namespace kavor::air
