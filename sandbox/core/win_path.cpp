// Windows path text: joining, parent paths and splitting into components.

#include "core/win_path.hpp"

namespace kavor::sandbox {

namespace {

constexpr std::string_view kVerbatimPrefix = "\\\\?\\";

}  // namespace

std::string join_path(std::string_view directory, std::string_view name) {
  std::string path(directory);
  // Avoids a doubled separator, so "C:\" joined with "a" gives "C:\a".
  if (!path.ends_with('\\')) path.push_back('\\');
  path.append(name);
  return path;
}

std::optional<std::string> parent_path(std::string_view path) {
  // The prefix stays in the result, but its backslashes are kept out of the search for the last
  // separator.
  const std::size_t skip = path.starts_with(kVerbatimPrefix) ? kVerbatimPrefix.size() : 0;
  std::string_view rest = path.substr(skip);
  while (rest.ends_with('\\')) rest.remove_suffix(1);
  const auto slash = rest.rfind('\\');
  // For "C:\", the remaining text "C:" has no separator, so a drive root has no parent.
  if (slash == std::string_view::npos) return std::nullopt;
  std::string parent(path.substr(0, skip + slash));
  // The parent of "C:\a" is the drive root "C:\".
  if (parent.size() == skip + 2 && parent[skip + 1] == ':') parent.push_back('\\');
  return parent;
}

std::vector<std::string_view> path_components(std::string_view path) {
  if (path.starts_with(kVerbatimPrefix)) path.remove_prefix(kVerbatimPrefix.size());
  std::vector<std::string_view> components;
  while (!path.empty()) {
    const auto slash = path.find('\\');
    const std::string_view name = path.substr(0, slash);
    // Empty names from doubled or trailing backslashes are skipped, so "C:\a\\b\" gives C:, a, b.
    if (!name.empty()) components.push_back(name);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return components;
}

}  // namespace kavor::sandbox
