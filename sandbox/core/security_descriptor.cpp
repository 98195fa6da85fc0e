// Self-relative security descriptors: parsing their parts and building new ones.

#include "core/security_descriptor.hpp"

#include <algorithm>

#include "core/acl.hpp"
#include "core/byte_order.hpp"

namespace kavor::sandbox {

std::optional<SecurityDescriptorView> parse_security_descriptor(
    std::span<const std::uint8_t> descriptor) {
  if (descriptor.size() < kSecurityDescriptorHeaderSize || descriptor[0] != 1) return std::nullopt;
  SecurityDescriptorView view;
  view.control = load_le16(descriptor.data() + 2);
  if ((view.control & kSeSelfRelative) == 0) return std::nullopt;
  const std::size_t offset = load_le32(descriptor.data() + 16);
  if ((view.control & kSeDaclPresent) == 0 || offset == 0) return view;
  if (offset < kSecurityDescriptorHeaderSize || offset >= descriptor.size()) return std::nullopt;
  const auto rest = descriptor.subspan(offset);
  if (rest.size() < kAclHeaderSize) return std::nullopt;
  const std::size_t size = load_le16(rest.data() + 2);
  if (size > rest.size() || !acl_size_information(rest.first(size))) return std::nullopt;
  view.dacl = rest.first(size);
  return view;
}

Bytes make_security_descriptor(std::optional<std::span<const std::uint8_t>> dacl,
                               std::uint16_t extra_control) {
  Bytes descriptor(kSecurityDescriptorHeaderSize + (dacl ? dacl->size() : 0), 0);
  descriptor[0] = 1;
  store_le16(descriptor.data() + 2,
             static_cast<std::uint16_t>(kSeSelfRelative | kSeDaclPresent | extra_control));
  if (dacl) {
    store_le32(descriptor.data() + 16, kSecurityDescriptorHeaderSize);
    std::copy(dacl->begin(), dacl->end(),
              descriptor.begin() + static_cast<std::ptrdiff_t>(kSecurityDescriptorHeaderSize));
  }
  return descriptor;
}

}  // namespace kavor::sandbox
