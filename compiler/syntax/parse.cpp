// parse_source: a tree-sitter parse within its work budget, then the syntax tree or the findings.

#include "syntax/parse.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "syntax/context.hpp"
#include "syntax/convert_declarations.hpp"
#include "syntax/parse_memory.hpp"
#include "tree-sitter-kavor.h"

namespace kavor::syntax {

namespace {

struct ParserDeleter {
  void operator()(TSParser* parser) const { ts_parser_delete(parser); }
};
struct TreeDeleter {
  void operator()(TSTree* tree) const { ts_tree_delete(tree); }
};

// Hands the parser every remaining byte at once; an empty chunk ends the input.
const char* read_source_chunk(void* payload, std::uint32_t byte_index, TSPoint,
                              std::uint32_t* bytes_read) {
  const auto* text = static_cast<const std::string_view*>(payload);
  if (byte_index >= text->size()) {
    *bytes_read = 0;
    return "";
  }
  const std::size_t remaining = text->size() - byte_index;
  *bytes_read = static_cast<std::uint32_t>(remaining < std::numeric_limits<std::uint32_t>::max()
                                               ? remaining
                                               : std::numeric_limits<std::uint32_t>::max());
  return text->data() + byte_index;
}

// Parse work (see kLargeBlockBytes) of the parse running on this thread, if any.
thread_local std::uint64_t* current_parse_work = nullptr;

void* allocated_or_abort(void* block, bool requested) {
  if (block == nullptr && requested) {
    std::fputs("tree-sitter failed to allocate memory\n", stderr);
    std::abort();
  }
  return block;
}

void count_block(std::size_t bytes) {
  if (bytes >= kLargeBlockBytes && current_parse_work != nullptr) *current_parse_work += bytes;
}

void* counting_malloc(std::size_t bytes) {
  count_block(bytes);
  return allocated_or_abort(parse_allocate(bytes), bytes != 0);
}

void* counting_calloc(std::size_t count, std::size_t bytes) {
  std::size_t total = 0;
  if (!__builtin_mul_overflow(count, bytes, &total)) count_block(total);
  return allocated_or_abort(parse_allocate_zeroed(count, bytes), count != 0 && bytes != 0);
}

void* counting_realloc(void* block, std::size_t bytes) {
  count_block(bytes);
  return allocated_or_abort(parse_reallocate(block, bytes), bytes != 0);
}

// The parse memory gives blocks from before the switch back to the main heap, so they stay
// valid.
void install_counting_allocator() {
  static const bool installed = [] {
    ts_set_allocator(counting_malloc, counting_calloc, counting_realloc, parse_release);
    return true;
  }();
  (void)installed;
}

struct ParseBudget {
  std::uint64_t work = 0;
  std::uint64_t limit = 0;
};

// Called by the runtime every hundred parse steps; true cancels the parse.
bool parse_over_budget(TSParseState* state) {
  const auto* budget = static_cast<const ParseBudget*>(state->payload);
  return budget->work > budget->limit;
}

// Parses the whole text with a fresh parser; no tree when the parse ran over its budget.
std::unique_ptr<TSTree, TreeDeleter> parse_tree(std::string_view source_text, ParseBudget& budget) {
  install_counting_allocator();
  reuse_parse_memory();
  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  if (!ts_parser_set_language(parser.get(), tree_sitter_kavor())) {
    std::fputs("internal error: Kavor Tree-sitter language should load\n", stderr);
    std::abort();
  }
  TSInput input{};
  input.payload = &source_text;
  input.read = read_source_chunk;
  input.encoding = TSInputEncodingUTF8;
  input.decode = nullptr;
  TSParseOptions options{};
  options.payload = &budget;
  options.progress_callback = parse_over_budget;
  budget.limit = parse_work_budget(source_text.size());
  std::uint64_t* const outer = std::exchange(current_parse_work, &budget.work);
  std::unique_ptr<TSTree, TreeDeleter> tree(
      ts_parser_parse_with_options(parser.get(), nullptr, input, options));
  current_parse_work = outer;
  return tree;
}

bool is_recovery_node(TSNode node) {
  return ts_node_is_error(node) || ts_node_is_missing(node);
}

}  // namespace

std::optional<TSNode> find_recovery_node(TSNode node) {
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  std::optional<TSNode> found;
  for (bool done = false; !done && !found;) {
    while (ts_tree_cursor_goto_first_child(&cursor)) {
    }
    for (;;) {
      const TSNode current = ts_tree_cursor_current_node(&cursor);
      if (is_recovery_node(current)) {
        found = current;
        break;
      }
      if (ts_tree_cursor_goto_next_sibling(&cursor)) break;
      if (!ts_tree_cursor_goto_parent(&cursor)) {
        done = true;
        break;
      }
    }
  }
  ts_tree_cursor_delete(&cursor);
  return found;
}

std::optional<ParseDiagnostic> syntax_error_diagnostic(const std::string& source_id,
                                                       std::string_view source_text, TSNode root) {
  // A tree without the error flag holds no recovery node; skip the walk.
  if (!ts_node_has_error(root)) return std::nullopt;
  const std::optional<TSNode> node = find_recovery_node(root);
  if (!node) return std::nullopt;
  const std::string_view kind =
      ts_node_is_missing(*node) ? std::string_view("MISSING") : node_kind(*node);
  const std::string_view hint = syntax_error_hint(source_text);
  std::string message =
      hint == kGenericSyntaxHint
          ? fmt::format(
                "Kavor compiler rejects recovered Tree-sitter syntax node `{}`; source must parse "
                "without ERROR or MISSING nodes",
                kind)
          : fmt::format("{} Tree-sitter recovery node: `{}`.", hint, kind);
  ParseContext context;
  context.source_id = source_id;
  context.source_text = source_text;
  return ParseDiagnostic{std::move(message), source_ref_for_node(context, *node),
                         ParseDiagnosticKind::SyntaxError};
}

ParseOutcome missing_cst_result(std::string source_id) {
  ParseOutcome outcome;
  outcome.diagnostics.push_back(
      ParseDiagnostic{fmt::format("parser did not produce a CST for source `{}`", source_id),
                      std::nullopt, ParseDiagnosticKind::SyntaxError});
  return outcome;
}

ParseOutcome cst_to_ast(std::string source_id, std::string_view source_text, TSNode root) {
  ParseContext context;
  context.source_id = std::move(source_id);
  context.source_text = source_text;
  std::optional<ModuleAst> module = convert_source_file(context, root);
  ParseOutcome outcome;
  if (!context.diagnostics.empty()) {
    outcome.diagnostics = std::move(context.diagnostics);
  } else {
    outcome.module = std::move(module);
  }
  return outcome;
}

std::uint64_t parse_work_budget(std::size_t source_size) {
  return kParseWorkFloor + kParseWorkPerByte * static_cast<std::uint64_t>(source_size);
}

std::uint64_t parse_work(std::string_view source_text) {
  ParseBudget budget;
  parse_tree(source_text, budget);
  return budget.work;
}

ParseOutcome parse_source(std::string source_id, std::string_view source_text) {
  ParseBudget budget;
  // With no other block of parse memory in use, everything in it at the end is this parse's.
  const bool sole_user = !parse_memory_in_use();
  std::unique_ptr<TSTree, TreeDeleter> tree = parse_tree(source_text, budget);
  if (!tree) return missing_cst_result(std::move(source_id));
  const TSNode root = ts_tree_root_node(tree.get());
  if (auto diagnostic = syntax_error_diagnostic(source_id, source_text, root)) {
    ParseOutcome outcome;
    outcome.diagnostics.push_back(std::move(*diagnostic));
    return outcome;
  }
  ParseOutcome outcome = cst_to_ast(std::move(source_id), source_text, root);
  // The concrete tree is as large as the syntax tree or larger: free it at once, with the
  // whole parse memory when it holds nothing else (rather than node by node).
  if (sole_user) {
    static_cast<void>(tree.release());
    discard_parse_memory();
  }
  tree.reset();
  return outcome;
}

}  // namespace kavor::syntax
