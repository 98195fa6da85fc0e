// ACL and ACE bytes: walking and checking an ACL, reading its entries, and building new ones.

#include "core/acl.hpp"

#include <algorithm>
#include <array>

#include "core/byte_order.hpp"
#include "core/sid.hpp"

namespace kavor::sandbox {

namespace {

// Type, flags and the u16 size are the only fields every entry shares, so anything shorter is
// malformed.
constexpr std::size_t kAceHeaderSize = 4;

// Only plain allow and deny entries put the SID straight after the mask, at byte 8.
bool has_mask_and_sid(std::uint8_t type) {
  return type == kAccessAllowedAceType || type == kAccessDeniedAceType;
}

}  // namespace

std::optional<AclSizeInformation> acl_size_information(std::span<const std::uint8_t> acl) {
  if (acl.size() < kAclHeaderSize) return std::nullopt;
  // The header's own size field bounds the walk, not the span length; it must lie between the
  // header size and the span size.
  const std::size_t size = load_le16(acl.data() + 2);
  if (size < kAclHeaderSize || size > acl.size()) return std::nullopt;
  const std::uint32_t count = load_le16(acl.data() + 4);
  std::size_t used = kAclHeaderSize;
  // Example: size 40 with entries of 12 and 20 bytes moves used from 8 to 20 to 40 and gives {2,
  // 40, 0}; a third entry would fail because 40 - 40 < 4.
  for (std::uint32_t i = 0; i < count; ++i) {
    // Comparing against size - used rather than adding keeps the test from overflowing; used never
    // passes size.
    if (size - used < kAceHeaderSize) return std::nullopt;
    const std::size_t ace_size = load_le16(acl.data() + used + 2);
    if (ace_size < kAceHeaderSize || ace_size > size - used) return std::nullopt;
    used += ace_size;
  }
  return AclSizeInformation{count, static_cast<std::uint32_t>(used),
                            static_cast<std::uint32_t>(size - used)};
}

// Validating once here is what lets the iterator read entry sizes with no bounds checks.
std::optional<AclEntries> AclEntries::of(std::span<const std::uint8_t> acl) {
  const auto info = acl_size_information(acl);
  if (!info) return std::nullopt;
  AclEntries entries;
  entries.acl_ = acl;
  entries.info_ = *info;
  return entries;
}

AclEntries::Iterator AclEntries::begin() const {
  return {acl_, kAclHeaderSize, info_.ace_count};
}

std::span<const std::uint8_t> AclEntries::Iterator::operator*() const {
  // Each entry's size is read afresh; acl_size_information has already proved every size in range.
  return acl_.subspan(offset_, load_le16(acl_.data() + offset_ + 2));
}

AclEntries::Iterator& AclEntries::Iterator::operator++() {
  offset_ += load_le16(acl_.data() + offset_ + 2);
  // Equality compares only left_, so a walk ends when it reaches 0, matching the default iterator
  // that end() returns.
  --left_;
  return *this;
}

std::optional<std::span<const std::uint8_t>> get_ace(std::span<const std::uint8_t> acl,
                                                     std::uint32_t index) {
  const auto entries = AclEntries::of(acl);
  if (!entries || index >= entries->info().ace_count) return std::nullopt;
  auto ace = entries->begin();
  // This is linear: reaching entry N walks N entries again.
  for (std::uint32_t i = 0; i < index; ++i) ++ace;
  return *ace;
}

std::uint8_t ace_type(std::span<const std::uint8_t> ace) {
  return ace[0];
}

std::uint8_t ace_flags(std::span<const std::uint8_t> ace) {
  return ace[1];
}

std::optional<std::uint32_t> ace_mask(std::span<const std::uint8_t> ace) {
  if (!has_mask_and_sid(ace_type(ace))) return std::nullopt;
  return any_ace_mask(ace);
}

std::optional<std::span<const std::uint8_t>> ace_sid(std::span<const std::uint8_t> ace) {
  if (!has_mask_and_sid(ace_type(ace))) return std::nullopt;
  return any_ace_sid(ace);
}

std::optional<std::uint32_t> any_ace_mask(std::span<const std::uint8_t> ace) {
  // Bytes 4 to 7 are read whatever the type; the size check stops a 4-byte entry from being read
  // past its end.
  if (ace.size() < kAceHeaderSize + 4) return std::nullopt;
  return load_le32(ace.data() + 4);
}

std::optional<std::span<const std::uint8_t>> any_ace_sid(std::span<const std::uint8_t> ace) {
  constexpr std::uint32_t kObjectTypePresent = 0x1;
  constexpr std::uint32_t kInheritedObjectTypePresent = 0x2;
  constexpr std::size_t kGuidSize = 16;
  std::size_t at = kAceHeaderSize + 4;
  switch (ace_type(ace)) {
    case kAccessAllowedAceType:
    case kAccessDeniedAceType:
    case kAccessAllowedCallbackAceType:
    case kAccessDeniedCallbackAceType:
      break;
    case kAccessAllowedObjectAceType:
    case kAccessDeniedObjectAceType:
    case kAccessAllowedCallbackObjectAceType:
    case kAccessDeniedCallbackObjectAceType: {
      if (ace.size() < at + 4) return std::nullopt;
      const std::uint32_t flags = load_le32(ace.data() + at);
      // Example: object flags 0x3 put the SID at 8 + 4 + 16 + 16 = 44; flags 0 put it at 12.
      at += 4 + ((flags & kObjectTypePresent) != 0 ? kGuidSize : 0) +
            ((flags & kInheritedObjectTypePresent) != 0 ? kGuidSize : 0);
      break;
    }
    default:
      return std::nullopt;
  }
  // At least one byte must follow. sid_length decides whether a whole SID is there, and first()
  // cuts off any callback data after it.
  if (ace.size() <= at) return std::nullopt;
  const auto rest = ace.subspan(at);
  const auto length = sid_length(rest);
  if (!length) return std::nullopt;
  return rest.first(*length);
}

AceRole ace_role(std::uint8_t type) {
  switch (type) {
    case kAccessAllowedAceType:
      return AceRole::Allow;
    case kAccessDeniedAceType:
    case kAccessDeniedObjectAceType:
    case kAccessDeniedCallbackAceType:
    case kAccessDeniedCallbackObjectAceType:
      return AceRole::Deny;
    case kAccessAllowedObjectAceType:
    case kAccessAllowedCallbackAceType:
    case kAccessAllowedCallbackObjectAceType:
      return AceRole::GrantsNothing;
    default:
      return AceRole::Unknown;
  }
}

Bytes make_ace(std::uint8_t type, std::uint8_t flags, std::uint32_t mask,
               std::span<const std::uint8_t> sid) {
  // The size field is the whole length, 8 plus the SID; a SID with one sub-authority (12 bytes)
  // gives 20.
  Bytes ace(8 + sid.size());
  ace[0] = type;
  ace[1] = flags;
  store_le16(ace.data() + 2, static_cast<std::uint16_t>(ace.size()));
  store_le32(ace.data() + 4, mask);
  std::copy(sid.begin(), sid.end(), ace.begin() + 8);
  return ace;
}

std::optional<AclBuilder> AclBuilder::initialize(std::size_t size, std::uint8_t revision) {
  if (size < kAclHeaderSize || size > kAclMaxSize || size % 4 != 0) return std::nullopt;
  if (revision != kAclRevision && revision != kAclRevisionDs) return std::nullopt;
  AclBuilder builder;
  // Zero-filling starts the entry count at 0, and the unused tail stays zero.
  builder.bytes_.assign(size, 0);
  builder.bytes_[0] = revision;
  store_le16(builder.bytes_.data() + 2, static_cast<std::uint16_t>(size));
  return builder;
}

bool AclBuilder::add_ace(std::span<const std::uint8_t> ace) {
  // The entry's size field must equal its span, so later walks stay on entry boundaries.
  if (ace.size() < kAceHeaderSize || load_le16(ace.data() + 2) != ace.size()) return false;
  // This cannot underflow, because used_ only grows by entries that fitted.
  if (ace.size() > bytes_.size() - used_) return false;
  std::copy(ace.begin(), ace.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(used_));
  used_ += ace.size();
  // The count at byte 4 is the only record of how many entries were added.
  store_le16(bytes_.data() + 4, static_cast<std::uint16_t>(load_le16(bytes_.data() + 4) + 1));
  return true;
}

bool AclBuilder::add_access_allowed_ace_ex(std::uint8_t flags, std::uint32_t mask,
                                           std::span<const std::uint8_t> sid) {
  if (!is_valid_sid(sid)) return false;
  return add_ace(make_ace(kAccessAllowedAceType, flags, mask, sid));
}

bool appcontainer_allows(std::optional<std::span<const std::uint8_t>> dacl,
                         std::span<const std::uint8_t> app_container_sid, std::uint32_t right) {
  if (!dacl) return true;
  constexpr std::uint32_t kGenericAll = 0x10000000;
  constexpr std::uint64_t kAppPackageAuthority = 15;
  constexpr std::uint32_t kCapabilityBase = 3;
  // This is built once, on the first call; a function-local static is initialized thread-safely.
  static const Bytes restricted_packages =
      make_sid(kAppPackageAuthority, std::array<std::uint32_t, 2>{2, 2});
  const auto entries = AclEntries::of(*dacl);
  if (!entries) return false;
  for (const auto ace : *entries) {
    if ((ace_flags(ace) & kInheritOnlyAce) != 0) continue;
    const auto mask = any_ace_mask(ace);
    // An entry naming neither the right nor GENERIC_ALL is skipped. One too short for a mask is
    // not skipped here, and it refuses below unless its role grants nothing.
    if (mask && (*mask & (right | kGenericAll)) == 0) continue;
    const AceRole role = ace_role(ace_type(ace));
    // This is checked before the SID is read, so an object or conditional allow with an unreadable
    // SID does not refuse.
    if (role == AceRole::GrantsNothing) continue;
    const auto sid = any_ace_sid(ace);
    // Names the right, or could: what cannot be evaluated refuses.
    if (role == AceRole::Unknown || !mask || !sid) return false;
    const bool deny = role == AceRole::Deny;
    // Example: a deny of the AppContainer SID naming the right returns false; an allow of
    // S-1-15-2-2 returns true.
    if (equal_sid(*sid, app_container_sid) || equal_sid(*sid, restricted_packages)) return !deny;
    const bool capability = sid_sub_authority_count(*sid) >= 1 &&
                            sid_identifier_authority(*sid) == kAppPackageAuthority &&
                            sid_sub_authority(*sid, 0) == kCapabilityBase;
    // An allow of a capability does not decide, because which capabilities the process holds is
    // unknown here, so the loop goes on.
    if (deny && capability) return false;
  }
  // No entry decided, so nothing granted the right.
  return false;
}

Bytes make_acl(std::span<const Bytes> aces, std::uint8_t revision) {
  std::size_t size = kAclHeaderSize;
  // Summing the entry sizes exactly leaves the builder no free tail.
  for (const auto& ace : aces) size += ace.size();
  auto builder = AclBuilder::initialize(size, revision);
  for (const auto& ace : aces) (void)builder->add_ace(ace);
  return Bytes(builder->bytes().begin(), builder->bytes().end());
}

}  // namespace kavor::sandbox
