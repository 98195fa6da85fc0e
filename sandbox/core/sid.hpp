#pragma once
// SIDs in the Windows byte layout: revision (1), sub-authority count, a 48-bit big-endian
// identifier authority, then the sub-authorities as little-endian 32-bit numbers.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace kavor::sandbox {

inline constexpr std::size_t kSidMaxSubAuthorities = 15;

// The length of the SID at the start of `bytes` (which may go on), or nullopt when no
// well-formed SID starts there.
std::optional<std::size_t> sid_length(std::span<const std::uint8_t> bytes);

// True when `bytes` holds exactly one well-formed SID.
bool is_valid_sid(std::span<const std::uint8_t> bytes);

Bytes make_sid(std::uint64_t authority, std::span<const std::uint32_t> sub_authorities);

// "S-1-5-18" and the like; nullopt for anything else.
std::optional<Bytes> sid_from_string(std::string_view text);
// The standard string form of a valid SID.
std::string sid_to_string(std::span<const std::uint8_t> sid);

// EqualSid: both valid and the same bytes.
bool equal_sid(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
// IsWellKnownSid(WinLocalSystemSid): S-1-5-18.
bool is_local_system_sid(std::span<const std::uint8_t> sid);
Bytes local_system_sid();

std::uint64_t sid_identifier_authority(std::span<const std::uint8_t> sid);
std::uint8_t sid_sub_authority_count(std::span<const std::uint8_t> sid);
std::uint32_t sid_sub_authority(std::span<const std::uint8_t> sid, std::size_t index);

}  // namespace kavor::sandbox
