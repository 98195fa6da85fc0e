// Reading a source from a file or a descriptor, within the size limit and as valid UTF-8.

#include "cli/source_files.hpp"

#include <fmt/format.h>

#include "cli/paths.hpp"
#include "cli/platform/platform.hpp"

namespace kavor::cli {
namespace {

// Maps a platform ReadError onto one message: a size refusal names the limit, any other failure
// keeps the platform's text.
std::expected<std::string, std::string> checked(
    std::expected<std::string, platform::ReadError> read, std::size_t limit) {
  if (!read) {
    if (read.error().over_limit) {
      return std::unexpected(
          fmt::format("source is larger than {} bytes, the most the parser can address", limit));
    }
    return std::unexpected(std::move(read.error().text));
  }
  // The whole text is checked after it is read, so an invalid byte anywhere fails the source
  // rather than yielding a prefix.
  if (!is_valid_utf8(*read))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*read);
}

}  // namespace

// Same limit and checks as a file read.
std::expected<std::string, std::string> read_source_descriptor(int descriptor, std::size_t limit) {
  return checked(platform::read_descriptor(descriptor, limit), limit);
}

std::expected<std::string, std::string> read_source_file(const std::string& path,
                                                         std::size_t limit) {
  return checked(platform::read_file(path, limit), limit);
}

// Forwards to the platform call, which follows links.
bool is_regular_file(const std::string& path) {
  return platform::is_regular_file(path);
}

}  // namespace kavor::cli
