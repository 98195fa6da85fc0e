// The benchmarks' generated source parses without error and uses every rule of the grammar.

#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "source_generator.hpp"
#include "tree-sitter-kavor.h"

namespace {

// Pre-order walk of the subtree under the cursor: records each named node's type, recurses into
// the first child, returns to the parent, then moves across siblings until none remain. Started at
// the root, which has no siblings, it visits the whole tree once.
void collect_kinds(TSTreeCursor* cursor, std::set<std::string>& kinds) {
  do {
    TSNode node = ts_tree_cursor_current_node(cursor);
    // Anonymous nodes are literal tokens such as keywords and punctuation, not rules, so they are
    // left out of the set.
    if (ts_node_is_named(node)) {
      kinds.insert(ts_node_type(node));
    }
    if (ts_tree_cursor_goto_first_child(cursor)) {
      collect_kinds(cursor, kinds);
      // Going back to the parent after the recursive call leaves the cursor on this node, so the
      // sibling loop continues at this level instead of among the child's siblings.
      ts_tree_cursor_goto_parent(cursor);
    }
  } while (ts_tree_cursor_goto_next_sibling(cursor));
}

// The benchmark source must stay valid and keep covering every rule of the grammar.
TEST(GrammarGeneratedSource, ParsesCleanlyAndCoversEveryRule) {
  // The size check treats 20000 as a lower bound on the generated text's length.
  const std::string source = kavor::bench::generate_source(20000);
  ASSERT_GE(source.size(), 20000U);
  // Two calls with the same size must give identical text, so the benchmark input does not change
  // between runs.
  EXPECT_EQ(source, kavor::bench::generate_source(20000));

  // Parser and tree are owned by unique_ptr so an ASSERT that returns early still frees them.
  std::unique_ptr<TSParser, decltype(&ts_parser_delete)> parser(ts_parser_new(), &ts_parser_delete);
  // Setting the language returns false when its ABI version is outside the range the linked
  // runtime accepts.
  ASSERT_TRUE(ts_parser_set_language(parser.get(), tree_sitter_kavor()));
  std::unique_ptr<TSTree, decltype(&ts_tree_delete)> tree(
      ts_parser_parse_string(parser.get(), nullptr, source.data(),
                             static_cast<uint32_t>(source.size())),
      &ts_tree_delete);
  ASSERT_TRUE(tree);
  TSNode root = ts_tree_root_node(tree.get());
  // has_error is true when an ERROR or MISSING node appears anywhere below the root, so this one
  // check covers the whole source.
  ASSERT_FALSE(ts_node_has_error(root));

  std::set<std::string> kinds;
  // The cursor is a plain struct that owns storage, released by ts_tree_cursor_delete once the
  // walk is done.
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  collect_kinds(&cursor, kinds);
  ts_tree_cursor_delete(&cursor);

  // Each listed rule must occur at least once as a named node; a rule the generator stops
  // producing, or one renamed in the grammar, fails here with its name.
  for (std::string_view rule : {"source_file",
                                "module_declaration",
                                "import_declaration",
                                "run_limits_declaration",
                                "run_limit_clause",
                                "define_declaration",
                                "memory_declaration",
                                "type_declaration",
                                "field_declaration",
                                "field_constraint",
                                "enum_declaration",
                                "enum_variant",
                                "function_declaration",
                                "tool_declaration",
                                "skill_declaration",
                                "agent_declaration",
                                "strategy_declaration",
                                "trigger_declaration",
                                "trigger_on_clause",
                                "trigger_runs_clause",
                                "trigger_limits_block",
                                "trigger_limit_clause",
                                "takes_clause",
                                "parameter",
                                "gives_clause",
                                "description_clause",
                                "responsibility_clause",
                                "requires_clause",
                                "secrets_clause",
                                "uses_clause",
                                "tool_memory_access_clause",
                                "memory_scope_clause",
                                "callable_by_clause",
                                "do_block",
                                "on_failure_clause",
                                "parallel_statement",
                                "parallel_each_clause",
                                "parallel_limit_clause",
                                "call_statement",
                                "human_approval_statement",
                                "approval_expired_clause",
                                "approval_rejected_clause",
                                "user_interaction_statement",
                                "call_argument_clause",
                                "call_result_binding_clause",
                                "bind_statement",
                                "give_statement",
                                "fallback_statement",
                                "if_statement",
                                "present_condition",
                                "match_statement",
                                "match_case",
                                "for_statement",
                                "while_statement",
                                "block",
                                "expression",
                                "or_expression",
                                "and_expression",
                                "comparison_expression",
                                "additive_expression",
                                "multiplicative_expression",
                                "unary_expression",
                                "field_expression",
                                "parenthesized_expression",
                                "list_expression",
                                "list_comprehension_expression",
                                "list_concat_expression",
                                "text_join_expression",
                                "record_copy_expression",
                                "text_conversion_expression",
                                "date_conversion_expression",
                                "optional_some_expression",
                                "optional_none_expression",
                                "record_expression",
                                "record_field",
                                "type_ref",
                                "module_name",
                                "interpolated_string",
                                "interpolation",
                                "boolean",
                                "stop_statement",
                                "comment"}) {
    // The set's key is std::string with no transparent comparator, so each view is converted
    // before lookup.
    EXPECT_TRUE(kinds.contains(std::string(rule))) << rule;
  }
}

}  // namespace
