#pragma once
// Names and directories of the simulation's named-object namespace.

#include <optional>
#include <string>
#include <string_view>

namespace kavor::sandbox {

// A Linux name's bytes as UTF-16, losslessly: well-formed UTF-8 is converted, and every other
// byte b becomes the lone surrogate U+DC00 + b.
std::u16string windows_name(std::string_view bytes);
// The reverse; nullopt for a lone surrogate that stands for no byte.
std::optional<std::string> linux_name(std::u16string_view name);

// UTF-8 of a text handed to an operation, without its terminating zero units.
std::string trimmed_text(std::u16string_view text_nul);
// The name below its namespace: "Global\KavorAcl-..." is "KavorAcl-..."; nullopt for a name
// that cannot be a file name.
std::optional<std::string> object_name(std::u16string_view name_nul);
// mkdir -p.
bool make_directories(const std::string& path);
// Writes a whole file through a temporary and a rename, so readers see all of it or none.
bool replace_file(const std::string& path, std::string_view content);

}  // namespace kavor::sandbox
