// Storage of the syntax tree's nodes: one pool per node type, freed in one step.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "syntax/ast.hpp"
#include "syntax/text_view.hpp"

namespace kavor::syntax {

// Nodes of one type in blocks that grow geometrically. Nodes never move; the
// pool destroys them all when it goes.
template <class T>
class NodePool {
 public:
  NodePool() = default;
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;
  ~NodePool() {
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
      const std::size_t count = b + 1 == blocks_.size() ? used_ : blocks_[b].capacity;
      for (std::size_t i = 0; i < count; ++i) blocks_[b].nodes[i].~T();
      ::operator delete(blocks_[b].nodes, std::align_val_t(alignof(T)));
    }
  }

  template <class... Args>
  T* make(Args&&... args) {
    if (blocks_.empty() || used_ == blocks_.back().capacity) grow();
    T* slot = blocks_.back().nodes + used_;
    new (slot) T(std::forward<Args>(args)...);
    ++used_;
    return slot;
  }

  // Destroys `node` when it is the last one made, so its slot is used again.
  void give_back(T* node) noexcept {
    if (used_ == 0 || blocks_.back().nodes + used_ - 1 != node) return;
    node->~T();
    --used_;
  }

 private:
  struct Block {
    T* nodes;
    std::size_t capacity;
  };
  // Small first blocks: most pools of a small module hold a node or two, and each block is
  // memory the process touches. Blocks stop growing at 64 KiB, so the room a pool leaves
  // unused stays small however large the module.
  static constexpr std::size_t kFirstBlock = std::max<std::size_t>(1024 / sizeof(T), 2);
  static constexpr std::size_t kLargestBlock = std::max<std::size_t>((1U << 16) / sizeof(T), 4);

  void grow() {
    const std::size_t capacity =
        blocks_.empty() ? kFirstBlock : std::min(blocks_.back().capacity * 2, kLargestBlock);
    blocks_.reserve(blocks_.size() + 1);
    auto* nodes =
        static_cast<T*>(::operator new(capacity * sizeof(T), std::align_val_t(alignof(T))));
    blocks_.push_back(Block{nodes, capacity});
    used_ = 0;
  }

  std::vector<Block> blocks_;
  std::size_t used_ = 0;  // nodes made in the last block
};

// The characters of a tree's texts, in blocks that grow geometrically up to a cap;
// a text longer than half the cap gets a block of its own.
class TextStore {
 public:
  // A copy of the characters that lives as long as the store.
  TextView keep(std::string_view chars) {
    if (chars.empty()) return {};
    char* at = nullptr;
    if (chars.size() > kLargestBlock / 2) {
      at = add_block(chars.size());
    } else {
      if (chars.size() > left_) {
        block_size_ = block_size_ == 0 ? kFirstBlock : std::min(block_size_ * 2, kLargestBlock);
        while (block_size_ < chars.size()) block_size_ *= 2;
        next_ = add_block(block_size_);
        left_ = block_size_;
      }
      at = next_;
      next_ += chars.size();
      left_ -= chars.size();
    }
    std::memcpy(at, chars.data(), chars.size());
    return TextView::kept(std::string_view(at, chars.size()));
  }

 private:
  static constexpr std::size_t kFirstBlock = 1024;
  static constexpr std::size_t kLargestBlock = std::size_t{1} << 16;

  char* add_block(std::size_t size) {
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    return blocks_.back().get();
  }

  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  std::size_t left_ = 0;
  std::size_t block_size_ = 0;
};

// Every node of one syntax tree that is not held by value in its parent, and the
// characters of its texts.
class SyntaxArena {
 public:
  TextView keep(std::string_view chars) { return texts_.keep(chars); }

  template <class T, class... Args>
  T* make(Args&&... args) {
    return std::get<NodePool<T>>(pools_).make(std::forward<Args>(args)...);
  }
  template <class T>
  void give_back(T* node) noexcept {
    std::get<NodePool<T>>(pools_).give_back(node);
  }

 private:
  std::tuple<NodePool<ExpressionAst>, NodePool<ExpressionAst::ListComprehension>,
             NodePool<ExpressionAst::OptionalNone>, NodePool<ExpressionAst::Record>,
             NodePool<ExpressionAst::RecordCopy>, NodePool<ExpressionAst::FieldAccess>,
             NodePool<StatementAst::Parallel>, NodePool<StatementAst::HumanApproval>,
             NodePool<StatementAst::If>, NodePool<DefineDecl>, NodePool<MemoryDecl>,
             NodePool<TypeDecl>, NodePool<DeclarationAst::Function>, NodePool<DeclarationAst::Tool>,
             NodePool<SkillDecl>, NodePool<AgentDecl>, NodePool<StrategyDecl>,
             NodePool<TriggerDecl>>
      pools_;
  TextStore texts_;
};

}  // namespace kavor::syntax
