#pragma once
// Entries of the types the sandbox's access rules cannot evaluate, for test DACLs.

#include <cstdint>
#include <span>
#include <string_view>

#include "core/acl.hpp"
#include "core/byte_order.hpp"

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

// An object entry: mask, object flags, the object type GUID when `with_type`, then the SID.
inline Bytes object_ace(std::uint8_t type, std::uint32_t mask, std::span<const std::uint8_t> sid,
                        bool with_type = false) {
  Bytes ace(12);
  ace[0] = type;
  store_le32(ace.data() + 4, mask);
  store_le32(ace.data() + 8, with_type ? 1 : 0);
  if (with_type) ace.insert(ace.end(), 16, 0xAB);
  ace.insert(ace.end(), sid.begin(), sid.end());
  store_le16(ace.data() + 2, static_cast<std::uint16_t>(ace.size()));
  return ace;
}

}  // namespace kavor::sandbox
