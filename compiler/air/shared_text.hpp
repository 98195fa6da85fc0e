/*
 * Holds immutable text in one heap block with an atomic reference count, so copies share the block
 * instead of duplicating the string. Empty text is never stored: every empty input leaves the
 * pointer null, and reads fall back to one static empty string. Copying retains the block and
 * destruction releases it; the last release deletes it. Both assignments build a temporary and
 * swap with it, so the old block is released when that temporary dies, and self-assignment needs
 * no special case.
 */
#pragma once

#include <atomic>
#include <compare>
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace kavor::air {

// An immutable text whose copies share one buffer: a source id is held once per module
// however many references carry it.
class SharedText {
 public:
  SharedText() noexcept = default;
  // The count starts at 1 for this owner; an empty view makes no block, so empty() stays true for
  // it.
  SharedText(std::string_view text)
      : block_(text.empty() ? nullptr : new Block{{1}, std::string(text)}) {}
  SharedText(const std::string& text) : SharedText(std::string_view(text)) {}
  SharedText(std::string&& text)
      : block_(text.empty() ? nullptr : new Block{{1}, std::move(text)}) {}
  SharedText(const char* text) : SharedText(std::string_view(text)) {}

  SharedText(const SharedText& other) noexcept : block_(other.block_) { retain(); }
  // Moving leaves the source null, so its destructor releases nothing and the count stays
  // unchanged.
  SharedText(SharedText&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  SharedText& operator=(const SharedText& other) noexcept {
    SharedText copy(other);
    swap(copy);
    return *this;
  }
  SharedText& operator=(SharedText&& other) noexcept {
    SharedText taken(std::move(other));
    swap(taken);
    return *this;
  }
  ~SharedText() { release(); }

  void swap(SharedText& other) noexcept { std::swap(block_, other.block_); }

  const std::string& str() const noexcept {
    return block_ != nullptr ? block_->text : empty_text();
  }
  std::string_view view() const noexcept { return str(); }
  operator std::string_view() const noexcept { return view(); }
  operator const std::string&() const noexcept { return str(); }
  bool empty() const noexcept { return block_ == nullptr; }
  std::size_t size() const noexcept { return view().size(); }
  const char* data() const noexcept { return view().data(); }

  friend bool operator==(const SharedText& a, const SharedText& b) noexcept {
    // Sharing one block, or both being null, settles equality without comparing bytes; distinct
    // blocks with equal bytes still compare equal.
    return a.block_ == b.block_ || a.view() == b.view();
  }
  friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) noexcept {
    return a.view() <=> b.view();
  }
  template <class T>
  requires(!std::same_as<T, SharedText> &&
           std::convertible_to<const T&, std::string_view>) friend bool
  operator==(const SharedText& a, const T& b) noexcept {
    return a.view() == std::string_view(b);
  }
  template <class T>
  requires(!std::same_as<T, SharedText> &&
           std::convertible_to<const T&, std::string_view>) friend std::strong_ordering
  operator<=>(const SharedText& a, const T& b) noexcept {
    return a.view() <=> std::string_view(b);
  }

 private:
  struct Block {
    std::atomic<std::size_t> count;
    std::string text;
  };

  static const std::string& empty_text() noexcept {
    static const std::string empty;
    return empty;
  }
  // The increment needs no ordering because the copied-from owner already keeps the block alive.
  void retain() const noexcept {
    if (block_ != nullptr) block_->count.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    // Acquire-release makes every other owner's use happen before the owner that takes the count
    // from 1 to 0 deletes the block.
    if (block_ != nullptr && block_->count.fetch_sub(1, std::memory_order_acq_rel) == 1)
      delete block_;
    block_ = nullptr;
  }

  Block* block_ = nullptr;
};

}  // namespace kavor::air
