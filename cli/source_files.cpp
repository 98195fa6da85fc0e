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

// Reads until end of input; for pipes, terminals and other files of unknown size.
std::expected<std::string, std::string> read_to_end(int descriptor, std::size_t limit) {
  std::string text;
  std::size_t used = 0;
  for (;;) {
    if (text.size() - used < 65536) text.resize(used + std::max<std::size_t>(65536, used));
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
  if (!S_ISREG(status.st_mode)) return read_to_end(descriptor, limit);
  const off_t position = ::lseek(descriptor, 0, SEEK_CUR);
  const std::size_t size = static_cast<std::size_t>(status.st_size - std::max<off_t>(position, 0));
  if (size > limit) return std::unexpected(too_large(limit));
  std::string text(size, '\0');
  std::size_t used = 0;
  while (used < size) {
    const ssize_t got = ::read(descriptor, text.data() + used, size - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error_text(errno));
    }
    if (got == 0) break;  // the file shrank under us: take what is there
    used += static_cast<std::size_t>(got);
  }
  text.resize(used);
  return checked(std::move(text));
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
