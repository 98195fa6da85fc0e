#pragma once

// Declaration kinds and declaration ids: "<kind word>:<module>/<name>", made and taken
// apart here from one kind table.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "syntax/ast.hpp"

namespace kavor::index {

// Kinds of declarations in the order of the syntax tree's declaration variants, each with
// the word an import writes for it (none for a kind that cannot be imported).
#define KAVOR_DECLARATION_KINDS(X) \
  X(constant, define)              \
  X(memory, memory)                \
  X(type, type)                    \
  X(function, function)            \
  X(tool, tool)                    \
  X(skill, skill)                  \
  X(agent, agent)                  \
  X(strategy, strategy)            \
  X(trigger, )

enum class DeclarationKind : std::uint8_t {
#define KAVOR_X(name, import_word) name,
  KAVOR_DECLARATION_KINDS(KAVOR_X)
#undef KAVOR_X
};

// The kind's word, the first part of every id of that kind ("constant", "memory", ...).
std::string_view declaration_kind_word(DeclarationKind kind) noexcept;

// The kind an import names with `word` ("define", "type", ...); nothing for any other word.
std::optional<DeclarationKind> import_declaration_kind(std::string_view word) noexcept;

// The kind of a declaration of the syntax tree (its variant number).
DeclarationKind declaration_kind_of(const syntax::DeclarationAst& declaration) noexcept;

// The declared name of any declaration.
syntax::TextView declaration_name(const syntax::DeclarationAst& declaration) noexcept;

// "<kind word>:<module>/<name>", e.g. "constant:billing/MaxRetries".
std::string make_declaration_id(DeclarationKind kind, std::string_view module_name,
                                std::string_view name);

// The kind whose word comes before the first ":" of the text; nothing when none does.
std::optional<DeclarationKind> declaration_id_kind(std::string_view id) noexcept;

// The module part of an id: the text between its first ":" and the next "/".
std::optional<std::string_view> declaration_id_module(std::string_view id) noexcept;

// The id of the flow graph of an executable declaration: "graph:<owner id>".
std::string owner_graph_id(std::string_view owner_id);

// The owner id of a flow graph's id, the text after "graph:"; nothing for any other text.
std::optional<std::string_view> graph_owner_id(std::string_view graph_id) noexcept;

}  // namespace kavor::index
