// Fixtures of the syntax front-end tests: whole sources through parse_source, and
// single nodes of a parsed source handed to the converters.
#pragma once

#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "syntax/context.hpp"
#include "syntax/convert_body.hpp"
#include "syntax/parse.hpp"
#include "tree-sitter-kavor.h"

namespace kavor::syntax::testing {

// Every source is parsed under the same id "mem.kv", so diagnostics and refs from any test name
// that file.
inline ParseOutcome parse(std::string_view source) {
  return parse_source("mem.kv", source);
}

// Renders each diagnostic as "kind: message", adding " @line:column" when it has a source ref, one
// per line, so a failed expectation shows every finding at once.
inline std::string describe(const ParseOutcome& outcome) {
  std::string out;
  for (const auto& d : outcome.diagnostics) {
    out += std::string(parse_diagnostic_kind_name(d.kind)) + ": " + d.message;
    if (d.source_ref)
      out += " @" + std::to_string(d.source_ref->start_line) + ":" +
             std::to_string(d.source_ref->start_column);
    out += "\n";
  }
  return out;
}

// A diagnostic without its place, so tests can list the expected findings and compare them with ==
// whatever spans they carry.
struct Finding {
  ParseDiagnosticKind kind;
  std::string message;
  friend bool operator==(const Finding&, const Finding&) = default;
};

inline std::vector<Finding> findings(const ParseOutcome& outcome) {
  std::vector<Finding> out;
  for (const auto& d : outcome.diagnostics) out.push_back({d.kind, d.message});
  return out;
}

// gtest finds this overload by argument-dependent lookup and uses it to print Finding values in
// failure output.
inline void PrintTo(const Finding& f, std::ostream* os) {
  *os << parse_diagnostic_kind_name(f.kind) << ": " << f.message;
}

// Parses a source that must convert cleanly and gives its module.
inline ModuleAst parse_module(std::string_view source) {
  ParseOutcome outcome = parse(source);
  EXPECT_TRUE(outcome.diagnostics.empty()) << describe(outcome);
  EXPECT_TRUE(outcome.module.has_value());
  // Falls back to an empty module so the caller still gets a value after the failed expectation,
  // rather than dereferencing an empty optional.
  if (!outcome.module) return ModuleAst{};
  return std::move(*outcome.module);
}

template <class T>
const T& declaration_as(const ModuleAst& module, std::size_t index) {
  // at() throws std::out_of_range when index is past the last declaration.
  return *module.declarations.at(index).as<T>();
}

// Shared by ParsedSource's context and place(ParsedSource), so refs a test computes carry the same
// id as those the converters push.
inline constexpr std::string_view kSourceId = "/src/body.kv";

// Owns the text, the tree-sitter parser and the tree parsed from that text, plus the ParseContext
// the converters write diagnostics into; the tree's byte offsets index text_.
class ParsedSource {
 public:
  explicit ParsedSource(std::string text) : text_(std::move(text)) {
    parser_ = ts_parser_new();
    ts_parser_set_language(parser_, tree_sitter_kavor());
    tree_ = ts_parser_parse_string(parser_, nullptr, text_.data(),
                                   static_cast<std::uint32_t>(text_.size()));
    context_.source_id = std::string(kSourceId);
    context_.source_text = text_;
  }
  // Copying is deleted because the destructor frees the tree and parser, and a copy would free
  // them twice.
  ParsedSource(const ParsedSource&) = delete;
  ParsedSource& operator=(const ParsedSource&) = delete;
  ~ParsedSource() {
    ts_tree_delete(tree_);
    ts_parser_delete(parser_);
  }

  TSNode root() const { return ts_tree_root_node(tree_); }
  // True when the grammar left ERROR or MISSING nodes anywhere; tests assert it false so any
  // failure they see comes from conversion.
  bool has_error() const { return ts_node_has_error(root()); }
  ParseContext& context() { return context_; }
  const std::vector<ParseDiagnostic>& diagnostics() const { return context_.diagnostics; }
  const std::string& text() const { return text_; }

  // First node of `kind` in depth-first order (parent before children).
  std::optional<TSNode> find(std::string_view kind) const {
    TSTreeCursor cursor = ts_tree_cursor_new(root());
    std::optional<TSNode> found;
    // Walks from the root: step down to the first child if there is one, else to the next sibling,
    // else climb parents until one has a next sibling.
    for (;;) {
      const TSNode node = ts_tree_cursor_current_node(&cursor);
      if (std::string_view(ts_node_type(node)) == kind) {
        found = node;
        break;
      }
      if (ts_tree_cursor_goto_first_child(&cursor)) continue;
      bool moved = false;
      while (!moved) {
        if (ts_tree_cursor_goto_next_sibling(&cursor)) {
          moved = true;
        } else if (!ts_tree_cursor_goto_parent(&cursor)) {
          break;
        }
      }
      // Leaving the inner loop without a move means the cursor climbed back to the root, so every
      // node was visited and nothing matched.
      if (!moved) break;
    }
    // The cursor is freed on both the found and the not-found path.
    ts_tree_cursor_delete(&cursor);
    return found;
  }

 private:
  std::string text_;
  TSParser* parser_ = nullptr;
  TSTree* tree_ = nullptr;
  ParseContext context_;
};

// Lines and columns of a span, as the module or the parsed source places them.
inline SourceRef place(const ModuleAst& module, const SourceSpan& span) {
  return to_source_ref(span, module.source_id);
}
inline SourceRef place(const ParsedSource& source, const SourceSpan& span) {
  // Builds a new SourceFile from kSourceId and the parsed text on each call.
  return to_source_ref(span, SourceFile(std::string(kSourceId), source.text()));
}

// Wraps an expression into a constant declaration.
inline std::unique_ptr<ParsedSource> expression_source(std::string_view expression) {
  // The header is 9 bytes for "module m\n" plus 18 for "define X as Int = ", so the expression
  // starts at byte 27, the value of kExpressionStart.
  std::string text = "module m\ndefine X as Int = ";
  text += expression;
  text += "\n";
  return std::make_unique<ParsedSource>(std::move(text));
}

// Byte offset where the expression of expression_source starts.
inline constexpr std::uint64_t kExpressionStart = 27;

// Converts the constant's value expression.
inline std::optional<ExpressionAst> convert_value(ParsedSource& source) {
  auto define = source.find("define_declaration");
  if (!define) return std::nullopt;
  // The 5 is the byte length of the field name "value".
  const TSNode value = ts_node_child_by_field_name(*define, "value", 5);
  // Gives nullopt also when the tree has no define declaration or no value field, not only when
  // conversion fails.
  if (ts_node_is_null(value)) return std::nullopt;
  return convert_expression(source.context(), value);
}

// Wraps statement lines (each given without indentation, nested lines with
// their own four-space steps) into a function's do block.
inline std::unique_ptr<ParsedSource> body_source(const std::vector<std::string>& lines) {
  // Each line gets eight spaces, placing it under "    do"; a nested "    give 1" thus lands at
  // twelve.
  std::string text = "module m\nfunction F\n    do\n";
  for (const auto& line : lines) {
    text += "        ";
    text += line;
    text += "\n";
  }
  return std::make_unique<ParsedSource>(std::move(text));
}

inline std::vector<StatementAst> convert_body(ParsedSource& source) {
  auto block = source.find("do_block");
  // A source without a do_block gives an empty vector, the same as an empty body.
  if (!block) return {};
  // Comment nodes are dropped first, so the statement converter sees only statements.
  return convert_statement_list(source.context(), named_children_without_comments(*block));
}

// Messages only, without kind or place, in the order the converters pushed them.
inline std::vector<std::string> messages(const ParsedSource& source) {
  std::vector<std::string> out;
  for (const auto& d : source.diagnostics()) out.push_back(d.message);
  return out;
}

}  // namespace kavor::syntax::testing
