#pragma once

// Front-end findings. TextSpan and NamedValueAst live in "syntax/expression_ast.hpp".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "air/source_ref.hpp"

namespace kavor::syntax {

using SourceRef = air::SourceRef;

#define KAVOR_PARSE_DIAGNOSTIC_KINDS(X) \
    X(SyntaxError)                      \
    X(InvalidTextEscape)                \
    X(MissingModuleDeclaration)         \
    X(DuplicateModuleDeclaration)       \
    X(MissingCstField)                  \
    X(MissingDoBlock)                   \
    X(MissingResponsibility)            \
    X(DuplicateResponsibility)          \
    X(EmptyResponsibility)              \
    X(MisplacedImport)                  \
    X(InvalidRunLimitsBlock)            \
    X(DuplicateArgument)                \
    X(DuplicateIntoBinding)             \
    X(UnsupportedSyntax)

enum class ParseDiagnosticKind : std::uint8_t {
#define KAVOR_X(name) name,
    KAVOR_PARSE_DIAGNOSTIC_KINDS(KAVOR_X)
#undef KAVOR_X
};

// The kind's name as written in the enum ("SyntaxError", ...).
std::string_view parse_diagnostic_kind_name(ParseDiagnosticKind kind);

// One finding of the front end. source_ref is absent only when no tree was produced.
struct ParseDiagnostic {
    std::string message;
    std::optional<SourceRef> source_ref;
    ParseDiagnosticKind kind = ParseDiagnosticKind::SyntaxError;

    friend bool operator==(const ParseDiagnostic&, const ParseDiagnostic&) = default;
};

}  // namespace kavor::syntax
