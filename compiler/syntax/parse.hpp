#pragma once

// Parse entry of the syntax front end: parse, reject recovered trees, convert.

#include <tree_sitter/api.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "syntax/ast.hpp"
#include "syntax/syntax_hint.hpp"

namespace kavor::syntax {

// Parse work: the bytes the tree-sitter runtime requests in blocks of kLargeBlockBytes or more
// during a parse. Valid sources need next to none. Error recovery can take time quadratic in the
// length of one error region, each attempt wrapping the whole region into a new node; that work
// shows here. Measured per source byte: valid sources under 3, sources with plain errors under 25.
inline constexpr std::size_t kLargeBlockBytes = 4096;
inline constexpr std::uint64_t kParseWorkFloor = std::uint64_t{128} << 20;
inline constexpr std::uint64_t kParseWorkPerByte = 256;

// Work past which the parse of a source of this size is cancelled; it then gives no tree.
std::uint64_t parse_work_budget(std::size_t source_size);

// Work of parsing the text as parse_source does, budget included; for tests and benchmarks.
std::uint64_t parse_work(std::string_view source_text);

// Parses one UTF-8 source with a parser of its own and converts the tree.
// Every text of the outcome is a copy kept by the module's arena; nothing of the parser
// survives the call.
ParseOutcome parse_source(std::string source_id, std::string_view source_text);

// First ERROR or MISSING node among the visible nodes under and including node,
// children before their parent, left before right.
std::optional<TSNode> find_recovery_node(TSNode node);

// The single SyntaxError for a tree holding a visible recovery node, if any.
std::optional<ParseDiagnostic> syntax_error_diagnostic(const std::string& source_id,
                                                       std::string_view source_text, TSNode root);

// Outcome when the parser produced no tree.
ParseOutcome missing_cst_result(std::string source_id);

// Converts an accepted tree; the outcome holds a module exactly when nothing was found.
ParseOutcome cst_to_ast(std::string source_id, std::string_view source_text, TSNode root);

}  // namespace kavor::syntax
