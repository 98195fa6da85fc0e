#pragma once

// Records shared by every syntax-tree header: text spans and front-end findings.
// Statement and expression headers include this one; "syntax/ast.hpp" includes all.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "air/source_ref.hpp"

namespace kavor::syntax {

using air::SourceRef;

// A piece of source text with its place (names, type references).
struct TextSpan {
    std::string text;
    SourceRef source_ref;

    friend bool operator==(const TextSpan&, const TextSpan&) = default;
};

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

// NamedValueAst (name, value expression, source_ref) holds an ExpressionAst by value,
// so it is defined in "syntax/expression_ast.hpp" right after ExpressionAst.
struct ExpressionAst;
struct StatementAst;
struct NamedValueAst;

}  // namespace kavor::syntax
