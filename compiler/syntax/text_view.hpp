// The texts of the syntax tree.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kavor::syntax {

// A text of the syntax tree: a view of characters that the tree's arena keeps (or
// that live as long as the program, such as literals). It reads as a std::string_view
// and turns into a std::string where one is needed.
class TextView : public std::string_view {
 public:
  constexpr TextView() noexcept = default;

  // A view of characters that outlive every holder of the view.
  static constexpr TextView kept(std::string_view chars) noexcept { return TextView(chars); }

  std::string str() const { return std::string(*this); }
  operator std::string() const { return str(); }

  friend std::string operator+(const TextView& a, const TextView& b) { return concat(a, b); }
  friend std::string operator+(const TextView& a, std::string_view b) { return concat(a, b); }
  friend std::string operator+(const std::string& a, const TextView& b) { return concat(a, b); }

 private:
  explicit constexpr TextView(std::string_view chars) noexcept : std::string_view(chars) {}
  static std::string concat(std::string_view a, std::string_view b) {
    std::string out;
    out.reserve(a.size() + b.size());
    out.append(a).append(b);
    return out;
  }
};

}  // namespace kavor::syntax
