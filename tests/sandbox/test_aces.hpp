#pragma once
// Entries of the types the sandbox's access rules cannot evaluate, for test DACLs.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/acl.hpp"
#include "core/byte_order.hpp"
#include "core/sid.hpp"

namespace kavor::sandbox {

// A conditional (callback) entry: the plain entry's mask and SID, then its condition.
inline Bytes conditional_ace(std::uint8_t type, std::uint32_t mask,
                             std::span<const std::uint8_t> sid) {
  Bytes ace = make_ace(type, 0, mask, sid);
  for (const char c : std::string_view("artx\0\0\0\0", 8))
    ace.push_back(static_cast<std::uint8_t>(c));
  store_le16(ace.data() + 2, static_cast<std::uint16_t>(ace.size()));
  return ace;
}

inline constexpr std::uint32_t kObjectTypePresent = 0x1;
inline constexpr std::uint32_t kInheritedObjectTypePresent = 0x2;

// An object entry: mask, object flags, the GUIDs the flags name, then the SID. The object type's
// GUID is 0xAB bytes, which read as no SID; the inherited object type's reads as the unrelated
// SID S-1-9-1-2, so that a reader that stops short of the entry's SID finds a valid one.
inline Bytes object_ace(std::uint8_t type, std::uint32_t mask, std::span<const std::uint8_t> sid,
                        std::uint32_t object_flags = 0) {
  Bytes ace(12);
  ace[0] = type;
  store_le32(ace.data() + 4, mask);
  store_le32(ace.data() + 8, object_flags);
  if ((object_flags & kObjectTypePresent) != 0) ace.insert(ace.end(), 16, 0xAB);
  if ((object_flags & kInheritedObjectTypePresent) != 0) {
    const Bytes unrelated = make_sid(9, std::array<std::uint32_t, 2>{1, 2});
    ace.insert(ace.end(), unrelated.begin(), unrelated.end());
  }
  ace.insert(ace.end(), sid.begin(), sid.end());
  store_le16(ace.data() + 2, static_cast<std::uint16_t>(ace.size()));
  return ace;
}

}  // namespace kavor::sandbox
