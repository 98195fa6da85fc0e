// The policy: parsing its JSON, validating paths, env keys and args, and the handler command line.

#include "core/policy.hpp"

#include <array>

#include "core/json_text.hpp"

namespace kavor::sandbox {

namespace {

// A key's index is its field number, which read_policy_field switches on and the array form
// follows. This order must match the declaration order of Policy.
constexpr std::array<std::string_view, kPolicyFieldCount> kPolicyKeys = {
    "protocol", "command", "args",    "cwd",        "code",     "read",
    "write",    "network", "process", "diagnostic", "env_keys",
};

// Accepts [] or strings separated by commas. A trailing comma fails because read_string then finds
// no string, and so does a value that is not a string.
std::optional<std::vector<std::string>> read_string_array(JsonCursor& cursor) {
  if (!cursor.consume('[')) return std::nullopt;
  std::vector<std::string> items;
  if (cursor.consume(']')) return items;
  do {
    auto item = cursor.read_string();
    if (!item) return std::nullopt;
    items.push_back(std::move(*item));
  } while (cursor.consume(','));
  if (!cursor.consume(']')) return std::nullopt;
  return items;
}

// Each helper assigns to the target only when the value was read, and returns false on a type
// mismatch.
bool read_policy_field(JsonCursor& cursor, std::size_t field, Policy& policy) {
  const auto read_text = [&](std::string& target) {
    auto value = cursor.read_string();
    if (!value) return false;
    target = std::move(*value);
    return true;
  };
  const auto read_list = [&](std::vector<std::string>& target) {
    auto value = read_string_array(cursor);
    if (!value) return false;
    target = std::move(*value);
    return true;
  };
  const auto read_flag = [&](bool& target) {
    const auto value = cursor.read_bool();
    if (!value) return false;
    target = *value;
    return true;
  };
  switch (field) {
    case 0:
      return read_text(policy.protocol);
    case 1:
      return read_text(policy.command);
    case 2:
      return read_list(policy.args);
    case 3:
      return read_text(policy.cwd);
    case 4:
      return read_list(policy.code);
    case 5:
      return read_list(policy.read);
    case 6:
      return read_list(policy.write);
    case 7:
      return read_flag(policy.network);
    case 8:
      return read_flag(policy.process);
    case 9:
      return read_flag(policy.diagnostic);
    case 10:
      return read_list(policy.env_keys);
    default:
      return false;
  }
}

// Called after '{' has been consumed. A key that is not one of the eleven, or that is repeated,
// fails at once rather than being skipped or overwriting the earlier value.
std::optional<Policy> read_policy_object(JsonCursor& cursor) {
  Policy policy;
  std::array<bool, kPolicyFieldCount> seen{};
  // An empty object could never hold all eleven required keys.
  if (cursor.consume('}')) return std::nullopt;
  do {
    const auto key = cursor.read_string();
    if (!key) return std::nullopt;
    const auto field = visit_policy_field(*key);
    if (!field || seen[*field]) return std::nullopt;
    seen[*field] = true;
    if (!cursor.consume(':') || !read_policy_field(cursor, *field, policy)) return std::nullopt;
  } while (cursor.consume(','));
  if (!cursor.consume('}')) return std::nullopt;
  // Every field must have been seen, so a policy missing, for example, "env_keys" is rejected.
  for (const bool present : seen) {
    if (!present) return std::nullopt;
  }
  return policy;
}

// Called after '[' has been consumed. It expects exactly eleven values in field order; a twelfth
// value fails at the ']' check.
std::optional<Policy> read_policy_array(JsonCursor& cursor) {
  Policy policy;
  for (std::size_t field = 0; field < kPolicyFieldCount; ++field) {
    if (field > 0 && !cursor.consume(',')) return std::nullopt;
    if (!read_policy_field(cursor, field, policy)) return std::nullopt;
  }
  if (!cursor.consume(']')) return std::nullopt;
  return policy;
}

// Only a to z are shifted. Bytes of multi-byte UTF-8 characters fall outside the range and stay
// unchanged.
constexpr char ascii_upper_char(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

constexpr bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Only the part before the first dot counts. "nul.txt" gives "NUL", and "COM1.log" gives "COM1",
// so both match; "COM0" and "CONSOLE" do not match.
bool is_dos_device_name(std::string_view component) {
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  const std::string stem = ascii_upper(component.substr(0, component.find('.')));
  for (const auto name : kPlain) {
    if (stem == name) return true;
  }
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

// A linear, case-sensitive match, so "Cwd" is an unknown key.
std::optional<std::size_t> visit_policy_field(std::string_view key) {
  for (std::size_t i = 0; i < kPolicyKeys.size(); ++i) {
    if (kPolicyKeys[i] == key) return i;
  }
  return std::nullopt;
}

std::optional<Policy> deserialize_policy(std::string_view text) {
  JsonCursor cursor(text);
  std::optional<Policy> policy;
  // Text that begins with neither '{' nor '[' leaves policy empty and is rejected.
  if (cursor.consume('{')) {
    policy = read_policy_object(cursor);
  } else if (cursor.consume('[')) {
    policy = read_policy_array(cursor);
  }
  if (!policy || !cursor.at_end()) return std::nullopt;
  return policy;
}

// The path needs a letter, a colon, a backslash and at least one more character, so "C:\" is
// rejected. "C:\Users\a" splits into "Users" and "a" and passes.
bool is_valid_drive_path(std::string_view path) {
  if (path.size() < 4) return false;
  if (!is_ascii_letter(path[0]) || path[1] != ':' || path[2] != '\\') return false;
  const std::string_view rest = path.substr(3);
  // The explicit length of 3 keeps the NUL in the set; the plain literal would end at it. A ':'
  // after the drive (such as a stream suffix) and '/' are rejected.
  if (rest.find_first_of(std::string_view("\0/:", 3)) != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = rest.find('\\', start);
    const std::string_view component =
        rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // An empty component comes from a doubled or trailing backslash, so "C:\a\\b" and "C:\a\"
    // fail.
    if (component.empty()) return false;
    // This also rejects "." and ".." components.
    if (component.back() == ' ' || component.back() == '.') return false;
    if (is_dos_device_name(component)) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool validate_policy_paths(const Policy& policy) {
  if (!is_valid_drive_path(policy.command) || !is_valid_drive_path(policy.cwd)) return false;
  for (const auto* list : {&policy.code, &policy.read, &policy.write}) {
    for (const auto& path : *list) {
      if (!is_valid_drive_path(path)) return false;
    }
  }
  return true;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper_char(c);
  return out;
}

// Keys must be non-empty ASCII letters, digits or underscores. The reserved names are compared in
// upper case, so "tmp" is rejected, because the environment block sets those names itself.
bool env_keys_invalid(std::span<const std::string> keys) {
  static constexpr std::array<std::string_view, 4> kReserved = {"TMP", "TEMP", "SYSTEMROOT",
                                                                "LOCALAPPDATA"};
  for (const auto& key : keys) {
    if (key.empty()) return true;
    for (const char c : key) {
      if (!is_ascii_letter(c) && !(c >= '0' && c <= '9') && c != '_') return true;
    }
    const std::string upper = ascii_upper(key);
    for (const auto reserved : kReserved) {
      if (upper == reserved) return true;
    }
  }
  return false;
}

// A NUL inside an argument would end the command line early.
bool args_contain_nul(std::span<const std::string> args) {
  for (const auto& arg : args) {
    if (arg.find('\0') != std::string::npos) return true;
  }
  return false;
}

std::string quote_argument(std::string_view argument) {
  std::string out;
  out.reserve(argument.size() + 2);
  out.push_back('"');
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      out.append(2 * backslashes + 1, '\\');
      out.push_back('"');
      backslashes = 0;
    } else {
      out.append(backslashes, '\\');
      out.push_back(c);
      backslashes = 0;
    }
  }
  out.append(2 * backslashes, '\\');
  out.push_back('"');
  return out;
}

// The command is quoted by the same rule as the arguments, and it comes first.
std::vector<std::string> quote_arguments(std::string_view command,
                                         std::span<const std::string> args) {
  std::vector<std::string> quoted;
  quoted.reserve(args.size() + 1);
  quoted.push_back(quote_argument(command));
  for (const auto& arg : args) quoted.push_back(quote_argument(arg));
  return quoted;
}

std::string build_command_line(std::string_view command, std::span<const std::string> args) {
  std::string line;
  for (const auto& quoted : quote_arguments(command, args)) {
    if (!line.empty()) line.push_back(' ');
    line += quoted;
  }
  return line;
}

// Continuation bytes are skipped and each lead byte adds one unit, or two when it is 0xF0 or
// above. For example, "é" (C3 A9) counts 1 and F0 9F 98 80 counts 2.
std::size_t utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  for (const char ch : utf8) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c & 0xC0U) == 0x80U) continue;  // continuation byte
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

SandboxExpected<Policy> parse_policy(std::span<const std::uint8_t> bytes) {
  const auto invalid = fail(SandboxErrorCode::PolicyInvalid);
  // The size is checked before any parsing, so the extra byte that read_policy_bytes allows is
  // rejected here.
  if (bytes.size() > kPolicyMaxBytes) return invalid;
  auto parsed = deserialize_policy(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!parsed) return invalid;
  Policy& policy = *parsed;
  if (policy.protocol != kPolicyProtocol) return invalid;
  if (policy.args.size() > kPolicyMaxArgs || policy.env_keys.size() > kPolicyMaxEnvKeys) {
    return invalid;
  }
  if (env_keys_invalid(policy.env_keys)) return invalid;
  if (args_contain_nul(policy.args)) return invalid;
  if (policy.code.size() + policy.read.size() + policy.write.size() > kPolicyMaxPaths) {
    return invalid;
  }
  bool command_listed = false;
  // The command must equal some code entry byte for byte; an entry that differs only in letter
  // case does not count.
  for (const auto& entry : policy.code) command_listed = command_listed || entry == policy.command;
  if (!command_listed) return invalid;
  if (!validate_policy_paths(policy)) return invalid;
  // The quoted line is measured, so quotes and doubled backslashes count too. For example, command
  // C:\a.exe with no arguments is 10 units.
  if (utf16_length(build_command_line(policy.command, policy.args)) >= kCommandLineUnitLimit) {
    return invalid;
  }
  return std::move(*parsed);
}

}  // namespace kavor::sandbox
