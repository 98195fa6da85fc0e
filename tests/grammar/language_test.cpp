// The Kavor language record: its name and counts, field names, keywords and recovery nodes.

#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <memory>
#include <string>
#include <string_view>

#include "tree-sitter-kavor.h"

namespace {

using ParserPtr = std::unique_ptr<TSParser, decltype(&ts_parser_delete)>;
using TreePtr = std::unique_ptr<TSTree, decltype(&ts_tree_delete)>;

TEST(GrammarLanguage, RecordDescribesTheKavorGrammar) {
  const TSLanguage* language = tree_sitter_kavor();
  ASSERT_NE(language, nullptr);
  // A second call returns the same pointer, so the record is one shared object.
  EXPECT_EQ(language, tree_sitter_kavor());
  EXPECT_EQ(ts_language_abi_version(language), 15U);
  EXPECT_STREQ(ts_language_name(language), "kavor");
  const TSLanguageMetadata* metadata = ts_language_metadata(language);
  ASSERT_NE(metadata, nullptr);
  EXPECT_EQ(metadata->major_version, 0);
  EXPECT_EQ(metadata->minor_version, 1);
  EXPECT_EQ(metadata->patch_version, 0);
  // Twenty-nine fields, exactly the names the next test checks, so no field goes unlisted there.
  EXPECT_EQ(ts_language_field_count(language), 29U);
  EXPECT_EQ(ts_language_symbol_count(language), 221U);
}

TEST(GrammarLanguage, FieldNamesAreTheConvertersNames) {
  const TSLanguage* language = tree_sitter_kavor();
  for (std::string_view name :
       {"access",      "base",     "binding", "caller",    "caller_kind", "collection",
        "condition",   "default",  "detail",  "element",   "family",      "field",
        "from_module", "item",     "kind",    "left",      "memory",      "name",
        "operand",     "operator", "right",   "separator", "target",      "target_kind",
        "type",        "upper",    "value",   "values",    "variant"}) {
    // Field ids start at 1, so 0 means the name is not a field of this language.
    EXPECT_NE(
        ts_language_field_id_for_name(language, name.data(), static_cast<uint32_t>(name.size())), 0)
        << name;
  }
}

// Returns the root's S-expression or "<no tree>"; EXPECT is used because GoogleTest's ASSERT
// macros only work in functions returning void.
std::string parse_sexp(std::string_view source) {
  ParserPtr parser(ts_parser_new(), &ts_parser_delete);
  EXPECT_TRUE(ts_parser_set_language(parser.get(), tree_sitter_kavor()));
  TreePtr tree(ts_parser_parse_string(parser.get(), nullptr, source.data(),
                                      static_cast<uint32_t>(source.size())),
               &ts_tree_delete);
  if (!tree) {
    return "<no tree>";
  }
  // ts_node_string returns malloc'd text, freed here after the returned std::string copies it.
  std::unique_ptr<char, decltype(&free)> text(ts_node_string(ts_tree_root_node(tree.get())), &free);
  return text.get();
}

TEST(GrammarLanguage, KeywordTokensParseThroughTheRuntime) {
  // show, ask, stop and the failure families live in the keyword lexer.
  const std::string source =
      "skill S\r\n"
      "    do\r\n"
      "        show\r\n"
      "        ask\r\n"
      "        stop\r\n"
      "    on failure provider\r\n"
      "        stop";
  // The "\r\n" line ends check that the indented blocks still parse when lines end in CRLF.
  const std::string tree = parse_sexp(source);
  EXPECT_EQ(tree.find("ERROR"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("MISSING"), std::string::npos) << tree;
  // show then ask gives two adjacent user_interaction_statement nodes, the first with a
  // user_interaction_target.
  EXPECT_NE(tree.find("(user_interaction_statement target: (user_interaction_target))"
                      " (user_interaction_statement"),
            std::string::npos)
      << tree;
  EXPECT_NE(tree.find("family: (failure_family)"), std::string::npos) << tree;
}

TEST(GrammarLanguage, RejectedInputYieldsRecoveryNodes) {
  // Rejected input still yields a tree, with ERROR nodes in it rather than "<no tree>".
  EXPECT_NE(parse_sexp("define X as Int = -1\n").find("ERROR"), std::string::npos);
  EXPECT_NE(parse_sexp("module a \n").find("ERROR"), std::string::npos);
}

}  // namespace
