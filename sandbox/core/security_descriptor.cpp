// Self-relative security descriptors: parsing their parts and building new ones.

#include "core/security_descriptor.hpp"

#include <algorithm>
#include <iterator>

#include "core/acl.hpp"
#include "core/byte_order.hpp"
#include "core/sid.hpp"

namespace kavor::sandbox {

namespace {

// Byte positions of the owner, group and DACL offsets in the header; the SACL offset at 12 is not
// read.
constexpr std::size_t kOwnerOffsetAt = 4;
constexpr std::size_t kGroupOffsetAt = 8;
constexpr std::size_t kDaclOffsetAt = 16;

// The SID whose offset is stored at `at`: an empty optional for offset 0, nullopt when no SID
// lies there inside the descriptor.
std::optional<std::optional<std::span<const std::uint8_t>>> sid_at(
    std::span<const std::uint8_t> descriptor, std::size_t at) {
  // Callers have already checked that the descriptor holds a full header, so this read stays in
  // range.
  const std::size_t offset = load_le32(descriptor.data() + at);
  if (offset == 0) return std::optional<std::span<const std::uint8_t>>{};
  // An offset pointing back into the 20-byte header or past the end is refused.
  if (offset < kSecurityDescriptorHeaderSize || offset >= descriptor.size()) return std::nullopt;
  const auto rest = descriptor.subspan(offset);
  const auto length = sid_length(rest);
  if (!length) return std::nullopt;
  return std::optional<std::span<const std::uint8_t>>{rest.first(*length)};
}

}  // namespace

std::optional<SecurityDescriptorView> parse_security_descriptor(
    std::span<const std::uint8_t> descriptor) {
  // The revision byte must be 1 and the whole header must be present.
  if (descriptor.size() < kSecurityDescriptorHeaderSize || descriptor[0] != 1) return std::nullopt;
  SecurityDescriptorView view;
  view.control = load_le16(descriptor.data() + 2);
  // Without the self-relative bit the fields would be pointers rather than offsets, so such a
  // descriptor is refused.
  if ((view.control & kSeSelfRelative) == 0) return std::nullopt;
  const auto owner = sid_at(descriptor, kOwnerOffsetAt);
  const auto group = sid_at(descriptor, kGroupOffsetAt);
  // A malformed owner or group fails the whole parse, even for callers that only need the DACL.
  if (!owner || !group) return std::nullopt;
  view.owner = *owner;
  view.group = *group;
  const std::size_t offset = load_le32(descriptor.data() + kDaclOffsetAt);
  // A clear DACL-present bit or a zero offset both give a view with no DACL (a null DACL).
  if ((view.control & kSeDaclPresent) == 0 || offset == 0) return view;
  if (offset < kSecurityDescriptorHeaderSize || offset >= descriptor.size()) return std::nullopt;
  const auto rest = descriptor.subspan(offset);
  if (rest.size() < kAclHeaderSize) return std::nullopt;
  // The ACL's own size field, at byte 2 of its header, must fit in what remains before the ACL is
  // checked further.
  const std::size_t size = load_le16(rest.data() + 2);
  if (size > rest.size() || !acl_size_information(rest.first(size))) return std::nullopt;
  view.dacl = rest.first(size);
  return view;
}

// Example: a 28-byte DACL with no owner or group gives 48 bytes, offset 20 stored at byte 16, and
// control 0x8004 plus `extra_control`.
Bytes make_security_descriptor(std::optional<std::span<const std::uint8_t>> dacl,
                               std::uint16_t extra_control,
                               std::optional<std::span<const std::uint8_t>> owner,
                               std::optional<std::span<const std::uint8_t>> group) {
  // The DACL first, so that a descriptor without owner and group keeps it at offset 20.
  const std::optional<std::span<const std::uint8_t>> parts[] = {dacl, owner, group};
  constexpr std::size_t kOffsetsAt[] = {kDaclOffsetAt, kOwnerOffsetAt, kGroupOffsetAt};
  std::size_t size = kSecurityDescriptorHeaderSize;
  for (const auto& part : parts) size += part ? part->size() : 0;
  Bytes descriptor(size, 0);
  descriptor[0] = 1;
  store_le16(descriptor.data() + 2,
             static_cast<std::uint16_t>(kSeSelfRelative | kSeDaclPresent | extra_control));
  std::size_t at = kSecurityDescriptorHeaderSize;
  for (std::size_t i = 0; i < std::size(parts); ++i) {
    if (!parts[i]) continue;
    // Absent parts are skipped, leaving their offset fields at 0.
    store_le32(descriptor.data() + kOffsetsAt[i], static_cast<std::uint32_t>(at));
    std::copy(parts[i]->begin(), parts[i]->end(),
              descriptor.begin() + static_cast<std::ptrdiff_t>(at));
    at += parts[i]->size();
  }
  return descriptor;
}

}  // namespace kavor::sandbox
