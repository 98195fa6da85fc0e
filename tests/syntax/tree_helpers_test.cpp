// Tree helpers: white-space trimming, UTF-8, the line table, the text store, field lookup.

#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "syntax/arena.hpp"
#include "syntax/context.hpp"
#include "syntax/utf8.hpp"
#include "tree-sitter-kavor.h"

namespace kavor::syntax {
namespace {

TEST(TreeHelpers, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space(" \t\n\v\f\r x y \u0085\u00a0"), "x y");
  EXPECT_EQ(trim_white_space("\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000z\u3000"), "z");
  // Zero-width space and BOM are not White_Space.
  EXPECT_EQ(trim_white_space("\u200bz\ufeff"), "\u200bz\ufeff");
  EXPECT_EQ(trim_white_space_start("  a "), "a ");
  EXPECT_EQ(trim_white_space_end("  a "), "  a");
  EXPECT_EQ(trim_white_space("   "), "");
  // Invalid UTF-8 stops the trim instead of being read past.
  EXPECT_EQ(trim_white_space(std::string_view("\xff a \xe3", 5)),
            std::string_view("\xff a \xe3", 5));
}

// The line table places every span where the parser does: CRLF line ends, a
// multi-byte character, a comment, a blank last line and the end of the text.
TEST(SourceFile, PlacesEverySpanWhereTheParserDoes) {
  const std::string text =
      "# h\u00e9\r\nmodule m\r\n\ndefine X as Text = \"\u00e9\u00e9\" # c\nfunction F\n"
      "    gives Int\n    do\n        give 1\n\n";
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, tree_sitter_kavor());
  TSTree* tree =
      ts_parser_parse_string(parser, nullptr, text.data(), static_cast<std::uint32_t>(text.size()));
  const SourceFile source("f.kv", text);
  std::vector<TSNode> work{ts_tree_root_node(tree)};
  std::size_t checked = 0;
  while (!work.empty()) {
    const TSNode node = work.back();
    work.pop_back();
    for (std::uint32_t i = 0; i < ts_node_child_count(node); ++i)
      work.push_back(ts_node_child(node, i));
    const SourceRef ref = source.source_ref(span_for_node(node));
    const TSPoint start = ts_node_start_point(node);
    const TSPoint end = ts_node_end_point(node);
    EXPECT_EQ(ref.start_byte, ts_node_start_byte(node));
    EXPECT_EQ(ref.end_byte, ts_node_end_byte(node));
    EXPECT_EQ(ref.start_line, start.row) << ts_node_type(node);
    EXPECT_EQ(ref.start_column, start.column) << ts_node_type(node);
    EXPECT_EQ(ref.end_line, end.row) << ts_node_type(node);
    EXPECT_EQ(ref.end_column, end.column) << ts_node_type(node);
    EXPECT_EQ(ref.source_id, "f.kv");
    ++checked;
  }
  EXPECT_GT(checked, 20u);
  const SourceRef at_end = source.source_ref(
      SourceSpan{static_cast<std::uint32_t>(text.size()), static_cast<std::uint32_t>(text.size())});
  EXPECT_EQ(at_end.start_line, 9u);
  EXPECT_EQ(at_end.start_column, 0u);
  ts_tree_delete(tree);
  ts_parser_delete(parser);
}

// Every byte is placed on its line and column whatever the order the bytes are asked in:
// forwards, backwards and in jumps, next to line starts and blank lines.
TEST(SourceFile, PlacesBytesInAnyOrder) {
  const std::string text = "a\n\nbc\n\n\ndef\ng\n";
  const SourceFile source("f.kv", text);
  std::vector<std::uint32_t> bytes;
  for (std::uint32_t at = 0; at <= text.size(); ++at) bytes.push_back(at);
  std::vector<std::vector<std::uint32_t>> orders{bytes, {bytes.rbegin(), bytes.rend()}};
  std::vector<std::uint32_t> jumps;
  const auto count = static_cast<std::uint32_t>(bytes.size());
  for (std::uint32_t step = 0; step < count; ++step) jumps.push_back(step * 7 % count);
  orders.push_back(jumps);
  for (const std::vector<std::uint32_t>& order : orders) {
    for (const std::uint32_t at : order) {
      const std::string_view before(text.data(), at);
      const auto line = static_cast<std::uint32_t>(std::count(before.begin(), before.end(), '\n'));
      const std::size_t last_break = before.rfind('\n');
      const auto column = static_cast<std::uint32_t>(
          last_break == std::string_view::npos ? at : at - last_break - 1);
      const SourceRef ref = source.source_ref(SourceSpan{at, at});
      EXPECT_EQ(ref.start_line, line) << "byte " << at;
      EXPECT_EQ(ref.start_column, column) << "byte " << at;
    }
  }
}

// Texts of every size stay intact however the store's blocks fill: a long text
// gets its own block and the block in use goes on.
TEST(TextStore, KeepsEveryTextIntact) {
  TextStore store;
  std::vector<std::string> texts;
  std::vector<TextView> kept;
  for (std::size_t i = 0; i < 400; ++i) {
    const std::size_t size = i % 50 == 7 ? 40000 + i : (i * 37) % 700;
    texts.push_back(std::string(size, static_cast<char>('a' + i % 26)));
    kept.push_back(store.keep(texts.back()));
  }
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(kept[i], texts[i]) << i;
  EXPECT_TRUE(store.keep("").empty());
}

TEST(TreeHelpers, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8("plain \u00e9 \U0001F600"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xe0\x9f\x80"));      // overlong: E0 needs A0..BF next
  EXPECT_TRUE(is_valid_utf8("\xe0\xa0\x80"));       // U+0800, the first three-byte value
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xe2\x82"));          // truncated
  // Every place of a text longer than the eight ASCII bytes read at once, across their edges.
  for (const std::string_view sequence :
       {std::string_view("\xc0\xaf"), std::string_view("\xe2\x82"), std::string_view("\xff")}) {
    for (std::size_t place = 0; place <= 20; ++place) {
      std::string text(20, 'a');
      text.insert(place, sequence);
      EXPECT_FALSE(is_valid_utf8(text)) << place;
      text = std::string(20, 'a');
      text.insert(place, "\U0001F600");
      EXPECT_TRUE(is_valid_utf8(text)) << place;
    }
  }
}

TEST(TreeHelpers, ScalarCount) {
  EXPECT_EQ(count_unicode_scalars(""), 0u);
  EXPECT_EQ(count_unicode_scalars("abc"), 3u);
  EXPECT_EQ(count_unicode_scalars("é"), 1u);
  EXPECT_EQ(count_unicode_scalars("日本😀"), 3u);
}

}  // namespace
}  // namespace kavor::syntax

namespace kavor::syntax {
namespace {

std::string_view field_kind(TSNode node, const std::string& field) {
  auto child = child_by_field(node, field);
  return child ? node_kind(*child) : std::string_view("none");
}

TEST(TreeHelpers, FieldLookupByNameTextNotByAddress) {
  const std::string source = "define X as Int = 1\n";
  TSParser* parser = ts_parser_new();
  ASSERT_TRUE(ts_parser_set_language(parser, tree_sitter_kavor()));
  TSTree* tree = ts_parser_parse_string(parser, nullptr, source.data(),
                                        static_cast<std::uint32_t>(source.size()));
  const TSNode define = ts_node_named_child(ts_tree_root_node(tree), 0);
  ASSERT_EQ(node_kind(define), "define_declaration");
  // Equal-length names in short strings that may share one buffer address.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(field_kind(define, std::string("type")), "type_ref");
    EXPECT_EQ(field_kind(define, std::string("name")), "symbol_identifier");
    EXPECT_EQ(field_kind(define, std::string("kind")), "none");
    EXPECT_EQ(field_kind(define, std::string("value")), "expression");
  }
  EXPECT_FALSE(child_by_field(define, "no_such_field"));
  ts_tree_delete(tree);
  ts_parser_delete(parser);
}

}  // namespace
}  // namespace kavor::syntax

namespace kavor::syntax {
namespace {

TEST(TreeHelpers, EveryKindAndFieldTheConvertersUseIsInTheGrammar) {
  const GrammarIds& ids = grammar_ids();
  for (std::size_t i = 0; i < kSymCount; ++i) {
    const auto sym = static_cast<Sym>(i);
    EXPECT_NE(ids.symbols[i], 0) << sym_name(sym);
    if (ids.symbols[i] != 0) {
      EXPECT_EQ(std::string_view(ts_language_symbol_name(tree_sitter_kavor(), ids.symbols[i])),
                sym_name(sym));
    }
    // The id the runtime's own lookup by name gives.
    EXPECT_EQ(ids.symbols[i],
              ts_language_symbol_for_name(tree_sitter_kavor(), sym_name(sym).data(),
                                          static_cast<std::uint32_t>(sym_name(sym).size()), true))
        << sym_name(sym);
  }
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    EXPECT_NE(ids.fields[i], 0) << field_name(static_cast<Field>(i));
  }
}

}  // namespace
}  // namespace kavor::syntax
