// A source file's line table and source refs, and a declaration's source ref.

#include "syntax/ast.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace kavor::syntax {

SourceFile::SourceFile(air::SharedText id, std::string_view text) : id_(std::move(id)) {
  std::vector<std::uint32_t> starts;
  for (std::size_t at = text.find('\n'); at != std::string_view::npos;
       at = text.find('\n', at + 1)) {
    starts.push_back(static_cast<std::uint32_t>(at + 1));
  }
  starts.shrink_to_fit();
  line_starts_ = std::make_shared<const std::vector<std::uint32_t>>(std::move(starts));
}

SourceFile::Point SourceFile::point(std::uint32_t byte) const {
  if (!line_starts_) return Point{0, byte};
  const auto& starts = *line_starts_;
  const auto count = static_cast<std::uint32_t>(starts.size());
  // Line `line` runs from the start after the (line - 1)th '\n' up to the next start.
  const auto line_start = [&](std::uint32_t line) { return line == 0 ? 0 : starts[line - 1]; };
  const auto holds = [&](std::uint32_t line) {
    return line <= count && line_start(line) <= byte && (line == count || byte < starts[line]);
  };
  // Spans are mostly placed in the order of the text: the last span's line, or the next one,
  // before a search of the whole table.
  std::uint32_t line = last_line_;
  if (!holds(line)) {
    if (holds(line + 1)) {
      ++line;
    } else {
      line = static_cast<std::uint32_t>(std::upper_bound(starts.begin(), starts.end(), byte) -
                                        starts.begin());
    }
  }
  last_line_ = line;
  return Point{line, byte - line_start(line)};
}

SourceRef SourceFile::source_ref(const SourceSpan& span) const {
  const Point start = point(span.start_byte);
  const Point end = point(span.end_byte);
  return SourceRef{id_,          span.start_byte, span.end_byte, start.line,
                   start.column, end.line,        end.column};
}

const SourceSpan& DeclarationAst::source_ref() const {
  return std::visit(
      [](const auto& held) -> const SourceSpan& {
        const auto& decl = *held;
        if constexpr (requires { decl.decl.source_ref; }) {
          return decl.decl.source_ref;
        } else {
          return decl.source_ref;
        }
      },
      value);
}

}  // namespace kavor::syntax
