#pragma once

#include <cstdint>
#include <string>

namespace kavor::air {

// One span of one source text. Lines and columns count from 0; columns are bytes.
struct SourceRef {
  std::string source_id{};
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;
  std::uint64_t start_line = 0;
  std::uint64_t start_column = 0;
  std::uint64_t end_line = 0;
  std::uint64_t end_column = 0;

  friend bool operator==(const SourceRef&, const SourceRef&) = default;
};

}  // namespace kavor::air
