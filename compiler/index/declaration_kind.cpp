#include <array>
#include <string>
#include <string_view>
#include <type_traits>

#include "index/declaration_index.hpp"

namespace kavor::index {

namespace {
constexpr std::array<std::string_view, 9> kind_words = {
#define KAVOR_X(name) std::string_view{#name},
    KAVOR_DECLARATION_KINDS(KAVOR_X)
#undef KAVOR_X
};
}  // namespace

std::string_view declaration_kind_word(DeclarationKind kind) noexcept {
  return kind_words[static_cast<std::size_t>(kind)];
}

DeclarationKind declaration_kind_of(const syntax::DeclarationAst& declaration) noexcept {
  return static_cast<DeclarationKind>(declaration.kind());
}

const std::string& declaration_name(const syntax::DeclarationAst& declaration) noexcept {
  return declaration.visit([](const auto& d) -> const std::string& {
    using D = std::remove_cvref_t<decltype(d)>;
    if constexpr (std::is_same_v<D, syntax::DeclarationAst::Function> ||
                  std::is_same_v<D, syntax::DeclarationAst::Tool>) {
      return d.decl.name;
    } else {
      return d.name;
    }
  });
}

std::string make_declaration_id(DeclarationKind kind, std::string_view module_name,
                                std::string_view name) {
  const std::string_view word = declaration_kind_word(kind);
  std::string id;
  id.reserve(word.size() + module_name.size() + name.size() + 2);
  id.append(word).append(":").append(module_name).append("/").append(name);
  return id;
}

}  // namespace kavor::index
