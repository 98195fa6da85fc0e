// The text sink that writes to a file descriptor.

#include "cli/output.hpp"

#include "cli/platform/platform.hpp"

namespace kavor::cli {

std::expected<void, std::string> DescriptorSink::write(std::string_view text) {
  return platform::write_descriptor(descriptor_, text);
}

}  // namespace kavor::cli
