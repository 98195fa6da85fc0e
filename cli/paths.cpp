// Source paths of POSIX and Windows style: splitting, joining, prefixes, absolute and lossy text.

#include "cli/paths.hpp"

#include <cctype>

#include "cli/platform/platform.hpp"

namespace kavor::cli {
namespace {

// A '/' separates in POSIX style, and in Windows style unless the path is extended-length; a '\'
// separates only in Windows style, so in POSIX style it is part of a name.
bool is_separator(char c, PathStyle style, bool verbatim) {
  return c == '/' ? style == PathStyle::posix || !verbatim
                  : c == '\\' && style == PathStyle::windows;
}

// Only the first two characters are checked, so "C:", "c:x" and "C:\a" all count as starting with
// a drive.
bool is_drive(std::string_view text) {
  return text.size() >= 2 && text[1] == ':' &&
         ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'));
}

// Length of the part of text before the next separator.
std::size_t name_length(std::string_view text, bool verbatim) {
  std::size_t length = 0;
  // The Windows style is fixed here because only windows_prefix_length calls this, to measure
  // server, share and device names.
  while (length < text.size() && !is_separator(text[length], PathStyle::windows, verbatim)) {
    ++length;
  }
  return length;
}

// Length of the Windows prefix at the start of text (0 when there is none), and whether the
// rest of the path is extended-length (only "\" separates, "." is a name).
std::size_t windows_prefix_length(std::string_view text, bool& verbatim) {
  verbatim = false;
  // Reads count names, each after a separator, starting at start. For example, "\\server\share\x"
  // from 2 with count 2 gives 8 after "server", then 14 after "share".
  auto after_names = [&](std::size_t start, int count, bool in_verbatim) {
    std::size_t at = start;
    for (int i = 0; i < count && at <= text.size(); ++i) {
      if (i > 0) {
        // A prefix with no separator after its first name, such as "\\server", ends at the end of
        // the text.
        if (at >= text.size()) break;
        ++at;  // the separator between server and share
      }
      at += name_length(text.substr(at), in_verbatim);
    }
    return at;
  };
  if (text.starts_with("\\\\?\\")) {
    verbatim = true;
    const std::string_view rest = text.substr(4);
    if (rest.starts_with("UNC\\")) return after_names(8, 2, true);
    // An extended-length drive, such as "\\?\C:\x", has the six-character prefix "\\?\C:".
    if (is_drive(rest) && (rest.size() == 2 || rest[2] == '\\')) return 6;
    return after_names(4, 1, true);
  }
  const auto sep = [](char c) { return c == '\\' || c == '/'; };
  if (text.size() >= 4 && sep(text[0]) && sep(text[1]) && text[2] == '.' && sep(text[3])) {
    return after_names(4, 1, false);
  }
  // The third character must not be a separator, so "\\\x" is not read as a server name.
  if (text.size() >= 3 && sep(text[0]) && sep(text[1]) && !sep(text[2])) {
    return after_names(2, 2, false);
  }
  return is_drive(text) ? 2 : 0;
}

// The prefix as compared: "/" read as "\" outside extended-length forms, drive letters upper-case.
std::string prefix_key(std::string_view prefix) {
  std::string key(prefix);
  const bool verbatim = key.starts_with("\\\\?\\");
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (!verbatim && key[i] == '/') key[i] = '\\';
  }
  const std::size_t letter = verbatim ? 4 : 0;
  // A drive is upper-cased only when it is the whole prefix, so "c:" and "C:" compare equal.
  // Server and share names still compare case-sensitively.
  if (is_drive(std::string_view(key).substr(letter)) && key.size() == letter + 2) {
    key[letter] = static_cast<char>(std::toupper(static_cast<unsigned char>(key[letter])));
  }
  return key;
}

}  // namespace

SourcePath split_path(std::string_view text, PathStyle style) {
  SourcePath path;
  path.style = style;
  bool verbatim = false;
  if (style == PathStyle::windows) {
    const std::size_t length = windows_prefix_length(text, verbatim);
    path.prefix = std::string(text.substr(0, length));
    text.remove_prefix(length);
  }
  // This is tested after the prefix is removed, so "\\server\share\x" and "C:\x" are rooted, while
  // "C:x" is not.
  path.rooted = !text.empty() && is_separator(text.front(), style, verbatim);
  std::size_t start = 0;
  // With <=, the last name is read even without a trailing separator. Empty names from doubled or
  // trailing separators are skipped, and ".." is kept as a name.
  while (start <= text.size()) {
    std::size_t end = start;
    while (end < text.size() && !is_separator(text[end], style, verbatim)) ++end;
    const std::string_view name = text.substr(start, end - start);
    if (!name.empty() && (verbatim || name != ".")) path.names.emplace_back(name);
    start = end + 1;
  }
  return path;
}

std::string path_text(const SourcePath& path) {
  // The text is rebuilt from parts, so "/a//./b" comes back as "/a/b".
  const char separator = path.style == PathStyle::windows ? '\\' : '/';
  std::string text = path.prefix;
  if (path.rooted) text.push_back(separator);
  for (std::size_t i = 0; i < path.names.size(); ++i) {
    if (i > 0) text.push_back(separator);
    text += path.names[i];
  }
  return text;
}

bool has_parent(const SourcePath& path) {
  return !path.names.empty();
}

// The prefix and the root are never removed, so each loop that pops until failure stops at the
// root.
bool pop_path(SourcePath& path) {
  if (path.names.empty()) return false;
  path.names.pop_back();
  return true;
}

std::string_view path_file_name(const SourcePath& path) {
  // ".." and the bare root have no file name and give empty.
  if (path.names.empty() || path.names.back() == "..") return {};
  return path.names.back();
}

SourcePath join_path(SourcePath base, std::string_view relative) {
  SourcePath tail = split_path(relative, base.style);
  // A relative part that is rooted or has a prefix replaces the base. For example, base "/a" with
  // "b/c.kv" gives "/a/b/c.kv", but with "/x" it gives "/x".
  if (tail.rooted || !tail.prefix.empty()) return tail;
  for (std::string& name : tail.names) base.names.push_back(std::move(name));
  return base;
}

bool path_starts_with(const SourcePath& path, const SourcePath& base) {
  // Names are compared whole, so "/ab" does not start with "/a". A rooted path never starts with
  // an unrooted base.
  if (path.rooted != base.rooted || base.names.size() > path.names.size()) return false;
  if (path.prefix != base.prefix && prefix_key(path.prefix) != prefix_key(base.prefix))
    return false;
  for (std::size_t i = 0; i < base.names.size(); ++i) {
    if (path.names[i] != base.names[i]) return false;
  }
  return true;
}

std::string relative_path_text(const SourcePath& path, const SourcePath& base) {
  std::string text;
  // This assumes path_starts_with(path, base) holds. Separators are always '/', so "/r/a/b"
  // against "/r" gives "a/b".
  for (std::size_t i = base.names.size(); i < path.names.size(); ++i) {
    if (i > base.names.size()) text.push_back('/');
    text += path.names[i];
  }
  return text;
}

std::expected<std::string, std::string> absolute_source_path(std::string_view path) {
  const SourcePath split = split_path(path);
  std::string absolute;
  // A drive-relative path ("C:x") keeps its drive: resolving it is the file system's part.
  if (is_absolute_path(split) || !split.prefix.empty()) {
    absolute = path;
  } else {
    auto directory = platform::current_directory();
    if (!directory) return std::unexpected(std::move(directory.error()));
    if (split.rooted) {
      // Rooted without a drive ("\x"): on the current directory's drive.
      absolute = split_path(*directory).prefix;
      // For example, "\x" with the current directory "D:\w" gives "D:\x".
      absolute += path;
    } else {
      absolute = std::move(*directory);
      if (!path.empty()) {
        // This avoids a doubled separator when the directory is a root such as "/".
        if (absolute.empty() || !is_separator(absolute.back(), native_path_style, false)) {
          absolute.push_back(native_path_style == PathStyle::windows ? '\\' : '/');
        }
        absolute += path;
      }
    }
  }
  // When canonicalizing fails, for example because the file is missing, the built text is
  // returned. The only error then is the current directory's.
  return canonical_path(absolute).value_or(std::move(absolute));
}

std::expected<std::string, std::string> canonical_path(const std::string& path) {
  return platform::canonical_path(path);
}

bool is_absolute_path(const SourcePath& path) {
  if (path.style == PathStyle::posix) return path.rooted;
  // A Windows path is absolute if its drive prefix is rooted ("C:\x") or its prefix is UNC or
  // extended-length. "C:x" and "\x" are not absolute.
  return !path.prefix.empty() && (path.rooted || !is_drive(path.prefix));
}

std::string lossy_text(std::string_view text, PathStyle style) {
  if (style == PathStyle::posix || is_valid_utf8(text)) return syntax::lossy_text(text);
  // Windows text is UTF-16 carried as WTF-8: an unpaired surrogate (three bytes ED A0..BF
  // 80..BF) is one character, and one U+FFFD.
  std::string lossy;
  lossy.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const syntax::Utf8Sequence sequence = syntax::decode_utf8(text, pos);
    if (sequence.well_formed) {
      lossy.append(text.substr(pos, sequence.length));
      pos += sequence.length;
      continue;
    }
    lossy += "\xEF\xBF\xBD";
    const auto byte = [&](std::size_t at) {
      // Bytes past the end read as 0, so a surrogate cut short at the end is not taken.
      return at < text.size() ? static_cast<unsigned char>(text[at]) : 0u;
    };
    const bool surrogate = byte(pos) == 0xED && byte(pos + 1) >= 0xA0 && byte(pos + 1) <= 0xBF &&
                           byte(pos + 2) >= 0x80 && byte(pos + 2) <= 0xBF;
    // A surrogate consumes its three bytes as one replacement. Any other ill-formed sequence
    // advances by the length the decoder gave.
    pos += surrogate ? 3 : sequence.length;
  }
  return lossy;
}

}  // namespace kavor::cli
