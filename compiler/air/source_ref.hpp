#pragma once

#include <cstdint>

#include "air/shared_text.hpp"

namespace kavor::air {

// One span of one source text. Lines and columns count from 0; columns are bytes. Copies share
// the source id's buffer.
struct SourceRef {
  SharedText source_id{};
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;
  std::uint64_t start_line = 0;
  std::uint64_t start_column = 0;
  std::uint64_t end_line = 0;
  std::uint64_t end_column = 0;

  friend bool operator==(const SourceRef&, const SourceRef&) = default;
};

}  // namespace kavor::air
