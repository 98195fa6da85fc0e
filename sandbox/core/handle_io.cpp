// Reading up to a limit from a handle and writing all of a text to one, retrying interrupted calls.

#include "core/handle_io.hpp"

#include <algorithm>
#include <span>

namespace kavor::sandbox {

namespace {
// Reads go in chunks of at most this size, so the buffer grows by no more than one chunk per call;
// with a limit of 100 there is one read of 100 bytes.
constexpr std::size_t kReadChunk = 64 * 1024;
}

WinResult<std::vector<std::uint8_t>> read_up_to(Platform& platform, Handle handle,
                                                std::size_t limit) {
  std::vector<std::uint8_t> bytes;
  while (bytes.size() < limit) {
    const std::size_t start = bytes.size();
    const std::size_t want = std::min(kReadChunk, limit - start);
    bytes.resize(start + want);
    const auto read = platform.read_file(handle, std::span(bytes).subspan(start, want));
    if (!read) {
      // Shrinks back to the bytes already held, so a failed or retried read leaves no unfilled
      // zeros in the result.
      bytes.resize(start);
      if (read.error() == kErrorInterrupted) continue;
      if (read.error() == kErrorBrokenPipe) break;
      return std::unexpected(read.error());
    }
    if (*read > want) return std::unexpected(kErrorGenFailure);
    bytes.resize(start + *read);
    // A zero-byte read is the end of the data.
    if (*read == 0) break;
  }
  return bytes;
}

bool write_all(Platform& platform, Handle handle, std::string_view text) {
  auto remaining = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  while (!remaining.empty()) {
    const auto written = platform.write_file(handle, remaining);
    if (!written) {
      if (written.error() == kErrorInterrupted) continue;
      return false;
    }
    // A write of zero bytes would otherwise repeat forever with the same remainder.
    if (*written == 0 || *written > remaining.size()) return false;
    remaining = remaining.subspan(*written);
  }
  return true;
}

}  // namespace kavor::sandbox
