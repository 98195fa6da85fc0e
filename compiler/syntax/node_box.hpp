// Pointer to one node of the syntax tree.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

namespace kavor::syntax {

// Points at a node held by the tree's arena (borrowed), or owns a node built or
// copied outside a conversion. Copying a box copies the node into an owned one,
// so a copy never depends on the arena's nodes (its texts still live in the
// arena, or in static storage for a node built by hand). Never null once built by
// the converter.
template <class T>
class NodeBox {
 public:
  NodeBox() = default;
  explicit NodeBox(T value) : bits_(owned_bits(new T(std::move(value)))) {}
  explicit NodeBox(std::unique_ptr<T> value) noexcept
      : bits_(value ? owned_bits(value.release()) : 0) {}
  // A box for a node that the arena keeps alive.
  static NodeBox borrowed(T* node) noexcept {
    NodeBox box;
    box.bits_ = reinterpret_cast<std::uintptr_t>(node);
    return box;
  }

  NodeBox(const NodeBox& other) : bits_(other.bits_ ? owned_bits(new T(*other)) : 0) {}
  NodeBox& operator=(const NodeBox& other) {
    if (this != &other) *this = NodeBox(other);
    return *this;
  }
  NodeBox(NodeBox&& other) noexcept : bits_(std::exchange(other.bits_, 0)) {}
  NodeBox& operator=(NodeBox&& other) noexcept {
    if (this != &other) {
      reset();
      bits_ = std::exchange(other.bits_, 0);
    }
    return *this;
  }
  ~NodeBox() { reset(); }

  [[nodiscard]] bool has_value() const noexcept { return bits_ != 0; }
  // True when the box owns its node (it was not built in an arena).
  [[nodiscard]] bool owns() const noexcept { return (bits_ & 1U) != 0; }
  T* get() noexcept { return pointer(); }
  const T* get() const noexcept { return pointer(); }
  T& operator*() noexcept { return *pointer(); }
  const T& operator*() const noexcept { return *pointer(); }
  T* operator->() noexcept { return pointer(); }
  const T* operator->() const noexcept { return pointer(); }

  void reset() noexcept {
    if (owns()) delete pointer();
    bits_ = 0;
  }

 private:
  static std::uintptr_t owned_bits(T* node) noexcept {
    return reinterpret_cast<std::uintptr_t>(node) | 1U;
  }
  T* pointer() const noexcept {
    return reinterpret_cast<T*>(bits_ & ~static_cast<std::uintptr_t>(1));
  }

  std::uintptr_t bits_ = 0;
};

// The alternative of a boxed variant, unwrapped.
template <class T>
const T& unbox(const T& value) noexcept {
  return value;
}
template <class T>
const T& unbox(const NodeBox<T>& box) noexcept {
  return *box;
}

}  // namespace kavor::syntax
