// The command line's operating-system calls on POSIX systems.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cli/platform/platform.hpp"

namespace kavor::cli::platform {
namespace {

// Turns an errno value into the C library's message for it, the text every failure in this file
// reports.
std::string error_text(int number) {
  return std::strerror(number);
}

// A read failure with the system's message; over_limit stays false, so callers tell it from a
// refusal for size.
ReadError failure(int number) {
  return ReadError{error_text(number)};
}

// Reads until end of input. `expected` is the size the descriptor reports (0 when unknown): the
// buffer starts one byte past it, so a file that keeps its size is read without regrowing, and
// one that grows, or reports no size (/proc), is still read to its end.
std::expected<std::string, ReadError> read_to_end(int descriptor, std::size_t limit,
                                                  std::size_t expected) {
  // Worked case: a 100-byte file gets a 101-byte buffer; after 100 bytes are read one byte is
  // still free, so the next read returns 0 and the loop ends without resizing.
  std::string text(expected > 0 ? expected + 1 : 65536, '\0');
  std::size_t used = 0;
  for (;;) {
    // Growth at least doubles, never by less than 64 KiB: a full 65536-byte buffer becomes 131072.
    if (used == text.size()) text.resize(used + std::max<std::size_t>(65536, used));
    const ssize_t got = ::read(descriptor, text.data() + used, text.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failure(errno));
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
    // Checked after every read, so an oversized or endless stream stops once it passes the limit
    // instead of being read whole.
    if (used > limit) return std::unexpected(ReadError{{}, true});
  }
  text.resize(used);
  return text;
}

// Owns one descriptor and closes it on destruction when it is not negative; copying is deleted so
// it is closed only once.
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

std::vector<std::string> process_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void prepare_process() {
  // A closed pipe shows up as a failed write, not as a signal.
  std::signal(SIGPIPE, SIG_IGN);
}

std::expected<std::string, std::string> current_directory() {
  // getcwd with a null buffer allocates the text itself, which the unique_ptr frees.
  std::unique_ptr<char, decltype(&std::free)> directory(getcwd(nullptr, 0), &std::free);
  if (!directory) return std::unexpected(error_text(errno));
  return std::string(directory.get());
}

std::expected<std::string, std::string> canonical_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(error_text(errno));
  return std::string(resolved.get());
}

bool is_regular_file(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::expected<std::string, ReadError> read_descriptor(int descriptor, std::size_t limit) {
  struct stat status {};
  // Directories are refused with EISDIR; pipes and terminals have no usable size and are read with
  // no hint.
  if (::fstat(descriptor, &status) != 0) return std::unexpected(failure(errno));
  if (S_ISDIR(status.st_mode)) return std::unexpected(failure(EISDIR));
  if (!S_ISREG(status.st_mode)) return read_to_end(descriptor, limit, 0);
  // Only what is left after the current position counts: size 1000 at offset 200 gives 800. A
  // failed lseek (-1) is treated as offset 0.
  const off_t position = ::lseek(descriptor, 0, SEEK_CUR);
  const off_t left = status.st_size - std::max<off_t>(position, 0);
  const std::size_t size = left > 0 ? static_cast<std::size_t>(left) : 0;
  // Refused before any read when the reported size already exceeds the limit.
  if (size > limit) return std::unexpected(ReadError{{}, true});
  return read_to_end(descriptor, limit, size);
}

std::expected<std::string, ReadError> read_file(const std::string& path, std::size_t limit) {
  // O_CLOEXEC keeps the descriptor from passing to any program this process starts.
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(failure(errno));
  return read_descriptor(file.get(), limit);
}

std::expected<void, std::string> write_descriptor(int descriptor, std::string_view text) {
  // write may take only part of the text, so the rest is written until none is left; an
  // interrupted call is retried.
  while (!text.empty()) {
    const ssize_t written = ::write(descriptor, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error_text(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace kavor::cli::platform
