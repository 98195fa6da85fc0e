#pragma once

// Front-end findings. TextSpan and NamedValueAst live in "syntax/expression_ast.hpp".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "air/source_ref.hpp"

namespace kavor::syntax {

using SourceRef = air::SourceRef;

// The place of one syntax-tree node in its source: byte offsets. The module's
// SourceFile gives the lines and columns of a span.
struct SourceSpan {
  std::uint32_t start_byte = 0;
  std::uint32_t end_byte = 0;

  friend bool operator==(const SourceSpan&, const SourceSpan&) = default;
};

// A source's id and where each of its lines starts: makes the full SourceRef of a
// span in it, with rows and byte columns counted from 0 as the parser counts them
// (a line ends after each '\n'). Copies share the id and the table.
class SourceFile {
 public:
  SourceFile() = default;
  SourceFile(air::SharedText id, std::string_view text);

  const air::SharedText& id() const noexcept { return id_; }
  operator const air::SharedText&() const noexcept { return id_; }

  SourceRef source_ref(const SourceSpan& span) const;

 private:
  struct Point {
    std::uint32_t line;
    std::uint32_t column;
  };
  Point point(std::uint32_t byte) const;

  air::SharedText id_;
  // The byte offset after each '\n' of the text, in order.
  std::shared_ptr<const std::vector<std::uint32_t>> line_starts_;
  // The line of the last point placed, tried first for the next.
  mutable std::uint32_t last_line_ = 0;
};

inline SourceRef to_source_ref(const SourceSpan& span, const SourceFile& source) {
  return source.source_ref(span);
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
