#include "cli/source_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cli/paths.hpp"

namespace kavor::cli {
namespace {

std::string error_text(int number) {
  return std::strerror(number);
}

std::string too_large(std::size_t limit) {
  return fmt::format("source is larger than {} bytes, the most the parser can address", limit);
}

std::expected<std::string, std::string> checked(std::string text) {
  if (!is_valid_utf8(text))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

// Reads until end of input. `expected` is the size the descriptor reports (0 when unknown): the
// buffer starts one byte past it, so a file that keeps its size is read without regrowing, and
// one that grows, or reports no size (/proc), is still read to its end.
std::expected<std::string, std::string> read_to_end(int descriptor, std::size_t limit,
                                                    std::size_t expected) {
  std::string text(expected > 0 ? expected + 1 : 65536, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == text.size()) text.resize(used + std::max<std::size_t>(65536, used));
    const ssize_t got = ::read(descriptor, text.data() + used, text.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error_text(errno));
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
    if (used > limit) return std::unexpected(too_large(limit));
  }
  text.resize(used);
  return checked(std::move(text));
}

class Descriptor {
 public:
  explicit Descriptor(int descriptor) noexcept : descriptor_(descriptor) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  int get() const noexcept { return descriptor_; }

 private:
  int descriptor_;
};

}  // namespace

std::expected<std::string, std::string> read_source_descriptor(int descriptor, std::size_t limit) {
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) return std::unexpected(error_text(errno));
  if (S_ISDIR(status.st_mode)) return std::unexpected(error_text(EISDIR));
  if (!S_ISREG(status.st_mode)) return read_to_end(descriptor, limit, 0);
  const off_t position = ::lseek(descriptor, 0, SEEK_CUR);
  const off_t left = status.st_size - std::max<off_t>(position, 0);
  const std::size_t size = left > 0 ? static_cast<std::size_t>(left) : 0;
  if (size > limit) return std::unexpected(too_large(limit));
  return read_to_end(descriptor, limit, size);
}

std::expected<std::string, std::string> read_source_file(const std::string& path,
                                                         std::size_t limit) {
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(error_text(errno));
  return read_source_descriptor(file.get(), limit);
}

bool is_regular_file(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace kavor::cli
