#pragma once
// ACLs in the Windows byte layout: an 8-byte header (revision, padding, u16 size, u16 entry
// count, u16 padding) followed by the entries; each entry starts with type, flags and its u16
// size. Access-allowed and access-denied entries then hold the u32 mask and the SID.

#include <cstdint>
#include <optional>
#include <span>

#include "platform/platform.hpp"

namespace kavor::sandbox {

inline constexpr std::uint8_t kAclRevision = 2;
inline constexpr std::uint8_t kAclRevisionDs = 4;
inline constexpr std::size_t kAclHeaderSize = 8;
inline constexpr std::size_t kAclMaxSize = 0xFFFC;

inline constexpr std::uint8_t kAccessAllowedAceType = 0;
inline constexpr std::uint8_t kAccessDeniedAceType = 1;

inline constexpr std::uint8_t kObjectInheritAce = 0x1;
inline constexpr std::uint8_t kContainerInheritAce = 0x2;
inline constexpr std::uint8_t kInheritOnlyAce = 0x8;
inline constexpr std::uint8_t kInheritedAce = 0x10;

// GetAclInformation(AclSizeInformation).
struct AclSizeInformation {
  std::uint32_t ace_count = 0;
  std::uint32_t bytes_in_use = 0;
  std::uint32_t bytes_free = 0;
};

// Fails when the header or any entry is malformed or the entries overrun the ACL's size.
std::optional<AclSizeInformation> acl_size_information(std::span<const std::uint8_t> acl);

// GetAce: the bytes of entry `index`.
std::optional<std::span<const std::uint8_t>> get_ace(std::span<const std::uint8_t> acl,
                                                     std::uint32_t index);

std::uint8_t ace_type(std::span<const std::uint8_t> ace);
std::uint8_t ace_flags(std::span<const std::uint8_t> ace);
// The mask and the SID of an access-allowed or access-denied entry; nullopt for other types or
// a malformed entry.
std::optional<std::uint32_t> ace_mask(std::span<const std::uint8_t> ace);
std::optional<std::span<const std::uint8_t>> ace_sid(std::span<const std::uint8_t> ace);

Bytes make_ace(std::uint8_t type, std::uint8_t flags, std::uint32_t mask,
               std::span<const std::uint8_t> sid);

// A new ACL of a fixed size filled from the front, as InitializeAcl, AddAce and
// AddAccessAllowedAceEx do; an entry that does not fit fails.
class AclBuilder {
 public:
  // InitializeAcl: fails for a size below the header, above 0xFFFC or not a multiple of 4,
  // and for revisions other than 2 and 4.
  static std::optional<AclBuilder> initialize(std::size_t size, std::uint8_t revision);

  // AddAce: appends one well-formed entry.
  bool add_ace(std::span<const std::uint8_t> ace);
  bool add_access_allowed_ace_ex(std::uint8_t flags, std::uint32_t mask,
                                 std::span<const std::uint8_t> sid);

  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  std::size_t used_ = kAclHeaderSize;
};

// The AppContainer half of a file access check for one right, from the object's DACL (nullopt:
// a null DACL, which allows everything): entries in order, inherit-only ones skipped; the first
// entry of the AppContainer SID or of ALL RESTRICTED APPLICATION PACKAGES (S-1-15-2-2) that
// names the right decides, and an access-denied entry of any capability SID (S-1-15-3-...)
// naming it refuses too, whichever capabilities the process held. GENERIC_ALL names every
// right.
bool appcontainer_allows(std::optional<std::span<const std::uint8_t>> dacl,
                         std::span<const std::uint8_t> app_container_sid, std::uint32_t right);

// An ACL holding `aces` with the revision and a size that exactly fits them.
Bytes make_acl(std::span<const Bytes> aces, std::uint8_t revision = kAclRevision);

}  // namespace kavor::sandbox
