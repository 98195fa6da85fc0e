#pragma once

// Conversion context and the tree helpers every converter goes through.

#include <tree_sitter/api.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "air/source_ref.hpp"
#include "syntax/ast_common.hpp"
#include "syntax/expression_ast.hpp"

namespace kavor::syntax {

// The state of one conversion. Built by cst_to_ast, passed by reference to every
// converter. source_text is borrowed and outlives the context.
struct ParseContext {
  std::string source_id;
  std::vector<ParseDiagnostic> diagnostics;
  std::string_view source_text;
  // Current nesting of expression conversion; the expression converter keeps it.
  std::uint32_t expression_depth = 0;
  // Current nesting of statement conversion (blocks and `else if` links); the
  // statement converter keeps it.
  std::uint32_t statement_depth = 0;
  bool statement_cap_reported = false;
};

// Node kind as the grammar names it ("import_declaration", "ERROR", "=").
std::string_view node_kind(TSNode node);
bool node_is(TSNode node, std::string_view kind);

SourceRef source_ref_for_node(const ParseContext& context, TSNode node);
SourceSpan span_for_node(TSNode node);

// The node's source bytes; empty when they are not valid UTF-8.
std::string node_text(const ParseContext& context, TSNode node);
TextSpan node_text_with_source_ref(const ParseContext& context, TSNode node);

void push_diagnostic_str(ParseContext& context, ParseDiagnosticKind kind, TSNode node,
                         std::string_view message);
void push_diagnostic(ParseContext& context, ParseDiagnosticKind kind, TSNode node,
                     std::string message);

// Pushes MissingCstField "CST node `<kind>` is missing field `<field>`" at node.
void push_missing_field(ParseContext& context, TSNode node, std::string_view field);

// The child in a named field, or nothing; pushes nothing.
std::optional<TSNode> child_by_field(TSNode node, std::string_view field);
// The same, pushing MissingCstField when absent.
std::optional<TSNode> required_child_by_field(ParseContext& context, TSNode node,
                                              std::string_view field);
std::optional<std::string> required_field_text(ParseContext& context, TSNode node,
                                               std::string_view field);

// Named children in source order, with and without comment nodes.
std::vector<TSNode> named_children(TSNode node);
std::vector<TSNode> named_children_without_comments(TSNode node);

// Converts every child of one kind, in order, dropping children that give nothing.
template <class Convert>
auto collect_children_of_kind(ParseContext& context, const std::vector<TSNode>& children,
                              std::string_view kind, Convert&& convert) {
  using Element = typename decltype(convert(context, children.front()))::value_type;
  std::vector<Element> out;
  for (TSNode child : children) {
    if (!node_is(child, kind)) continue;
    if (auto element = convert(context, child)) out.push_back(std::move(*element));
  }
  return out;
}

// Unicode White_Space property and trimming by it; text is UTF-8.
bool is_white_space(char32_t code_point);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);
std::string_view trim_white_space(std::string_view text);
bool is_valid_utf8(std::string_view text);

// Entry points of the statement and expression converters ("syntax/convert_body.hpp"),
// called by the declaration converters:
//   std::optional<ExpressionAst> convert_expression(ParseContext&, TSNode);
//   std::optional<std::string> decode_text_literal(ParseContext&, TSNode string_node);
//   std::optional<NamedValueAst> convert_argument(ParseContext&, TSNode call_argument_clause);
//   std::vector<StatementAst> convert_statement_list(ParseContext&, const std::vector<TSNode>&);

}  // namespace kavor::syntax
