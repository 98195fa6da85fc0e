// Conversion of statements and expressions from the concrete syntax tree.
// Every converter records its findings on the context and gives nothing (or
// leaves the element out) when a node cannot be converted.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "syntax/context.hpp"
#include "syntax/expression_ast.hpp"
#include "syntax/statement_ast.hpp"

namespace kavor::syntax {

// Deepest expression tree the converter builds: an expression nested more than
// this many levels (counting every expression node, f-string chain links
// included) is rejected with one UnsupportedSyntax finding.
inline constexpr std::uint32_t kMaxExpressionDepth = 1000;

// Deepest statement nesting the converter builds: blocks, branches, cases and
// `else if` chains together; a statement nested deeper is left out with an
// UnsupportedSyntax finding on it, and nothing below it is converted.
inline constexpr std::uint32_t kMaxStatementDepth = 1000;

// --- expressions ---

std::optional<ExpressionAst> convert_expression(ParseContext& context, TSNode node);
std::optional<std::string> decode_text_literal(ParseContext& context, TSNode string_node);
std::optional<ExpressionAst> convert_interpolated_string(ParseContext& context, TSNode node);
bool convert_unary_operator(ParseContext& context, TSNode operator_node);
std::optional<BinaryOperator> convert_binary_operator(ParseContext& context, TSNode operator_node);
std::optional<NamedValueAst> convert_record_field(ParseContext& context, TSNode record_field);

// --- statements ---

std::optional<StatementAst> convert_statement(ParseContext& context, TSNode node);
std::vector<StatementAst> convert_statement_list(ParseContext& context,
                                                 const std::vector<TSNode>& nodes);
std::vector<StatementAst> convert_block(ParseContext& context, TSNode block);
std::optional<StatementAst::If> convert_if_statement(ParseContext& context, TSNode node);
std::optional<TextSpan> convert_binding_clause(ParseContext& context, TSNode clause);
// A `call_argument_clause` (also used for trigger arguments and trigger limits).
std::optional<NamedValueAst> convert_argument(ParseContext& context, TSNode clause);

// Reads a parallel bound: an optional "+" and ASCII digits, 1 to 2^53 - 1.
std::optional<std::uint64_t> read_parallel_bound(std::string_view text);

}  // namespace kavor::syntax
