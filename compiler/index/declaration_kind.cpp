// Declaration kinds and their words, declaration names, and declaration and graph ids.

#include "index/declaration_kind.hpp"

#include <string>
#include <string_view>
#include <type_traits>

namespace kavor::index {

namespace {

// One row per kind: the word used in declaration ids and the word an import writes, which is empty
// for trigger.
struct KindWords {
  std::string_view word;
  std::string_view import_word;
};

// Built from the same X-macro list as DeclarationKind, so the row at index i belongs to the
// enumerator with value i; the lookups below depend on that order.
constexpr KindWords kind_words[] = {
#define KAVOR_X(name, import_word) KindWords{#name, #import_word},
    KAVOR_DECLARATION_KINDS(KAVOR_X)
#undef KAVOR_X
};

constexpr std::string_view graph_id_prefix = "graph:";

}  // namespace

std::string_view declaration_kind_word(DeclarationKind kind) noexcept {
  return kind_words[static_cast<std::size_t>(kind)].word;
}

std::optional<DeclarationKind> import_declaration_kind(std::string_view word) noexcept {
  // Without this check an empty word would match the empty import word of trigger and make that
  // kind importable.
  if (word.empty()) return std::nullopt;
  for (std::size_t i = 0; i < std::size(kind_words); ++i) {
    if (kind_words[i].import_word == word) return static_cast<DeclarationKind>(i);
  }
  return std::nullopt;
}

DeclarationKind declaration_kind_of(const syntax::DeclarationAst& declaration) noexcept {
  return static_cast<DeclarationKind>(declaration.kind());
}

syntax::TextView declaration_name(const syntax::DeclarationAst& declaration) noexcept {
  return declaration.visit([](const auto& d) -> syntax::TextView {
    using D = std::remove_cvref_t<decltype(d)>;
    // Function and Tool keep their name inside a nested decl; every other variant has name
    // directly.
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
  // The extra 2 bytes are the ':' and '/' separators.
  id.reserve(word.size() + module_name.size() + name.size() + 2);
  id.append(word).append(":").append(module_name).append("/").append(name);
  return id;
}

std::optional<DeclarationKind> declaration_id_kind(std::string_view id) noexcept {
  const auto colon = id.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view word = id.substr(0, colon);
  // Matches the id word, not the import word, so "constant:m/x" yields constant while "define:m/x"
  // yields nothing.
  for (std::size_t i = 0; i < std::size(kind_words); ++i) {
    if (kind_words[i].word == word) return static_cast<DeclarationKind>(i);
  }
  return std::nullopt;
}

std::optional<std::string_view> declaration_id_module(std::string_view id) noexcept {
  const auto colon = id.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // The slash is searched only after the colon, so "type:shop/Order" gives "shop"; further slashes
  // in the name do not change the module part.
  const auto slash = id.find('/', colon + 1);
  if (slash == std::string_view::npos) return std::nullopt;
  return id.substr(colon + 1, slash - colon - 1);
}

std::string owner_graph_id(std::string_view owner_id) {
  std::string id;
  id.reserve(graph_id_prefix.size() + owner_id.size());
  id.append(graph_id_prefix).append(owner_id);
  return id;
}

std::optional<std::string_view> graph_owner_id(std::string_view graph_id) noexcept {
  if (!graph_id.starts_with(graph_id_prefix)) return std::nullopt;
  // For example "graph:function:m/f" yields "function:m/f"; the owner id itself is not checked.
  return graph_id.substr(graph_id_prefix.size());
}

}  // namespace kavor::index
