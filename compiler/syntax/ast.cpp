#include "syntax/ast.hpp"

namespace kavor::syntax {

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
