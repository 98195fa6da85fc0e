#pragma once
// Plain text operations on Windows drive paths ("C:\a\b"), with or without "\\?\" in front.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavor::sandbox {

// `directory` + "\" + `name`.
std::string join_path(std::string_view directory, std::string_view name);
// The path without its last component; nullopt for a drive root or a single component.
std::optional<std::string> parent_path(std::string_view path);
// The names between backslashes, the drive ("C:") first; "\\?\" is dropped.
std::vector<std::string_view> path_components(std::string_view path);

}  // namespace kavor::sandbox
