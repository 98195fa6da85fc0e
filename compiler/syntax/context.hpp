#pragma once

// Conversion context and the tree helpers every converter goes through.

#include <tree_sitter/api.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "air/source_ref.hpp"
#include "syntax/ast_common.hpp"
#include "syntax/expression_ast.hpp"
#include "syntax/text_view.hpp"

namespace kavor::syntax {

class SyntaxArena;

// Grammar node kinds the converters look at: enumerator, then the kind's name.
#define KAVOR_NODE_KINDS(X)                                         \
  X(additive_expression, "additive_expression")                     \
  X(agent_declaration, "agent_declaration")                         \
  X(and_expression, "and_expression")                               \
  X(approval_expired_clause, "approval_expired_clause")             \
  X(approval_rejected_clause, "approval_rejected_clause")           \
  X(bind_statement, "bind_statement")                               \
  X(block, "block")                                                 \
  X(boolean, "boolean")                                             \
  X(call_argument_clause, "call_argument_clause")                   \
  X(call_result_binding_clause, "call_result_binding_clause")       \
  X(call_statement, "call_statement")                               \
  X(callable_by_clause, "callable_by_clause")                       \
  X(comment, "comment")                                             \
  X(comparison_expression, "comparison_expression")                 \
  X(date_conversion_expression, "date_conversion_expression")       \
  X(define_declaration, "define_declaration")                       \
  X(description_clause, "description_clause")                       \
  X(do_block, "do_block")                                           \
  X(enum_declaration, "enum_declaration")                           \
  X(enum_variant, "enum_variant")                                   \
  X(expression, "expression")                                       \
  X(failure_family, "failure_family")                               \
  X(fallback_statement, "fallback_statement")                       \
  X(field_constraint, "field_constraint")                           \
  X(field_declaration, "field_declaration")                         \
  X(field_expression, "field_expression")                           \
  X(float_, "float")                                                \
  X(for_statement, "for_statement")                                 \
  X(function_declaration, "function_declaration")                   \
  X(give_statement, "give_statement")                               \
  X(gives_clause, "gives_clause")                                   \
  X(human_approval_statement, "human_approval_statement")           \
  X(human_approval_target, "human_approval_target")                 \
  X(if_statement, "if_statement")                                   \
  X(import_declaration, "import_declaration")                       \
  X(integer, "integer")                                             \
  X(interpolated_string, "interpolated_string")                     \
  X(interpolation, "interpolation")                                 \
  X(list_comprehension_expression, "list_comprehension_expression") \
  X(list_concat_expression, "list_concat_expression")               \
  X(list_expression, "list_expression")                             \
  X(match_case, "match_case")                                       \
  X(match_statement, "match_statement")                             \
  X(memory_declaration, "memory_declaration")                       \
  X(memory_scope_clause, "memory_scope_clause")                     \
  X(module_declaration, "module_declaration")                       \
  X(multiplicative_expression, "multiplicative_expression")         \
  X(on_failure_clause, "on_failure_clause")                         \
  X(optional_none_expression, "optional_none_expression")           \
  X(optional_some_expression, "optional_some_expression")           \
  X(or_expression, "or_expression")                                 \
  X(parallel_each_clause, "parallel_each_clause")                   \
  X(parallel_limit_clause, "parallel_limit_clause")                 \
  X(parallel_statement, "parallel_statement")                       \
  X(parameter, "parameter")                                         \
  X(parenthesized_expression, "parenthesized_expression")           \
  X(present_condition, "present_condition")                         \
  X(record_copy_expression, "record_copy_expression")               \
  X(record_expression, "record_expression")                         \
  X(record_field, "record_field")                                   \
  X(requires_clause, "requires_clause")                             \
  X(responsibility_clause, "responsibility_clause")                 \
  X(run_limit_clause, "run_limit_clause")                           \
  X(run_limits_declaration, "run_limits_declaration")               \
  X(secret_identifier, "secret_identifier")                         \
  X(secrets_clause, "secrets_clause")                               \
  X(skill_declaration, "skill_declaration")                         \
  X(stop_statement, "stop_statement")                               \
  X(strategy_declaration, "strategy_declaration")                   \
  X(string, "string")                                               \
  X(symbol_identifier, "symbol_identifier")                         \
  X(takes_clause, "takes_clause")                                   \
  X(text_conversion_expression, "text_conversion_expression")       \
  X(text_join_expression, "text_join_expression")                   \
  X(tool_declaration, "tool_declaration")                           \
  X(tool_memory_access_clause, "tool_memory_access_clause")         \
  X(trigger_declaration, "trigger_declaration")                     \
  X(trigger_limit_clause, "trigger_limit_clause")                   \
  X(trigger_limits_block, "trigger_limits_block")                   \
  X(trigger_on_clause, "trigger_on_clause")                         \
  X(trigger_runs_clause, "trigger_runs_clause")                     \
  X(type_declaration, "type_declaration")                           \
  X(unary_expression, "unary_expression")                           \
  X(user_interaction_statement, "user_interaction_statement")       \
  X(user_interaction_target, "user_interaction_target")             \
  X(uses_clause, "uses_clause")                                     \
  X(value_identifier, "value_identifier")                           \
  X(while_statement, "while_statement")

// Grammar field names the converters look up: enumerator, then the field's name.
#define KAVOR_FIELD_NAMES(X)    \
  X(access, "access")           \
  X(base, "base")               \
  X(binding, "binding")         \
  X(caller, "caller")           \
  X(caller_kind, "caller_kind") \
  X(collection, "collection")   \
  X(condition, "condition")     \
  X(default_, "default")        \
  X(detail, "detail")           \
  X(element, "element")         \
  X(family, "family")           \
  X(field, "field")             \
  X(from_module, "from_module") \
  X(item, "item")               \
  X(kind, "kind")               \
  X(left, "left")               \
  X(memory, "memory")           \
  X(name, "name")               \
  X(operand, "operand")         \
  X(operator_, "operator")      \
  X(right, "right")             \
  X(separator, "separator")     \
  X(target, "target")           \
  X(target_kind, "target_kind") \
  X(type, "type")               \
  X(upper, "upper")             \
  X(value, "value")             \
  X(values, "values")           \
  X(variant, "variant")

enum class Sym : std::uint8_t {
#define KAVOR_X(id, text) id,
  KAVOR_NODE_KINDS(KAVOR_X)
#undef KAVOR_X
};

enum class Field : std::uint8_t {
#define KAVOR_X(id, text) id,
  KAVOR_FIELD_NAMES(KAVOR_X)
#undef KAVOR_X
};

inline constexpr std::size_t kSymCount = 0
#define KAVOR_X(id, text) +1
    KAVOR_NODE_KINDS(KAVOR_X)
#undef KAVOR_X
    ;
inline constexpr std::size_t kFieldCount = 0
#define KAVOR_X(id, text) +1
    KAVOR_FIELD_NAMES(KAVOR_X)
#undef KAVOR_X
    ;

std::string_view sym_name(Sym sym);
std::string_view field_name(Field field);

// Symbol and field ids of the Kavor grammar, resolved once from its names.
// An id of 0 means that the grammar has no such kind or field.
struct GrammarIds {
  std::array<TSSymbol, kSymCount> symbols{};
  std::array<TSFieldId, kFieldCount> fields{};
  std::uint32_t symbol_count = 0;  // of the language, for tables indexed by symbol
};
const GrammarIds& grammar_ids();

inline TSSymbol symbol_id(Sym sym) {
  return grammar_ids().symbols[static_cast<std::size_t>(sym)];
}
inline TSFieldId field_id(Field field) {
  return grammar_ids().fields[static_cast<std::size_t>(field)];
}

// Tree cursors for child walks, one per walk in progress; walks nest like a stack.
class CursorStack {
 public:
  CursorStack() = default;
  CursorStack(const CursorStack&) = delete;
  CursorStack& operator=(const CursorStack&) = delete;
  ~CursorStack();
  TSTreeCursor& push(TSNode node);
  void pop() noexcept { --in_use_; }

 private:
  std::deque<TSTreeCursor> cursors_;
  std::size_t in_use_ = 0;
};

// The state of one conversion. Built by cst_to_ast, passed by reference to every
// converter. source_text is borrowed and outlives the context.
struct ParseContext {
  air::SharedText source_id;
  std::vector<ParseDiagnostic> diagnostics;
  std::string_view source_text;
  // Holds the nodes that the conversion builds; the module takes it over.
  std::shared_ptr<SyntaxArena> arena = make_arena();
  CursorStack cursors;
  // Current nesting of expression conversion; the expression converter keeps it.
  std::uint32_t expression_depth = 0;
  // Current nesting of statement conversion (blocks and `else if` links); the
  // statement converter keeps it.
  std::uint32_t statement_depth = 0;
  bool statement_cap_reported = false;

  static std::shared_ptr<SyntaxArena> make_arena();
};

// Sets a nesting level for the conversions below and restores it when it ends.
class LevelScope {
 public:
  LevelScope(std::uint32_t& level, std::uint32_t value) : level_(level), saved_(level) {
    level_ = value;
  }
  LevelScope(const LevelScope&) = delete;
  LevelScope& operator=(const LevelScope&) = delete;
  ~LevelScope() { level_ = saved_; }

 private:
  std::uint32_t& level_;
  std::uint32_t saved_;
};

// UnsupportedSyntax for nesting past a cap: what nests ("expression", "statement"),
// the cap, and what to split it into.
void push_nesting_finding(ParseContext& context, TSNode node, std::string_view what,
                          std::uint32_t limit, std::string_view split_into);

// Node kind as the grammar names it ("import_declaration", "ERROR", "=").
std::string_view node_kind(TSNode node);
bool node_is(TSNode node, std::string_view kind);
inline bool node_is(TSNode node, Sym sym) {
  return ts_node_symbol(node) == symbol_id(sym);
}

SourceRef source_ref_for_node(const ParseContext& context, TSNode node);
SourceSpan span_for_node(TSNode node);

// The node's source bytes; empty when they are not valid UTF-8.
std::string node_text(const ParseContext& context, TSNode node);
// The same, kept by the tree's arena.
TextView kept_node_text(ParseContext& context, TSNode node);
TextSpan node_text_with_source_ref(ParseContext& context, TSNode node);
// A copy kept by the tree's arena.
TextView keep_text(ParseContext& context, std::string_view text);

void push_diagnostic_str(ParseContext& context, ParseDiagnosticKind kind, TSNode node,
                         std::string_view message);
void push_diagnostic(ParseContext& context, ParseDiagnosticKind kind, TSNode node,
                     std::string message);

// Pushes MissingCstField "CST node `<kind>` is missing field `<field>`" at node.
void push_missing_field(ParseContext& context, TSNode node, std::string_view field);
inline void push_missing_field(ParseContext& context, TSNode node, Field field) {
  push_missing_field(context, node, field_name(field));
}

// The child in a named field, or nothing; pushes nothing.
std::optional<TSNode> child_by_field(TSNode node, Field field);
std::optional<TSNode> child_by_field(TSNode node, std::string_view field);
// The same, pushing MissingCstField when absent.
std::optional<TSNode> required_child_by_field(ParseContext& context, TSNode node, Field field);
std::optional<TextView> required_field_text(ParseContext& context, TSNode node, Field field);

// The named children of a node in source order, walked once with a cursor of the
// context; comments are left out unless asked for.
class ChildWalk {
 public:
  class Iterator {
   public:
    TSNode operator*() const { return ts_tree_cursor_current_node(walk_->cursor_); }
    Iterator& operator++() {
      walk_->advance(false);
      return *this;
    }
    bool operator==(std::default_sentinel_t) const { return walk_->done_; }

   private:
    friend class ChildWalk;
    explicit Iterator(ChildWalk* walk) : walk_(walk) {}
    ChildWalk* walk_;
  };

  ChildWalk(ParseContext& context, TSNode node, bool keep_comments = false);
  ChildWalk(const ChildWalk&) = delete;
  ChildWalk& operator=(const ChildWalk&) = delete;
  ~ChildWalk();

  Iterator begin() { return Iterator(this); }
  std::default_sentinel_t end() const { return {}; }

 private:
  void advance(bool first);

  ParseContext& context_;
  TSTreeCursor* cursor_ = nullptr;
  bool keep_comments_;
  bool done_ = false;
};

inline ChildWalk children(ParseContext& context, TSNode node) {
  return {context, node};
}

// Named children in source order, with and without comment nodes, as a list.
std::vector<TSNode> named_children(TSNode node);
std::vector<TSNode> named_children_without_comments(TSNode node);

// Gives back the spare capacity of a list that the tree keeps.
template <class T>
void trim(std::vector<T>& list) {
  if (list.capacity() != list.size()) list.shrink_to_fit();
}

// Converts every named child of one kind, in order, dropping children that give nothing.
template <class Convert>
auto collect_children_of_kind(ParseContext& context, TSNode node, Sym kind, Convert&& convert) {
  using Element = typename decltype(convert(context, node))::value_type;
  std::vector<Element> out;
  for (TSNode child : children(context, node)) {
    if (!node_is(child, kind)) continue;
    if (auto element = convert(context, child)) out.push_back(std::move(*element));
  }
  trim(out);
  return out;
}

// Entry points of the statement and expression converters ("syntax/convert_body.hpp"),
// called by the declaration converters:
//   std::optional<ExpressionAst> convert_expression(ParseContext&, TSNode);
//   std::optional<std::string> decode_text_literal(ParseContext&, TSNode string_node);
//   std::optional<NamedValueAst> convert_argument(ParseContext&, TSNode call_argument_clause);
//   std::vector<StatementAst> convert_block(ParseContext&, TSNode block);

}  // namespace kavor::syntax
