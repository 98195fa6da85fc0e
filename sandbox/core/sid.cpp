// SID bytes: checking them, building them, and converting to and from their S-1-... text.

#include "core/sid.hpp"

#include <charconv>
#include <limits>
#include <vector>

#include "core/byte_order.hpp"

namespace kavor::sandbox {

namespace {

// The only SID revision accepted or written.
constexpr std::uint8_t kSidRevision = 1;

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  // Empty text and leading zeros such as "07" are refused, while "0" alone is accepted.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Signs, trailing characters, uint64 overflow and values above `max` all fail.
  if (error != std::errc{} || end != text.data() + text.size() || value > max) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<std::size_t> sid_length(std::span<const std::uint8_t> bytes) {
  // Example: a count of 1 needs 8 + 4 = 12 bytes; counts above 15 are refused, and trailing bytes
  // are allowed.
  if (bytes.size() < 8 || bytes[0] != kSidRevision || bytes[1] > kSidMaxSubAuthorities) {
    return std::nullopt;
  }
  const std::size_t length = 8 + 4 * std::size_t{bytes[1]};
  if (bytes.size() < length) return std::nullopt;
  return length;
}

bool is_valid_sid(std::span<const std::uint8_t> bytes) {
  const auto length = sid_length(bytes);
  return length && *length == bytes.size();
}

Bytes make_sid(std::uint64_t authority, std::span<const std::uint32_t> sub_authorities) {
  Bytes sid(8 + 4 * sub_authorities.size());
  sid[0] = kSidRevision;
  sid[1] = static_cast<std::uint8_t>(sub_authorities.size());
  // Only the low 48 bits of `authority` are stored, most significant byte first, e.g. 5 becomes 00
  // 00 00 00 00 05.
  for (int i = 0; i < 6; ++i) sid[2 + i] = static_cast<std::uint8_t>(authority >> (8 * (5 - i)));
  for (std::size_t i = 0; i < sub_authorities.size(); ++i) {
    store_le32(sid.data() + 8 + 4 * i, sub_authorities[i]);
  }
  return sid;
}

std::optional<Bytes> sid_from_string(std::string_view text) {
  if (!text.starts_with("S-1-")) return std::nullopt;
  text.remove_prefix(4);
  std::vector<std::string_view> parts;
  // "S-1-5-18" splits into "5" and "18"; a trailing dash leaves an empty part, which parse_decimal
  // refuses.
  while (true) {
    const auto dash = text.find('-');
    parts.push_back(text.substr(0, dash));
    if (dash == std::string_view::npos) break;
    text.remove_prefix(dash + 1);
  }
  // One authority plus at most 15 sub-authorities; a SID with no sub-authorities, such as "S-1-5",
  // is accepted.
  if (parts.size() > 1 + kSidMaxSubAuthorities) return std::nullopt;
  // The authority is read only as decimal and must fit in 48 bits.
  const auto authority = parse_decimal(parts[0], (std::uint64_t{1} << 48) - 1);
  if (!authority) return std::nullopt;
  std::vector<std::uint32_t> subs;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const auto sub = parse_decimal(parts[i], std::numeric_limits<std::uint32_t>::max());
    if (!sub) return std::nullopt;
    subs.push_back(static_cast<std::uint32_t>(*sub));
  }
  return make_sid(*authority, subs);
}

// The count byte is trusted, so callers pass only a SID that is already valid.
std::string sid_to_string(std::span<const std::uint8_t> sid) {
  std::string text = "S-1-" + std::to_string(sid_identifier_authority(sid));
  for (std::size_t i = 0; i < sid[1]; ++i) {
    text += '-';
    text += std::to_string(load_le32(sid.data() + 8 + 4 * i));
  }
  return text;
}

bool equal_sid(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Two malformed SIDs never compare equal, even when their bytes match.
  return is_valid_sid(a) && is_valid_sid(b) && std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Authority 5 with the single sub-authority 18, built anew on each call.
Bytes local_system_sid() {
  const std::uint32_t subs[] = {18};
  return make_sid(5, subs);
}

bool is_local_system_sid(std::span<const std::uint8_t> sid) {
  return equal_sid(sid, local_system_sid());
}

std::uint64_t sid_identifier_authority(std::span<const std::uint8_t> sid) {
  std::uint64_t authority = 0;
  for (int i = 0; i < 6; ++i) authority = (authority << 8) | sid[2 + i];
  return authority;
}

// Neither accessor checks bounds; callers check validity and the count first, as
// lock_integrity_label does.
std::uint8_t sid_sub_authority_count(std::span<const std::uint8_t> sid) {
  return sid[1];
}

std::uint32_t sid_sub_authority(std::span<const std::uint8_t> sid, std::size_t index) {
  return load_le32(sid.data() + 8 + 4 * index);
}

}  // namespace kavor::sandbox
