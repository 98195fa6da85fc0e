// The parse context: node texts and refs, findings, grammar symbol and field ids, child walks.

#include "syntax/context.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "syntax/arena.hpp"
#include "syntax/utf8.hpp"
#include "tree-sitter-kavor.h"

namespace kavor::syntax {

namespace {

// Holds one name per ParseDiagnosticKind, built from the same X-macro as the enum, so each name
// sits at its enumerator's index; the size 14 must match the macro's entry count, because
// std::array rejects extra initializers but leaves missing ones as empty names.
constexpr std::array<std::string_view, 14> kKindNames = {
#define KAVOR_X(name) #name,
    KAVOR_PARSE_DIAGNOSTIC_KINDS(KAVOR_X)
#undef KAVOR_X
};

}  // namespace

std::string_view parse_diagnostic_kind_name(ParseDiagnosticKind kind) {
  // Indexes by the enumerator's value, so kind must be one of the listed enumerators; SyntaxError
  // gives kKindNames[0], "SyntaxError".
  return kKindNames[static_cast<std::size_t>(kind)];
}

std::string_view node_kind(TSNode node) {
  return ts_node_type(node);
}

bool node_is(TSNode node, std::string_view kind) {
  return node_kind(node) == kind;
}

SourceRef source_ref_for_node(const ParseContext& context, TSNode node) {
  // Tree-sitter points are counted from 0 and their columns are byte counts, matching the rows and
  // byte columns that SourceFile gives.
  const TSPoint start = ts_node_start_point(node);
  const TSPoint end = ts_node_end_point(node);
  return SourceRef{context.source_id,
                   ts_node_start_byte(node),
                   ts_node_end_byte(node),
                   start.row,
                   start.column,
                   end.row,
                   end.column};
}

SourceSpan span_for_node(TSNode node) {
  return SourceSpan{ts_node_start_byte(node), ts_node_end_byte(node)};
}

namespace {

// The node's source bytes; empty when they are not valid UTF-8.
std::string_view node_bytes(const ParseContext& context, TSNode node) {
  const std::size_t start = ts_node_start_byte(node);
  const std::size_t end = ts_node_end_byte(node);
  // A node whose bytes fall outside source_text gives empty text instead of letting substr throw.
  if (start > end || end > context.source_text.size()) return {};
  const std::string_view bytes = context.source_text.substr(start, end - start);
  // Invalid UTF-8 also gives empty text, so callers cannot tell such a node from one with no
  // bytes.
  if (!is_valid_utf8(bytes)) return {};
  return bytes;
}

}  // namespace

std::string node_text(const ParseContext& context, TSNode node) {
  return std::string(node_bytes(context, node));
}

TextView kept_node_text(ParseContext& context, TSNode node) {
  return keep_text(context, node_bytes(context, node));
}

TextSpan node_text_with_source_ref(ParseContext& context, TSNode node) {
  return TextSpan{kept_node_text(context, node), span_for_node(node)};
}

TextView keep_text(ParseContext& context, std::string_view text) {
  // The copy belongs to the arena, which the module takes over, so the view stays valid after the
  // context is gone.
  return context.arena->keep(text);
}

void push_diagnostic_str(ParseContext& context, ParseDiagnosticKind kind, TSNode node,
                         std::string_view message) {
  context.diagnostics.push_back(
      ParseDiagnostic{std::string(message), source_ref_for_node(context, node), kind});
}

void push_diagnostic(ParseContext& context, ParseDiagnosticKind kind, TSNode node,
                     std::string message) {
  context.diagnostics.push_back(
      ParseDiagnostic{std::move(message), source_ref_for_node(context, node), kind});
}

void push_missing_field(ParseContext& context, TSNode node, std::string_view field) {
  // For example, kind "bind_statement" and field "value" give "CST node `bind_statement` is
  // missing field `value`".
  push_diagnostic(context, ParseDiagnosticKind::MissingCstField, node,
                  fmt::format("CST node `{}` is missing field `{}`", node_kind(node), field));
}

void push_nesting_finding(ParseContext& context, TSNode node, std::string_view what,
                          std::uint32_t limit, std::string_view split_into) {
  // For example, "expression", 1000 and "expressions" give "expression nesting exceeds the limit
  // of 1000 levels; split it into smaller expressions".
  push_diagnostic(context, ParseDiagnosticKind::UnsupportedSyntax, node,
                  fmt::format("{} nesting exceeds the limit of {} levels; split it into smaller {}",
                              what, limit, split_into));
}

namespace {

// The kinds' names in byte order, each with its place in KAVOR_NODE_KINDS.
constexpr auto kSortedKinds = [] {
  // Pairs each kind's grammar text with its enumerator index, then sorts by text; "float" is
  // placed by its text, not by the enumerator float_, so the lookup below can binary-search real
  // grammar names.
  std::array<std::pair<std::string_view, std::size_t>, kSymCount> kinds{};
  std::size_t i = 0;
#define KAVOR_X(id, text)                 \
  kinds[i] = {std::string_view{text}, i}; \
  ++i;
  KAVOR_NODE_KINDS(KAVOR_X)
#undef KAVOR_X
  std::ranges::sort(kinds);
  return kinds;
}();

}  // namespace

const GrammarIds& grammar_ids() {
  // The function-local static is built once, on the first call, and C++ makes that first
  // initialization thread-safe.
  static const GrammarIds ids = [] {
    const TSLanguage* language = tree_sitter_kavor();
    GrammarIds out;
    out.symbol_count = ts_language_symbol_count(language);
    // One walk over the language's symbols, the first visible named one of each name winning:
    // the id ts_language_symbol_for_name gives, which scans every symbol name once per kind.
    for (std::uint32_t symbol = 1; symbol < out.symbol_count; ++symbol) {
      // Symbol 0 is tree-sitter's end-of-input symbol and is never a kind, so 0 can also serve as
      // the "not found" id.
      const auto id = static_cast<TSSymbol>(symbol);
      const TSSymbolType type = ts_language_symbol_type(language, id);
      // Anonymous tokens such as "=" and auxiliary symbols are skipped, so a keyword spelled like
      // a named kind cannot take its slot.
      if (type != TSSymbolTypeRegular && type != TSSymbolTypeSupertype) continue;
      const std::string_view name = ts_language_symbol_name(language, id);
      const auto* kind = std::ranges::lower_bound(kSortedKinds, name, {},
                                                  [](const auto& entry) { return entry.first; });
      if (kind == kSortedKinds.end() || kind->first != name) continue;
      TSSymbol& slot = out.symbols[kind->second];
      // Several symbols can carry the same name, for example through aliases; only the first
      // visible named one is kept.
      if (slot == 0) slot = id;
    }
    std::size_t i = 0;
#define KAVOR_X(id, text) \
  out.fields[i++] = ts_language_field_id_for_name(language, text, sizeof(text) - 1);
    KAVOR_FIELD_NAMES(KAVOR_X)
#undef KAVOR_X
    return out;
  }();
  return ids;
}

std::string_view sym_name(Sym sym) {
  static constexpr std::array<std::string_view, kSymCount> kNames = {
#define KAVOR_X(id, text) std::string_view{text},
      KAVOR_NODE_KINDS(KAVOR_X)
#undef KAVOR_X
  };
  return kNames[static_cast<std::size_t>(sym)];
}

std::string_view field_name(Field field) {
  static constexpr std::array<std::string_view, kFieldCount> kNames = {
#define KAVOR_X(id, text) std::string_view{text},
      KAVOR_FIELD_NAMES(KAVOR_X)
#undef KAVOR_X
  };
  return kNames[static_cast<std::size_t>(field)];
}

std::shared_ptr<SyntaxArena> ParseContext::make_arena() {
  return std::make_shared<SyntaxArena>();
}

CursorStack::~CursorStack() {
  for (TSTreeCursor& cursor : cursors_) ts_tree_cursor_delete(&cursor);
}

TSTreeCursor& CursorStack::push(TSNode node) {
  // A cursor is created only when the stack is deeper than ever before; otherwise the cursor at
  // this depth is reset and reused, and because std::deque::push_back keeps references valid,
  // cursors already handed to outer walks stay usable.
  if (in_use_ == cursors_.size()) {
    cursors_.push_back(ts_tree_cursor_new(node));
  } else {
    ts_tree_cursor_reset(&cursors_[in_use_], node);
  }
  return cursors_[in_use_++];
}

namespace {

std::optional<TSNode> child_by_field_id(TSNode node, TSFieldId id) {
  // Id 0 means that the grammar has no such field, so the tree is not queried.
  if (id == 0) return std::nullopt;
  const TSNode child = ts_node_child_by_field_id(node, id);
  if (ts_node_is_null(child)) return std::nullopt;
  return child;
}

}  // namespace

std::optional<TSNode> child_by_field(TSNode node, Field field) {
  return child_by_field_id(node, field_id(field));
}

std::optional<TSNode> child_by_field(TSNode node, std::string_view field) {
  // Unlike the Field overload, this one resolves the name on every call instead of using the
  // cached ids.
  return child_by_field_id(node,
                           ts_language_field_id_for_name(ts_node_language(node), field.data(),
                                                         static_cast<std::uint32_t>(field.size())));
}

std::optional<TSNode> required_child_by_field(ParseContext& context, TSNode node, Field field) {
  auto child = child_by_field(node, field);
  if (!child) push_missing_field(context, node, field);
  return child;
}

std::optional<TextView> required_field_text(ParseContext& context, TSNode node, Field field) {
  auto child = required_child_by_field(context, node, field);
  if (!child) return std::nullopt;
  return kept_node_text(context, *child);
}

ChildWalk::ChildWalk(ParseContext& context, TSNode node, bool keep_comments)
    : context_(context), keep_comments_(keep_comments) {
  // A node without named children takes no cursor, and the destructor then pops nothing, which
  // keeps pushes and pops balanced.
  if (ts_node_named_child_count(node) == 0) {
    done_ = true;
    return;
  }
  cursor_ = &context_.cursors.push(node);
  advance(true);
}

ChildWalk::~ChildWalk() {
  // Pops in reverse order of construction, so nested walks must end before their outer walk ends;
  // ChildWalk cannot be copied, so each cursor is popped once.
  if (cursor_ != nullptr) context_.cursors.pop();
}

void ChildWalk::advance(bool first) {
  const TSSymbol comment = symbol_id(Sym::comment);
  bool moved =
      first ? ts_tree_cursor_goto_first_child(cursor_) : ts_tree_cursor_goto_next_sibling(cursor_);
  while (moved) {
    const TSNode child = ts_tree_cursor_current_node(cursor_);
    // Anonymous children such as punctuation and keywords are always skipped; comment nodes are
    // skipped unless keep_comments was set.
    if (ts_node_is_named(child) && (keep_comments_ || ts_node_symbol(child) != comment)) return;
    moved = ts_tree_cursor_goto_next_sibling(cursor_);
  }
  // Reaching the last sibling sets done_, which the iterator compares against the default
  // sentinel.
  done_ = true;
}

namespace {

template <class Keep>
std::vector<TSNode> collect_named_children(TSNode node, Keep keep) {
  std::vector<TSNode> out;
  const std::uint32_t count = ts_node_named_child_count(node);
  // Reserves room for every named child even though the filter may keep fewer.
  out.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const TSNode child = ts_node_named_child(node, i);
    if (keep(child)) out.push_back(child);
  }
  return out;
}

}  // namespace

std::vector<TSNode> named_children(TSNode node) {
  return collect_named_children(node, [](TSNode) { return true; });
}

std::vector<TSNode> named_children_without_comments(TSNode node) {
  // Compares grammar symbol ids through the Sym overload of node_is rather than comparing kind
  // names.
  return collect_named_children(node, [](TSNode child) { return !node_is(child, Sym::comment); });
}

}  // namespace kavor::syntax
