#pragma once

// Whole-source reads to end of file, UTF-8 checked, refused beyond what the parser can
// address; a failing read is an error, never a short text.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>

namespace kavor::cli {

// The parser counts bytes in 32 bits.
inline constexpr std::size_t max_source_bytes = std::numeric_limits<std::uint32_t>::max();

// The file's text, or the platform's error text (a directory, no access, too large, not UTF-8).
std::expected<std::string, std::string> read_source_file(const std::string& path,
                                                         std::size_t limit = max_source_bytes);

// Everything left on the descriptor, with the same checks.
std::expected<std::string, std::string> read_source_descriptor(
    int descriptor, std::size_t limit = max_source_bytes);

// Whether path names a regular file, links followed.
bool is_regular_file(const std::string& path);

}  // namespace kavor::cli
