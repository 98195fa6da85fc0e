#pragma once
// The policy document that the starter writes on descriptor 5: its strict parser, the
// validation rules, the drive-path rule and the building of the handler's command line.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error_code.hpp"

namespace kavor::sandbox {

inline constexpr std::string_view kPolicyProtocol = "kavor-windows-sandbox-policy-v1";
inline constexpr std::size_t kPolicyMaxBytes = 1'048'576;
inline constexpr std::size_t kPolicyMaxArgs = 1024;
inline constexpr std::size_t kPolicyMaxEnvKeys = 512;
inline constexpr std::size_t kPolicyMaxPaths = 4096;
// A command line must be shorter than this many UTF-16 units.
inline constexpr std::size_t kCommandLineUnitLimit = 32'767;

// Fields in declaration order, which is also the order of the array form.
struct Policy {
  std::string protocol;
  std::string command;
  std::vector<std::string> args;
  std::string cwd;
  std::vector<std::string> code;
  std::vector<std::string> read;
  std::vector<std::string> write;
  bool network = false;
  bool process = false;
  bool diagnostic = false;
  std::vector<std::string> env_keys;

  bool operator==(const Policy&) const = default;
};

inline constexpr std::size_t kPolicyFieldCount = 11;

// The field number of a key, or nullopt for a key the policy does not have.
std::optional<std::size_t> visit_policy_field(std::string_view key);

// Reads a policy from JSON text: an object with each of the eleven keys exactly once, or an
// array of the eleven values in field order; only whitespace may follow.
std::optional<Policy> deserialize_policy(std::string_view text);

// Parses and validates the policy bytes; every failure is HandlerSandboxPolicyInvalid.
SandboxExpected<Policy> parse_policy(std::span<const std::uint8_t> bytes);

bool is_valid_drive_path(std::string_view path);
bool validate_policy_paths(const Policy& policy);
// Upper-cases the ASCII letters a to z only.
std::string ascii_upper(std::string_view text);
bool env_keys_invalid(std::span<const std::string> keys);
bool args_contain_nul(std::span<const std::string> args);

std::string quote_argument(std::string_view argument);
std::vector<std::string> quote_arguments(std::string_view command,
                                         std::span<const std::string> args);
std::string build_command_line(std::string_view command, std::span<const std::string> args);

// Number of UTF-16 units of UTF-8 text (a character outside the Basic Multilingual Plane
// counts two).
std::size_t utf16_length(std::string_view utf8);

}  // namespace kavor::sandbox
