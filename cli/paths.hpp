#pragma once

// Paths as components: an optional prefix (Windows only), an optional root, then names.
// Empty and "." names are dropped; everything compares component by component.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "syntax/utf8.hpp"

namespace kavor::cli {

enum class PathStyle { posix, windows };

#ifdef _WIN32
inline constexpr PathStyle native_path_style = PathStyle::windows;
#else
inline constexpr PathStyle native_path_style = PathStyle::posix;
#endif

struct SourcePath {
  // Windows: "C:", "\\server\share", "\\?\C:", "\\?\UNC\server\share", "\\?\x", "\\.\x".
  std::string prefix;
  bool rooted = false;
  std::vector<std::string> names;
  PathStyle style = native_path_style;

  friend bool operator==(const SourcePath&, const SourcePath&) = default;
};

SourcePath split_path(std::string_view text, PathStyle style = native_path_style);

// Prefix, root and names joined with the style's separator.
std::string path_text(const SourcePath& path);

bool has_parent(const SourcePath& path);
// Drops the last name; false (path unchanged) when there is none.
bool pop_path(SourcePath& path);
// The last name; empty when there is none or it is "..".
std::string_view path_file_name(const SourcePath& path);
SourcePath join_path(SourcePath base, std::string_view relative);

// Whether base's prefix, root and names begin path; drive letters ignore case.
bool path_starts_with(const SourcePath& path, const SourcePath& base);

// The names of path after those of base, joined with "/" (path must start with base).
std::string relative_path_text(const SourcePath& path, const SourcePath& base);

// Absolute (joined onto the current directory), then canonical when the file system resolves it.
// Fails only when the current directory cannot be determined.
std::expected<std::string, std::string> absolute_source_path(std::string_view path);

// The canonical form of an existing path, or the platform's error text.
std::expected<std::string, std::string> canonical_path(const std::string& path);

// Absolute: rooted (POSIX); a drive with a root, a share, an extended-length or device path
// (Windows).
bool is_absolute_path(const SourcePath& path);

// Well-formed UTF-8 as the front end checks it.
using syntax::is_valid_utf8;

// The text with every ill-formed character replaced by U+FFFD: each ill-formed UTF-8 subpart,
// and in Windows text each unpaired surrogate.
std::string lossy_text(std::string_view text, PathStyle style = native_path_style);

}  // namespace kavor::cli
