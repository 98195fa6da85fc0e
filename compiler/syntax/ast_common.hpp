#pragma once

// Front-end findings. TextSpan and NamedValueAst live in "syntax/expression_ast.hpp".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "air/source_ref.hpp"

namespace kavor::syntax {

using SourceRef = air::SourceRef;

// The place of one syntax-tree node in its source: byte offsets, rows and byte columns,
// counted from 0. The source id is held once, by the module; to_source_ref makes the
// full SourceRef when AIR or a diagnostic needs one.
struct SourceSpan {
  std::uint32_t start_byte = 0;
  std::uint32_t end_byte = 0;
  std::uint32_t start_line = 0;
  std::uint32_t start_column = 0;
  std::uint32_t end_line = 0;
  std::uint32_t end_column = 0;

  friend bool operator==(const SourceSpan&, const SourceSpan&) = default;
};

inline SourceRef to_source_ref(const SourceSpan& span, const air::SharedText& source_id) {
  return SourceRef{source_id,         span.start_byte, span.end_byte,  span.start_line,
                   span.start_column, span.end_line,   span.end_column};
}

#define KAVOR_PARSE_DIAGNOSTIC_KINDS(X) \
  X(SyntaxError)                        \
  X(InvalidTextEscape)                  \
  X(MissingModuleDeclaration)           \
  X(DuplicateModuleDeclaration)         \
  X(MissingCstField)                    \
  X(MissingDoBlock)                     \
  X(MissingResponsibility)              \
  X(DuplicateResponsibility)            \
  X(EmptyResponsibility)                \
  X(MisplacedImport)                    \
  X(InvalidRunLimitsBlock)              \
  X(DuplicateArgument)                  \
  X(DuplicateIntoBinding)               \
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
