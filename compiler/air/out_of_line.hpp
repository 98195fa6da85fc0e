#pragma once

#include <memory>

namespace kavor::air {

// Members of a record that are seldom set, held apart so that a record without them stays
// small. Reading gives the defaults when nothing is held; edit() makes the block on first use.
// Copies are deep; equality compares the members, so a held block of defaults equals none.
template <class T>
class OutOfLine {
 public:
  using value_type = T;

  OutOfLine() noexcept = default;
  OutOfLine(const OutOfLine& other)
      : held_(other.held_ ? std::make_unique<T>(*other.held_) : nullptr) {}
  OutOfLine(OutOfLine&&) noexcept = default;
  OutOfLine& operator=(const OutOfLine& other) {
    if (this != &other) held_ = other.held_ ? std::make_unique<T>(*other.held_) : nullptr;
    return *this;
  }
  OutOfLine& operator=(OutOfLine&&) noexcept = default;
  ~OutOfLine() = default;

  const T& operator*() const noexcept { return held_ ? *held_ : defaults(); }
  const T* operator->() const noexcept { return &**this; }
  T& edit() {
    if (!held_) held_ = std::make_unique<T>();
    return *held_;
  }
  bool held() const noexcept { return held_ != nullptr; }

  friend bool operator==(const OutOfLine& a, const OutOfLine& b) { return *a == *b; }

 private:
  static const T& defaults() noexcept {
    static const T value{};
    return value;
  }

  std::unique_ptr<T> held_;
};

}  // namespace kavor::air
