#pragma once

#include <cstddef>
#include <string>

namespace kavor::bench {

// A valid Kavor module of at least `min_bytes` bytes: one module header, then
// numbered units that each hold every declaration kind, nested blocks and every
// statement and expression form. The same size always gives the same text.
std::string generate_source(std::size_t min_bytes);

}  // namespace kavor::bench
