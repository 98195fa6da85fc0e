#pragma once

// The command line's view of the operating system: the few calls it makes, with one POSIX and
// one Windows implementation, chosen at build time. Paths and arguments travel as bytes: on POSIX
// as the system gives them, on Windows as WTF-8 (UTF-8 that also carries unpaired surrogates), so
// that every path read from the system goes back to it unchanged.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kavor::cli::platform {

// The process arguments, the program name first.
std::vector<std::string> process_arguments(int argc, char** argv);

// Readies the process for the run: a write to a closed pipe fails instead of ending it.
void prepare_process();

// The current directory, or the platform's error text.
std::expected<std::string, std::string> current_directory();

// The canonical form of an existing file or directory (links resolved; on Windows the
// extended-length form, "\\?\C:\..." or "\\?\UNC\server\share\..."), or the platform's error text.
std::expected<std::string, std::string> canonical_path(const std::string& path);

// Whether path names a regular file, links followed.
bool is_regular_file(const std::string& path);

// Why a read stopped: the platform's error text, or more input than the limit allows.
struct ReadError {
  std::string text;
  bool over_limit = false;
};

// The whole file, read to its end; never more than limit bytes.
std::expected<std::string, ReadError> read_file(const std::string& path, std::size_t limit);

// Everything left on the descriptor (0 is standard input), read to its end.
std::expected<std::string, ReadError> read_descriptor(int descriptor, std::size_t limit);

// The whole text to the descriptor (1 and 2 are standard output and error) as bytes, or the
// platform's error text.
std::expected<void, std::string> write_descriptor(int descriptor, std::string_view text);

}  // namespace kavor::cli::platform
