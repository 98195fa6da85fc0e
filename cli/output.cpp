#include "cli/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kavor::cli {

std::expected<void, std::string> DescriptorSink::write(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(descriptor_, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace kavor::cli
