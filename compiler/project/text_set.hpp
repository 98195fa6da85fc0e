#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace kavor::project {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

// A set of texts that is searched by string_view without copying.
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

}  // namespace kavor::project
