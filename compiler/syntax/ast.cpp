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
  const auto after = std::upper_bound(starts.begin(), starts.end(), byte);
  const auto line = static_cast<std::uint32_t>(after - starts.begin());
  return Point{line, line == 0 ? byte : byte - *(after - 1)};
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
