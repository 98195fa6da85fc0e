// The parse memory: reallocation, main-heap blocks, blocks in use, trees outliving later parses.

#include "syntax/parse_memory.hpp"

#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "syntax/parse.hpp"
#include "tree-sitter-kavor.h"

namespace kavor::syntax {
namespace {

void fill(void* block, std::size_t bytes, char value) {
  std::memset(block, value, bytes);
}

bool holds(const void* block, std::size_t bytes, char value) {
  const auto* bytes_of = static_cast<const char*>(block);
  for (std::size_t at = 0; at < bytes; ++at) {
    if (bytes_of[at] != value) return false;
  }
  return true;
}

TEST(ParseMemory, ReallocationKeepsTheContentAcrossEverySize) {
  // Small classes, power-of-two classes, blocks of the main heap and back.
  std::size_t size = 24;
  void* block = parse_allocate(size);
  fill(block, size, 'a');
  for (const std::size_t next :
       {std::size_t{40}, std::size_t{1000}, std::size_t{1025}, std::size_t{70000},
        std::size_t{3} << 20, std::size_t{100}, std::size_t{8}}) {
    block = parse_reallocate(block, next);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(holds(block, std::min(size, next), 'a')) << next;
    fill(block, next, 'a');
    size = next;
  }
  parse_release(block);

  void* zeroed = parse_allocate_zeroed(100, 3);
  EXPECT_TRUE(holds(zeroed, 300, '\0'));
  parse_release(zeroed);
  EXPECT_EQ(parse_allocate_zeroed(std::size_t{1} << 40, std::size_t{1} << 40), nullptr);
}

TEST(ParseMemory, BlocksOfTheMainHeapGoBackToIt) {
  void* from_heap = std::malloc(64);
  fill(from_heap, 64, 'h');
  void* grown = parse_reallocate(from_heap, 256);
  EXPECT_TRUE(holds(grown, 64, 'h'));
  parse_release(grown);
  parse_release(std::malloc(32));
  parse_release(nullptr);
}

TEST(ParseMemory, ABlockInUseIsNeverHandedOutAgain) {
  release_parse_memory();
  std::vector<void*> kept;
  for (int i = 0; i < 1000; ++i) {
    kept.push_back(parse_allocate(48));
    fill(kept.back(), 48, static_cast<char>('A' + i % 26));
  }
  // One block stays in use: neither reuse nor release may take the memory back.
  for (std::size_t i = 1; i < kept.size(); ++i) parse_release(kept[i]);
  reuse_parse_memory();
  release_parse_memory();
  std::vector<void*> later;
  for (int i = 0; i < 1000; ++i) {
    later.push_back(parse_allocate(48));
    fill(later.back(), 48, 'z');
  }
  EXPECT_TRUE(holds(kept[0], 48, 'A'));
  for (void* block : later) parse_release(block);
  parse_release(kept[0]);

  // With nothing in use, the next blocks start over from the same memory.
  reuse_parse_memory();
  void* first = parse_allocate(48);
  parse_release(first);
  reuse_parse_memory();
  EXPECT_EQ(parse_allocate(48), first);
  parse_release(first);
  release_parse_memory();
}

// A module with enough declarations that the parse makes blocks too large for the slabs.
std::string many_declarations(const std::string& module, int count) {
  std::string text = "module " + module + "\n";
  for (int i = 0; i < count; ++i)
    text += "define C" + std::to_string(i) + " as Int = " + std::to_string(i) + "\n";
  return text;
}

// parse_source drops its tree with the whole parse memory only when nothing else is in it: a
// tree held elsewhere stays whole through the parses after it, and once every tree is gone no
// block is left in use.
TEST(ParseMemory, ATreeHeldElsewhereOutlivesTheParsesAfterIt) {
  ASSERT_TRUE(parse_source("first.kv", "module first\n").module);  // tree-sitter now allocates here
  const std::string held_text = many_declarations("held", 300);
  TSParser* parser = ts_parser_new();
  ASSERT_TRUE(ts_parser_set_language(parser, tree_sitter_kavor()));
  TSTree* held = ts_parser_parse_string(parser, nullptr, held_text.data(),
                                        static_cast<std::uint32_t>(held_text.size()));
  ts_parser_delete(parser);
  const auto tree_text = [&] {
    char* text = ts_node_string(ts_tree_root_node(held));
    std::string copy(text);
    parse_release(text);
    return copy;
  };
  const std::string before = tree_text();

  for (int round = 0; round < 3; ++round) {
    const ParseOutcome other = parse_source("other.kv", many_declarations("other", 400));
    ASSERT_TRUE(other.module);
    EXPECT_EQ(other.module->name, "other");
  }
  EXPECT_EQ(tree_text(), before);
  ts_tree_delete(held);
  EXPECT_FALSE(parse_memory_in_use());

  // Alone, each parse leaves nothing in use behind it.
  ASSERT_TRUE(parse_source("last.kv", many_declarations("last", 400)).module);
  EXPECT_FALSE(parse_memory_in_use());
}

#if defined(__SANITIZE_ADDRESS__)
// The nodes of a small tree lie in the pool: once the tree is deleted, reading one is reported.
TEST(ParseMemoryDeathTest, AReadOfAFreedSyntaxNodeIsReported) {
  ASSERT_TRUE(parse_source("first.kv", "module first\n").module);  // tree-sitter now allocates here
  const std::string text = "module freed\n";
  TSParser* parser = ts_parser_new();
  ASSERT_TRUE(ts_parser_set_language(parser, tree_sitter_kavor()));
  TSTree* tree =
      ts_parser_parse_string(parser, nullptr, text.data(), static_cast<std::uint32_t>(text.size()));
  ts_parser_delete(parser);
  const TSNode root = ts_tree_root_node(tree);
  ASSERT_GT(ts_node_child_count(root), 0U);
  ts_tree_delete(tree);
  EXPECT_DEATH(static_cast<void>(ts_node_child_count(root)), "AddressSanitizer: use-after-poison");
}
#endif

}  // namespace
}  // namespace kavor::syntax
