// Configuration of the simulated world and the mapping between drive paths and Linux paths.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "backends/simulation/simulation_names.hpp"
#include "backends/simulation/simulation_platform.hpp"
#include "core/sid.hpp"
#include "core/wide_text.hpp"
#include "platform/fault_injection.hpp"

namespace kavor::sandbox {

namespace {

// Gives the value of one hexadecimal digit in either case, or -1 for any other character, which
// decode_hex treats as failure.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Gives an index 0 to 25 into the drive table for a letter in either case, so 'c' and 'C' both
// give 2; any other character has no drive.
std::optional<int> drive_index(char letter) {
  if (letter >= 'A' && letter <= 'Z') return letter - 'A';
  if (letter >= 'a' && letter <= 'z') return letter - 'a';
  return std::nullopt;
}

// Whether `path` is `root` or lies below it by whole components: with root "/srv/c", "/srv/c/x" is
// inside but "/srv/cd" is not, and the root "/" holds every path.
bool inside(std::string_view path, std::string_view root) {
  if (root == "/") return true;
  return path == root ||
         (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
}

// Narrows parse_number's result to 32 bits, treating a larger value as unparsable rather than
// truncating it.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  const auto value = parse_number(text);
  if (!value || *value > 0xFFFFFFFFU) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// The length of the UTF-8 sequence that `lead` begins, 1 for a byte that begins none.
std::size_t sequence_length(unsigned char lead) {
  // Lead bytes 0xC0 and 0xC1, continuation bytes and bytes above 0xF4 fall through to 1, so
  // windows_name escapes them one byte at a time.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

}  // namespace

// Decodes Linux name bytes to UTF-16 without losing any. ASCII and each well-formed UTF-8 sequence
// convert normally, and any other byte b, always 0x80 or above, becomes the lone surrogate 0xDC00
// + b, so 0xFF becomes 0xDCFF. linux_name turns those units back into the same bytes, so names
// that are not UTF-8 survive the round trip.
std::u16string windows_name(std::string_view bytes) {
  std::u16string name;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[pos]);
    // A sequence cut short by the end of the input is clipped to what is left, so it fails
    // validation and its lead byte is escaped.
    const std::size_t length = std::min(sequence_length(lead), bytes.size() - pos);
    const std::string_view sequence = bytes.substr(pos, length);
    if (lead < 0x80 || (length > 1 && is_valid_utf8(sequence))) {
      name += to_wide(sequence);
      pos += length;
    } else {
      name.push_back(static_cast<char16_t>(0xDC00 + lead));
      ++pos;
    }
  }
  return name;
}

// Reverses windows_name. A surrogate pair converts as one code point, and a unit from 0xDC80 to
// 0xDCFF gives back its raw byte (0xDCFF yields 0xFF). Any other lone surrogate has no byte form,
// so the whole name fails with nullopt.
std::optional<std::string> linux_name(std::u16string_view name) {
  std::string bytes;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char16_t unit = name[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 &&
        name[i + 1] <= 0xDFFF) {
      bytes += from_wide(name.substr(i, 2));
      ++i;
    } else if (unit >= 0xDC80 && unit <= 0xDCFF) {
      bytes.push_back(static_cast<char>(unit - 0xDC00));
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      return std::nullopt;
    } else {
      append_utf8(bytes, unit);
    }
  }
  return bytes;
}

// Reads comma-separated items. Numeric keys need "key=number" within 32 bits, flag keys must stand
// bare, and link-swap needs "from|to" with both sides non-empty. Empty items are skipped and a
// repeated key keeps its last value. An unknown key or malformed item fails the whole text with a
// message quoting it.
std::expected<SimulationTamper, std::string> SimulationTamper::parse(std::string_view text) {
  SimulationTamper tamper;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    const auto equals = item.find('=');
    const std::string_view key = item.substr(0, equals);
    const std::optional<std::string_view> value =
        equals == std::string_view::npos ? std::nullopt : std::optional(item.substr(equals + 1));
    // Stores the value only when it parses, and reports failure for a bare key, so
    // "token-integrity-rid" without "=" is rejected.
    const auto number = [&](std::optional<std::uint32_t>& field) {
      const auto parsed = value ? parse_u32(*value) : std::nullopt;
      if (parsed) field = parsed;
      return parsed.has_value();
    };
    // Sets the flag even when a value was given, but then returns false, so "job-unkillable=1"
    // still fails the parse.
    const auto flag = [&](bool& field) {
      field = true;
      return !value.has_value();
    };
    bool ok = false;
    if (key == "capability-sid-count") {
      ok = number(tamper.capability_sid_count);
    } else if (key == "token-capability-attributes") {
      ok = number(tamper.token_capability_attributes);
    } else if (key == "token-integrity-rid") {
      ok = number(tamper.token_integrity_rid);
    } else if (key == "token-extra-capability") {
      ok = flag(tamper.token_extra_capability);
    } else if (key == "mitigation-flip") {
      ok = flag(tamper.mitigation_flip);
    } else if (key == "job-never-empty") {
      ok = flag(tamper.job_never_empty);
    } else if (key == "job-unkillable") {
      ok = flag(tamper.job_unkillable);
    } else if (key == "token-not-lpac") {
      ok = flag(tamper.token_not_lpac);
    } else if (key == "link-swap" && value) {
      const auto bar = value->find('|');
      // bar > 0 rejects an empty source and bar + 1 < size an empty target, so "|x" and "x|" both
      // fail.
      ok = bar != std::string_view::npos && bar > 0 && bar + 1 < value->size();
      if (ok)
        tamper.link_swap = {std::string(value->substr(0, bar)),
                            std::string(value->substr(bar + 1))};
    }
    if (!ok) {
      return std::unexpected(std::string(kSimulationTamperVariable) + ": bad item '" +
                             std::string(item) + "'");
    }
  }
  return tamper;
}

// A handle is four times the descriptor plus one, so handle 4 gives descriptor 0 and 12 gives 2.
// Zero and values not divisible by four are refused, as is a quotient too large for int.
std::optional<int> simulated_descriptor_for_handle(Handle handle) {
  if (handle == 0 || handle % 4 != 0) return std::nullopt;
  const Handle descriptor = handle / 4 - 1;
  if (descriptor > static_cast<Handle>(std::numeric_limits<int>::max())) return std::nullopt;
  return static_cast<int>(descriptor);
}

// Only the exact value "1" turns the simulation on; "true", "01" or an empty value leave it off.
bool simulation_enabled() {
  const char* value = std::getenv(kSimulationEnableVariable);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// Reads two digits per byte, high digit first, so "0aFf" gives {0x0A, 0xFF}. Odd length or any
// non-hex character fails, and empty text yields an empty vector.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_digit(hex[i]);
    const int low = hex_digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return bytes;
}

// Builds the configuration from environment variables and stops at the first malformed one with a
// message naming it. An unset variable keeps what a default-constructed SimulationConfig holds.
std::expected<SimulationConfig, std::string> SimulationConfig::from_environment() {
  SimulationConfig config;
  if (const char* drives = std::getenv(kSimulationDrivesVariable); drives != nullptr) {
    // The drive list reads as "C=/srv/c;D=/srv/d"; empty pairs are skipped and a later pair for a
    // letter replaces an earlier one.
    std::string_view rest = drives;
    while (!rest.empty()) {
      const auto end = rest.find(';');
      const std::string_view pair = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      if (pair.empty()) continue;
      // A pair needs a letter, '=' and an absolute path; short-circuiting means pair[2] is read
      // only after size > 2 holds.
      const auto index = pair.size() > 2 && pair[1] == '=' ? drive_index(pair[0]) : std::nullopt;
      if (!index || pair[2] != '/') {
        return std::unexpected(std::string(kSimulationDrivesVariable) + ": bad pair '" +
                               std::string(pair) + "'");
      }
      // realpath resolves links and dots and requires the directory to exist, so each stored root
      // is canonical, as final_windows_path needs when matching kernel-reported paths.
      char* canonical = ::realpath(std::string(pair.substr(2)).c_str(), nullptr);
      if (canonical == nullptr) {
        return std::unexpected(std::string(kSimulationDrivesVariable) + ": no directory '" +
                               std::string(pair.substr(2)) + "'");
      }
      config.drives[static_cast<std::size_t>(*index)] = canonical;
      // realpath with a null buffer allocates with malloc, so the string copy is followed by free.
      std::free(canonical);
    }
  }
  if (const char* objects = std::getenv(kSimulationObjectsVariable); objects && *objects) {
    config.objects_directory = objects;
  } else {
    // Without a non-empty value the objects directory is per user, keyed by the real user id.
    config.objects_directory = "/tmp/kavor-sandbox-sim-" + std::to_string(::getuid());
  }
  const char* sid_text = std::getenv(kSimulationUserSidVariable);
  // The default SID ends in the Linux user id, so different users get different SIDs.
  const std::string default_sid = "S-1-5-21-0-0-0-" + std::to_string(::getuid());
  auto sid = sid_from_string(sid_text != nullptr ? sid_text : default_sid);
  if (!sid) return std::unexpected(std::string(kSimulationUserSidVariable) + ": not a SID");
  config.user_sid = std::move(*sid);
  if (const char* windir = std::getenv(kSimulationWindowsDirectoryVariable)) {
    config.windows_directory = windir;
  }
  if (const char* seed = std::getenv(kSimulationRandomSeedVariable); seed && *seed) {
    std::uint64_t value = 0;
    const std::string_view text = seed;
    // from_chars takes plain decimal digits only; the end check rejects trailing text such as
    // "12x".
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) {
      return std::unexpected(std::string(kSimulationRandomSeedVariable) + ": not a number");
    }
    config.random_seed = value;
  }
  if (const char* scale = std::getenv(kSimulationTimeScaleVariable); scale && *scale) {
    const auto value = parse_u32(scale);
    if (!value || *value == 0 || *value > kSimulationTimeScaleMax) {
      return std::unexpected(std::string(kSimulationTimeScaleVariable) +
                             ": not a number from 1 to " + std::to_string(kSimulationTimeScaleMax));
    }
    config.time_scale = *value;
  }
  if (const char* elevated = std::getenv(kSimulationElevatedVariable); elevated && *elevated) {
    if (std::strcmp(elevated, "1") != 0 && std::strcmp(elevated, "0") != 0) {
      return std::unexpected(std::string(kSimulationElevatedVariable) + ": not 0 or 1");
    }
    config.elevated = *elevated == '1';
  }
  if (const char* tamper = std::getenv(kSimulationTamperVariable); tamper != nullptr) {
    auto parsed = SimulationTamper::parse(tamper);
    // A tamper text that is set but empty parses to no tampering.
    if (!parsed) return std::unexpected(parsed.error());
    config.tamper = *parsed;
  }
  return config;
}

// Maps a drive path to a Linux path under that drive's root. An optional "\\?\" prefix is dropped
// and "X:" must follow, with "C:" alone giving the root. Each backslash-separated name is then
// appended. With C at /srv/c, "C:\a\b\" becomes "/srv/c/a/b", while a drive-relative "C:a" or an
// unmapped letter gives nullopt.
std::optional<std::string> SimulationConfig::linux_path(std::u16string_view windows_path) const {
  while (!windows_path.empty() && windows_path.back() == u'\0') windows_path.remove_suffix(1);
  const auto bytes = linux_name(windows_path);
  if (!bytes) return std::nullopt;
  std::string text = *bytes;
  if (text.starts_with("\\\\?\\")) text.erase(0, 4);
  if (text.size() < 2 || text[1] != ':') return std::nullopt;
  const auto index = drive_index(text[0]);
  if (!index || !drives[static_cast<std::size_t>(*index)]) return std::nullopt;
  std::string path = *drives[static_cast<std::size_t>(*index)];
  std::string_view rest = std::string_view(text).substr(2);
  if (rest.empty()) return path;
  // Only a backslash may follow the colon; forward slashes are never separators here.
  if (rest[0] != '\\') return std::nullopt;
  rest.remove_prefix(1);
  while (!rest.empty()) {
    const auto end = rest.find('\\');
    const std::string_view name = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (name.empty() && rest.empty()) break;  // a trailing backslash
    // Rejecting ".", ".." and any '/' means each name adds exactly one component, so the joined
    // text never climbs above the drive root.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
      return std::nullopt;
    }
    // A drive mapped to "/" already ends in a slash, so this avoids "//a".
    if (path != "/") path += '/';
    path += name;
  }
  return path;
}

// Maps a Linux path back to "\\?\X:\..." form. Drives are tried in letter order, skipping any
// drive whose root lies inside another drive's different root, so the outer mapping names the
// file. With C at /srv and D at /srv/d, "/srv/d/x" gives "\\?\C:\d\x". When two letters share a
// root, the earlier one wins.
std::optional<std::u16string> SimulationConfig::final_windows_path(
    std::string_view linux_path) const {
  for (std::size_t i = 0; i < drives.size(); ++i) {
    if (!drives[i] || !inside(linux_path, *drives[i])) continue;
    bool substituted = false;
    for (std::size_t j = 0; j < drives.size(); ++j) {
      if (j != i && drives[j] && *drives[j] != *drives[i] && inside(*drives[i], *drives[j])) {
        substituted = true;
      }
    }
    if (substituted) continue;
    std::string text = "\\\\?\\";
    text += static_cast<char>('A' + i);
    text += ":\\";
    std::string_view rest = linux_path.substr(drives[i]->size());
    if (rest.starts_with('/')) rest.remove_prefix(1);
    for (const char c : rest) text += c == '/' ? '\\' : c;
    // Going through windows_name turns undecodable bytes into surrogate escapes, which linux_path
    // accepts back.
    return windows_name(text);
  }
  return std::nullopt;
}

}  // namespace kavor::sandbox
