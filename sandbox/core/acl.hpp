#pragma once
// ACLs in the Windows byte layout: an 8-byte header (revision, padding, u16 size, u16 entry
// count, u16 padding) followed by the entries; each entry starts with type, flags and its u16
// size, then (every type of entry) the u32 mask. Access-allowed and access-denied entries then
// hold the SID; object entries hold u32 flags and up to two GUIDs before it; callback
// (conditional) entries hold application data after it.

#include <cstddef>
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
inline constexpr std::uint8_t kAccessAllowedObjectAceType = 5;
inline constexpr std::uint8_t kAccessDeniedObjectAceType = 6;
inline constexpr std::uint8_t kAccessAllowedCallbackAceType = 9;
inline constexpr std::uint8_t kAccessDeniedCallbackAceType = 0xA;
inline constexpr std::uint8_t kAccessAllowedCallbackObjectAceType = 0xB;
inline constexpr std::uint8_t kAccessDeniedCallbackObjectAceType = 0xC;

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

// The entries of an ACL, checked once: a loop over them is one walk of the ACL.
class AclEntries {
 public:
  class Iterator {
   public:
    using value_type = std::span<const std::uint8_t>;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    Iterator(std::span<const std::uint8_t> acl, std::size_t offset, std::uint32_t left)
        : acl_(acl), offset_(offset), left_(left) {}
    std::span<const std::uint8_t> operator*() const;
    Iterator& operator++();
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Iterator& other) const { return left_ == other.left_; }

   private:
    std::span<const std::uint8_t> acl_;
    std::size_t offset_ = 0;
    std::uint32_t left_ = 0;
  };

  // Nullopt when acl_size_information fails.
  static std::optional<AclEntries> of(std::span<const std::uint8_t> acl);

  Iterator begin() const;
  Iterator end() const { return {}; }
  const AclSizeInformation& info() const { return info_; }

 private:
  std::span<const std::uint8_t> acl_;
  AclSizeInformation info_;
};

// GetAce: the bytes of entry `index` (a walk from the start: use AclEntries for a loop).
std::optional<std::span<const std::uint8_t>> get_ace(std::span<const std::uint8_t> acl,
                                                     std::uint32_t index);

std::uint8_t ace_type(std::span<const std::uint8_t> ace);
std::uint8_t ace_flags(std::span<const std::uint8_t> ace);
// The mask and the SID of an access-allowed or access-denied entry; nullopt for other types or
// a malformed entry.
std::optional<std::uint32_t> ace_mask(std::span<const std::uint8_t> ace);
std::optional<std::span<const std::uint8_t>> ace_sid(std::span<const std::uint8_t> ace);

// The mask of any entry long enough to hold one, and the SID of any entry whose type's layout
// is known here (plain, object and callback entries); nullopt otherwise.
std::optional<std::uint32_t> any_ace_mask(std::span<const std::uint8_t> ace);
std::optional<std::span<const std::uint8_t>> any_ace_sid(std::span<const std::uint8_t> ace);

// How an entry takes part in an access check that cannot evaluate conditions or object types:
// a plain allow or deny as itself; a conditional or object allow grants nothing (its condition
// may be false, its object type another); a conditional or object deny applies (its condition
// may be true or unknown); any other type cannot be evaluated.
enum class AceRole : std::uint8_t { Allow, Deny, GrantsNothing, Unknown };
AceRole ace_role(std::uint8_t type);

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
// right. An entry that could name the right and cannot be evaluated refuses: a conditional or
// object deny of those SIDs, an entry whose SID cannot be read, one of an unknown type; a
// conditional or object allow grants nothing.
bool appcontainer_allows(std::optional<std::span<const std::uint8_t>> dacl,
                         std::span<const std::uint8_t> app_container_sid, std::uint32_t right);

// An ACL holding `aces` with the revision and a size that exactly fits them.
Bytes make_acl(std::span<const Bytes> aces, std::uint8_t revision = kAclRevision);

}  // namespace kavor::sandbox
