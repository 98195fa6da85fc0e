// Security of the simulated world: each object's security descriptor lives in the extended
// attribute user.kavor.sd (none: what it inherits from the nearest ancestor that has one, else
// the default DACL of the user and LocalSystem); the process token knows its user; random
// numbers come from a seeded generator or the kernel.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>

#include "backends/simulation/simulation_errors.hpp"
#include "backends/simulation/simulation_names.hpp"
#include "backends/simulation/simulation_platform.hpp"
#include "core/acl.hpp"
#include "core/byte_order.hpp"
#include "core/security_descriptor.hpp"
#include "core/sid.hpp"

namespace kavor::sandbox {

namespace {

constexpr std::uint32_t kFileAllAccess = 0x1F01FF;
constexpr std::uint8_t kDefaultAceFlags = 0x13;  // inherited, to files and directories
constexpr std::uint32_t kErrorInvalidAcl = 1336;
constexpr std::uint32_t kErrorNotSupported = 50;
constexpr std::uint32_t kStatusInvalidParameter = 0xC000000D;
constexpr std::size_t kMaxDescriptorSize = 0x10000;

// Names the object behind an open descriptor, so path-based xattr calls reach it even when the
// descriptor is O_PATH, which fgetxattr rejects with EBADF.
std::string descriptor_path(int descriptor) {
  return "/proc/self/fd/" + std::to_string(descriptor);
}

// Windows keeps a DACL in canonical form: exactly as large as its entries, revision 2 unless an
// object entry needs 4.
// `entries` are those of `dacl`.
Bytes canonical_acl(std::span<const std::uint8_t> dacl, const AclEntries& entries) {
  // Only bytes_in_use is copied, so slack past the last entry is dropped and the size field is
  // rewritten to match: an ACL whose header claims 1024 bytes but whose entries use 44 comes back
  // 44 bytes long, with 44 in its size field.
  Bytes acl(dacl.begin(), dacl.begin() + entries.info().bytes_in_use);
  std::uint8_t revision = kAclRevision;
  for (const auto ace : entries) {
    // Types 5 to 8 are the object entry types; any one of them raises the revision.
    if (ace_type(ace) >= 5 && ace_type(ace) <= 8) revision = kAclRevisionDs;
  }
  // Byte 0 of the ACL header is the revision and bytes 2 and 3 hold the little-endian size.
  acl[0] = revision;
  store_le16(acl.data() + 2, static_cast<std::uint16_t>(acl.size()));
  return acl;
}

// Generic rights as FILE_GENERIC_READ, _WRITE, _EXECUTE and FILE_ALL_ACCESS.
std::uint32_t specific_rights(std::uint32_t access) {
  // Each generic bit adds its file rights, and the final mask drops the generic bits themselves;
  // for example kGenericRead | kGenericWrite gives 0x120089 | 0x120116 = 0x12019F.
  if ((access & kGenericRead) != 0) access |= 0x120089;
  if ((access & kGenericWrite) != 0) access |= 0x120116;
  if ((access & 0x20000000) != 0) access |= 0x1200A0;
  if ((access & 0x10000000) != 0) access |= kFileAllAccess;
  return access & 0x01FFFFFF;
}

constexpr std::uint8_t kNoPropagateInheritAce = 0x4;

// The entries a file or directory inherits from its parent's ACL, by the Windows rules.
std::vector<Bytes> inherited_entries(std::span<const std::uint8_t> parent, bool directory) {
  std::vector<Bytes> entries;
  const auto acl = AclEntries::of(parent);
  // Nothing is inherited from a parent that does not parse as an ACL.
  if (!acl) return entries;
  for (const auto ace : *acl) {
    const std::uint8_t flags = ace_flags(ace);
    const bool propagates = (flags & kNoPropagateInheritAce) == 0;
    std::uint8_t inherited = kInheritedAce;
    // A file takes only object-inherit entries, and its copy carries just the inherited flag,
    // since nothing inherits from a file.
    if (!directory) {
      if ((flags & kObjectInheritAce) == 0) continue;
    } else if ((flags & kContainerInheritAce) != 0) {
      // The entry applies to the directory itself and, unless no-propagate is set, keeps its
      // inherit bits for the directory's own children. For example, OI|CI gives INHERITED|OI|CI,
      // but NP|OI|CI gives INHERITED alone.
      if (propagates) inherited |= flags & (kObjectInheritAce | kContainerInheritAce);
    } else if ((flags & kObjectInheritAce) != 0 && propagates) {
      // Passed on to the directory's files only.
      inherited |= kObjectInheritAce | kInheritOnlyAce;
    } else {
      // Entries with neither inherit bit, and object-only entries marked no-propagate, do not
      // reach a directory.
      continue;
    }
    Bytes entry(ace.begin(), ace.end());
    // Byte 1 of an ACE header is its flags; replacing it also drops the parent's inherit-only bit,
    // so an entry that only passed through the parent applies to the child.
    entry[1] = inherited;
    entries.push_back(std::move(entry));
  }
  return entries;
}

// An ACL in canonical form holding `entries`.
Bytes acl_of(std::span<const Bytes> entries) {
  // make_acl's bytes are parsed again so that canonical_acl can size them and set their revision.
  const Bytes made = make_acl(entries);
  return canonical_acl(made, *AclEntries::of(made));
}

// An object's own descriptor, read by `read` (getxattr's contract): nullopt when it has none.
template <typename Read>
WinResult<std::optional<Bytes>> own_descriptor(const Read& read) {
  // A 512-byte stack buffer serves the common case in one call; only ERANGE, an attribute larger
  // than that, leads to a second read into a kMaxDescriptorSize buffer.
  std::array<std::uint8_t, 512> small;
  Bytes value;
  ssize_t length = read(small.data(), small.size());
  if (length >= 0) {
    value.assign(small.begin(), small.begin() + length);
  } else if (errno == ERANGE) {
    value.resize(kMaxDescriptorSize);
    length = read(value.data(), value.size());
    if (length >= 0) value.resize(static_cast<std::size_t>(length));
  }
  if (length < 0) {
    // ENODATA means no attribute at all, so the object inherits; ENOTSUP means the filesystem has
    // no user xattrs.
    if (errno == ENODATA) return std::optional<Bytes>{};
    if (errno == ENOTSUP) return std::unexpected(kErrorNotSupported);
    return errno_failure();
  }
  // A stored value that does not parse is reported as kErrorInvalidAcl; callers treat that as
  // passing nothing on rather than falling back to inheritance.
  if (!parse_security_descriptor(value)) return std::unexpected(kErrorInvalidAcl);
  return std::optional<Bytes>{std::move(value)};
}

// The same read as own_descriptor_of_path, but through an open descriptor, which may be an O_PATH
// one from walk_up or propagate_inheritance.
WinResult<std::optional<Bytes>> own_descriptor_at(int descriptor) {
  return own_descriptor([&](std::uint8_t* buffer, std::size_t size) {
    ssize_t length = ::fgetxattr(descriptor, kSecurityDescriptorAttribute, buffer, size);
    // An O_PATH descriptor is read through its name in /proc.
    if (length < 0 && errno == EBADF) {
      length = ::getxattr(descriptor_path(descriptor).c_str(), kSecurityDescriptorAttribute, buffer,
                          size);
    }
    return length;
  });
}

WinResult<std::optional<Bytes>> own_descriptor_of_path(const std::string& path) {
  return own_descriptor([&](std::uint8_t* buffer, std::size_t size) {
    return ::getxattr(path.c_str(), kSecurityDescriptorAttribute, buffer, size);
  });
}

using Passed = std::shared_ptr<const Bytes>;

// What a directory whose own descriptor is `descriptor` passes on: its DACL.
Passed passed_from(std::span<const std::uint8_t> descriptor) {
  const auto view = parse_security_descriptor(descriptor);
  // A descriptor without a DACL, or one that does not parse, passes nothing, so objects below it
  // get the default descriptor.
  if (!view || !view->dacl) return nullptr;
  return std::make_shared<const Bytes>(view->dacl->begin(), view->dacl->end());
}

// The ACL an object without a descriptor of its own inherits below a directory that passes
// `above`, or nothing when it inherits nothing (it then has the default DACL, which Windows
// gives from the creator's token and which passes nothing on).
Passed inherited_acl(const Passed& above, bool directory) {
  if (!above) return nullptr;
  const auto entries = inherited_entries(*above, directory);
  if (entries.empty()) return nullptr;
  // Shared so that one result can sit both in a FileObject's cached above and in a walk's result.
  return std::make_shared<const Bytes>(acl_of(entries));
}

// What such a directory passes on in turn.
Passed passed_through(const Passed& above) {
  // One level per call: walk_up applies it once for every directory it crosses that has no
  // descriptor of its own.
  return inherited_acl(above, true);
}

bool same_object(const struct stat& first, const struct stat& second) {
  // Device and inode identify an object whatever descriptor or path reached it; used to spot the
  // root, whose ".." is itself.
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Gives the object at `path` its explicit entries followed by what it inherits from `parent`
// (an ACL), unless its descriptor is protected or it has none of its own (it follows `parent`).
// False for a protected descriptor: nothing below it inherits from above.
bool reinherit(const std::string& path, std::span<const std::uint8_t> parent, bool directory) {
  Bytes stored(kMaxDescriptorSize);
  const ssize_t length =
      ::getxattr(path.c_str(), kSecurityDescriptorAttribute, stored.data(), stored.size());
  // A missing or empty attribute, or any read error, leaves the object following its parent and
  // lets the walk go below it.
  if (length <= 0) return true;
  stored.resize(static_cast<std::size_t>(length));
  const auto view = parse_security_descriptor(stored);
  if (view && (view->control & kSeDaclProtected) != 0) return false;
  // A descriptor that does not parse, or has no DACL, is left as stored, and the walk still goes
  // below it.
  if (!view || !view->dacl) return true;
  const auto own = AclEntries::of(*view->dacl);
  if (!own) return true;
  std::vector<Bytes> entries;
  for (const auto ace : *own) {
    // Entries without the inherited flag are the object's explicit ones and keep their order; the
    // old inherited entries are dropped and replaced by those now derived from `parent`, placed
    // after the explicit ones.
    if ((ace_flags(ace) & kInheritedAce) == 0) entries.emplace_back(ace.begin(), ace.end());
  }
  for (auto& entry : inherited_entries(parent, directory)) entries.push_back(std::move(entry));
  const Bytes made = make_acl(entries);
  const auto made_entries = AclEntries::of(made);
  if (!made_entries) return true;
  const Bytes acl = canonical_acl(made, *made_entries);
  const Bytes updated = make_security_descriptor(std::span<const std::uint8_t>(acl));
  // Objects whose bytes come out unchanged are not rewritten; the setxattr result is discarded and
  // propagation goes on.
  if (updated != stored) {
    (void)::setxattr(path.c_str(), kSecurityDescriptorAttribute, updated.data(), updated.size(), 0);
  }
  return true;
}

constexpr std::uint32_t kMediumIntegrityRid = 0x2000;
constexpr std::uint32_t kHighIntegrityRid = 0x3000;
constexpr std::uint32_t kSeGroupIntegrity = 0x20;
constexpr std::uint32_t kSeGroupIntegrityEnabled = 0x40;

// SID_AND_ATTRIBUTES entries (pointer, attributes, padding) followed by their SIDs.
class TokenLayout {
 public:
  // `base` is the address the finished bytes will occupy; finish writes absolute SID pointers
  // relative to it.
  explicit TokenLayout(std::uintptr_t base) : base_(base) {}
  void add_u32(std::uint32_t value) {
    const auto at = fixed_.size();
    fixed_.resize(at + 4);
    store_le32(fixed_.data() + at, value);
  }
  void add_padding(std::size_t count) { fixed_.resize(fixed_.size() + count); }
  // A pointer to `sid` (stored after the fixed part), or a null pointer for no SID.
  void add_sid_pointer(const Bytes* sid) {
    // Records the offset of the 8-byte pointer slot, which stays zero-filled until finish.
    pointers_.push_back({fixed_.size(), sid});
    fixed_.resize(fixed_.size() + 8);
  }
  // 16 bytes per entry: an 8-byte pointer, 4 bytes of attributes and 4 bytes of padding.
  void add_sid_and_attributes(const Bytes& sid, std::uint32_t attributes) {
    add_sid_pointer(&sid);
    add_u32(attributes);
    add_padding(4);
  }
  // SIDs are appended after all fixed bytes in the order their pointers were added. For example,
  // base 0x1000 and one entry with a 12-byte SID give 16 fixed bytes, a pointer of 0x1010 and 28
  // bytes in all.
  Bytes finish() {
    Bytes out = fixed_;
    for (const auto& [at, sid] : pointers_) {
      if (sid == nullptr) continue;
      store_le64(out.data() + at, static_cast<std::uint64_t>(base_ + out.size()));
      out.insert(out.end(), sid->begin(), sid->end());
    }
    return out;
  }

 private:
  std::uintptr_t base_;
  Bytes fixed_;
  std::vector<std::pair<std::size_t, const Bytes*>> pointers_;
};

}  // namespace

// Lays out the token information classes the simulation supports, and returns nullopt for any
// other class. get_token_information calls it twice: with base 0 to learn the size, then with the
// caller's buffer address so that the pointers are real.
std::optional<Bytes> simulated_token_information(const SimulatedToken& token, const Bytes& user_sid,
                                                 std::uint32_t information_class,
                                                 std::uintptr_t base) {
  TokenLayout layout(base);
  switch (information_class) {
    case kTokenUser:
      layout.add_sid_and_attributes(user_sid, 0);
      break;
    case kTokenIntegrityLevel:
      layout.add_sid_and_attributes(token.integrity_sid,
                                    kSeGroupIntegrity | kSeGroupIntegrityEnabled);
      break;
    case kTokenIsAppContainer:
      layout.add_u32(token.app_container_sid ? 1 : 0);
      break;
    case kTokenCapabilities:
      // Count, then 4 padding bytes so that the 8-byte pointers stay aligned. Two capabilities
      // with 12-byte SIDs give 40 fixed bytes, pointers base+40 and base+52, and 64 bytes in all.
      layout.add_u32(static_cast<std::uint32_t>(token.capabilities.size()));
      layout.add_padding(4);
      for (const auto& capability : token.capabilities) {
        layout.add_sid_and_attributes(capability.sid, capability.attributes);
      }
      break;
    case kTokenIsLessPrivilegedAppContainer:
      layout.add_u32(token.lpac ? 1 : 0);
      break;
    case kTokenAppContainerSid:
      // Without an app container SID the slot stays zero and nothing follows it, giving 8 bytes.
      layout.add_sid_pointer(token.app_container_sid ? &*token.app_container_sid : nullptr);
      break;
    default:
      return std::nullopt;
  }
  return layout.finish();
}

Bytes SimulationPlatform::default_security_descriptor() const {
  // Each entry carries kDefaultAceFlags, so a directory whose descriptor is exactly this passes
  // both entries on.
  const Bytes aces[] = {
      make_ace(kAccessAllowedAceType, kDefaultAceFlags, kFileAllAccess, config_.user_sid),
      make_ace(kAccessAllowedAceType, kDefaultAceFlags, kFileAllAccess, local_system_sid())};
  const Bytes acl = make_acl(aces);
  return make_security_descriptor(std::span<const std::uint8_t>(acl));
}

// The descriptor that an object without one of its own reads as: the ACL it inherits when there is
// one, else the default.
Bytes SimulationPlatform::descriptor_below(const Passed& above, bool directory) const {
  if (const auto acl = inherited_acl(above, directory)) {
    return make_security_descriptor(std::span<const std::uint8_t>(*acl));
  }
  return default_security_descriptor();
}

std::uint64_t SimulationPlatform::inheritance_epoch() const {
  // Mapping is tried once per platform object; if it fails, changes_ stays null for good.
  if (!changes_mapped_) {
    changes_mapped_ = true;
    const std::string& directory = config_.objects_directory;
    // An empty objects_directory, or one that cannot be created, leaves the counter unmapped.
    const int file = directory.empty() || !make_directories(directory)
                         ? -1
                         : ::open((directory + "/descriptor-changes").c_str(),
                                  O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct stat status {};
    if (file >= 0 && ::fstat(file, &status) == 0 &&
        (status.st_size >= 8 || ::ftruncate(file, 8) == 0)) {
      void* mapped = ::mmap(nullptr, 8, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
      if (mapped != MAP_FAILED) {
        changes_ = static_cast<std::uint64_t*>(mapped);
        // The value found at mapping time becomes the baseline, so earlier changes invalidate
        // nothing.
        changes_seen_ = std::atomic_ref<std::uint64_t>(*changes_).load();
      }
    }
    // The mapping stays valid after its descriptor is closed.
    if (file >= 0) ::close(file);
  }
  // Without the shared count nothing is cached: every lookup walks.
  if (changes_ == nullptr) return 0;
  // Other processes mapping the same file bump this counter, hence the atomic access; any movement
  // ends the current epoch and forgets through_, so every cached above becomes stale.
  const std::uint64_t now = std::atomic_ref<std::uint64_t>(*changes_).load();
  if (now != changes_seen_) {
    changes_seen_ = now;
    ++epoch_;
    through_.clear();
  }
  return epoch_;
}

// Called after a descriptor is written; `status` is the changed object, or null when anything in a
// subtree may have changed.
void SimulationPlatform::note_descriptor_change(const struct stat* status) const {
  static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free);
  // Nothing inherits through a file.
  if (status != nullptr && !S_ISDIR(status->st_mode)) return;
  if (inheritance_epoch() == 0) return;
  // The increment tells other processes. The returned prior value shows whether some other change
  // arrived unseen, in which case this process's caches are stale too.
  const std::uint64_t before = std::atomic_ref<std::uint64_t>(*changes_).fetch_add(1);
  const bool others = before != changes_seen_;
  // Recording its own increment keeps inheritance_epoch from treating it as a foreign change.
  changes_seen_ = before + 1;
  // Caches are dropped only when they may depend on the change. For example, with changes_seen_ at
  // 7 and a directory that no cached walk crossed, before is 7, others is false, changes_seen_
  // becomes 8 and the epoch stays.
  if (others || status == nullptr || through_.contains({status->st_dev, status->st_ino})) {
    ++epoch_;
    through_.clear();
  }
}

Passed SimulationPlatform::walk_up(int directory, bool record) const {
  // Up to the nearest directory with a descriptor of its own, holding two descriptors at most;
  // `below` counts the directories without one on the way.
  int current = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
  std::size_t below = 0;
  bool found = false;
  Passed passed;
  struct stat here {};
  while (current >= 0 && ::fstat(current, &here) == 0) {
    // Each crossed directory is recorded, so a later change to it ends the epoch of any cache
    // built on this walk.
    if (record) through_.insert({here.st_dev, here.st_ino});
    const auto own = own_descriptor_at(current);
    if (own && *own) {
      passed = passed_from(**own);
      found = true;
      break;
    }
    // A malformed descriptor passes nothing on.
    if (!own && own.error() == kErrorInvalidAcl) {
      // `passed` stays null here, so objects below get the default descriptor.
      found = true;
      break;
    }
    const int up = ::openat(current, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat above {};
    ::close(current);
    current = up;
    // Failing fstat, or a ".." that is the same object (the root), ends the walk with nothing
    // found.
    if (up >= 0 && (::fstat(up, &above) != 0 || same_object(above, here))) {
      ::close(up);  // the root
      current = -1;
    }
    ++below;
  }
  if (current >= 0) ::close(current);
  // No directory up to the root had a descriptor: nothing is inherited.
  if (!found) return nullptr;
  // For example, if the start directory and its parent have none and the grandparent has one,
  // below is 2, and the grandparent's DACL is passed through twice. A level that passes nothing
  // ends the loop early, since nothing comes back below it.
  for (; below > 0 && passed; --below) passed = passed_through(passed);
  return passed;
}

// What `directory` passes to the objects in it: its own DACL, nothing for a malformed descriptor,
// or else what it inherits through above_of, which caches on the directory's FileObject.
SimulationPlatform::Passed SimulationPlatform::passed_by(FileObject& directory) const {
  const std::uint64_t epoch = inheritance_epoch();
  struct stat status {};
  // `noted` limits the fstat and the through_ insert to once per epoch for each directory handle.
  if (epoch != 0 && directory.noted != epoch && ::fstat(directory.descriptor, &status) == 0) {
    through_.insert({status.st_dev, status.st_ino});
    directory.noted = epoch;
  }
  const auto own = own_descriptor_at(directory.descriptor);
  if (own && *own) return passed_from(**own);
  if (!own && own.error() == kErrorInvalidAcl) return nullptr;
  return passed_through(above_of(directory, true, nullptr));
}

const SimulationPlatform::Passed& SimulationPlatform::above_of(FileObject& file, bool directory,
                                                               FileObject* through) const {
  const std::uint64_t epoch = inheritance_epoch();
  // Epoch 0 never matches, so without the shared counter every call recomputes. The returned
  // reference points into file.above and holds only until the next recompute.
  if (epoch != 0 && file.above.epoch == epoch) return file.above.acl;
  Passed passed;
  // An explicit parent handle wins; otherwise a directory looks from its own "..", and a file
  // looks from the parent descriptor it was opened under.
  if (through != nullptr) {
    passed = passed_by(*through);
  } else if (directory) {
    const int up = ::openat(file.descriptor, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat status {};
    struct stat above {};
    if (up >= 0 && ::fstat(file.descriptor, &status) == 0 && ::fstat(up, &above) == 0 &&
        !same_object(status, above)) {
      // The root's ".." is itself, so the root inherits nothing.
      passed = walk_up(up, epoch != 0);
    }
    if (up >= 0) ::close(up);
  } else if (file.parent >= 0) {
    // A file with no parent descriptor inherits nothing and reads as the default descriptor.
    passed = walk_up(file.parent, epoch != 0);
  }
  file.above = {std::move(passed), epoch};
  return file.above.acl;
}

WinResult<Bytes> SimulationPlatform::effective_descriptor(FileObject& file, bool directory,
                                                          FileObject* through) const {
  auto own = own_descriptor_at(file.descriptor);
  // A failed read, including a malformed descriptor, is returned rather than replaced by
  // inheritance.
  if (!own) return std::unexpected(own.error());
  if (*own) return std::move(**own);
  return descriptor_below(above_of(file, directory, through), directory);
}

// The path form caches nothing and records no walk in through_.
WinResult<Bytes> SimulationPlatform::effective_descriptor(const std::string& path) const {
  auto own = own_descriptor_of_path(path);
  if (!own) return std::unexpected(own.error());
  if (*own) return std::move(**own);
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return errno_failure();
  const bool directory = S_ISDIR(status.st_mode);
  // A directory inherits from "..", a file from the path's directory.
  const auto slash = path.rfind('/');
  // For example, a directory "/a/b" looks from "/a/b/..", a file "/a/b" looks from "/a", and "/b"
  // or "b" looks from "/".
  const std::string above = directory                                  ? path + "/.."
                            : slash == 0 || slash == std::string::npos ? "/"
                                                                       : path.substr(0, slash);
  const int up = ::open(above.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat up_status {};
  Passed passed;
  if (up >= 0 && ::fstat(up, &up_status) == 0 && !same_object(status, up_status)) {
    passed = walk_up(up, false);
  }
  if (up >= 0) ::close(up);
  return descriptor_below(passed, directory);
}

WinStatus SimulationPlatform::write_descriptor_attribute(const std::string& path,
                                                         std::uint32_t information,
                                                         std::span<const std::uint8_t> dacl) {
  // Only DACL updates are accepted; owner and group are never stored.
  if ((information & kDaclSecurityInformation) == 0) return std::unexpected(kErrorInvalidParameter);
  // The protection bit stays; an object without a descriptor of its own is not protected.
  const auto own = own_descriptor_of_path(path);
  if (!own) return std::unexpected(own.error());
  // own_descriptor already checked that the stored bytes parse, so the view is present.
  std::uint16_t control = *own ? parse_security_descriptor(**own)->control & kSeDaclProtected : 0;
  if ((information & kProtectedDaclSecurityInformation) != 0) control |= kSeDaclProtected;
  // No DACL bytes is no DACL at all; a caller meaning "no access" passes an empty ACL.
  if (dacl.empty()) return std::unexpected(kErrorInvalidParameter);
  const auto entries = AclEntries::of(dacl);
  if (!entries) return std::unexpected(kErrorInvalidAcl);
  // Stored in canonical form, so the xattr holds exactly the entries' size and the matching
  // revision.
  const Bytes acl = canonical_acl(dacl, *entries);
  const Bytes descriptor = make_security_descriptor(std::span<const std::uint8_t>(acl), control);
  if (::setxattr(path.c_str(), kSecurityDescriptorAttribute, descriptor.data(), descriptor.size(),
                 0) != 0) {
    if (errno == ENOTSUP) return std::unexpected(kErrorNotSupported);
    return errno_failure();
  }
  struct stat status {};
  // When stat fails, passing null drops every cache.
  note_descriptor_change(::stat(path.c_str(), &status) == 0 ? &status : nullptr);
  return {};
}

// Walks the tree below `directory` depth-first after its DACL was written, giving each object its
// explicit entries followed by what it now inherits. An explicit stack holds each open listing
// together with the ACL that listing's directory passes on. Nothing happens unless the top
// directory has its own descriptor.
void SimulationPlatform::propagate_inheritance(int directory) const {
  struct Level {
    DIR* listing;
    Passed passed;
  };
  std::vector<Level> stack;
  // Takes an open directory descriptor (or -1) and lists it with what it passes on.
  const auto push = [&](int descriptor, Passed passed) {
    if (descriptor < 0) return;
    // fdopendir takes the descriptor over; closedir later closes it.
    DIR* listing = ::fdopendir(descriptor);
    if (listing == nullptr) {
      ::close(descriptor);
      return;
    }
    stack.push_back({listing, std::move(passed)});
  };
  // What an object (an open descriptor) below the directory on top of the stack reads as;
  // nullopt when its descriptor cannot be read.
  const auto reads_as = [&](int object, bool is_directory) -> std::optional<Bytes> {
    auto own = own_descriptor_at(object);
    if (!own) return std::nullopt;
    if (*own) return std::move(**own);
    return descriptor_below(stack.back().passed, is_directory);
  };
  const auto denied = [&](const std::optional<Bytes>& descriptor, std::uint32_t access) {
    return descriptor ? denied_rights(*descriptor, access) : 0;
  };
  {
    // A fresh descriptor is opened through /proc so that the listing owns it and has its own read
    // position.
    const int top = ::open(descriptor_path(directory).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const auto own = top >= 0 ? own_descriptor_at(top) : std::unexpected(kErrorInvalidHandle);
    if (own && *own) {
      push(top, passed_from(**own));
    } else if (top >= 0) {
      ::close(top);
    }
  }
  while (!stack.empty()) {
    const dirent* entry = ::readdir(stack.back().listing);
    if (entry == nullptr) {
      ::closedir(stack.back().listing);
      stack.pop_back();
      continue;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const int parent = ::dirfd(stack.back().listing);
    // O_PATH with O_NOFOLLOW opens a link itself, so fstat can recognise it.
    const int child = ::openat(parent, entry->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) continue;
    struct stat status {};
    // Links are neither changed nor entered; what denies the user its DACL or its listing is
    // passed over, as the user's own propagation on Windows fails there.
    const bool usable = ::fstat(child, &status) == 0 && !S_ISLNK(status.st_mode);
    const bool is_directory = usable && S_ISDIR(status.st_mode);
    const std::string path = descriptor_path(child);
    const std::span<const std::uint8_t> above =
        stack.back().passed ? std::span<const std::uint8_t>(*stack.back().passed)
                            : std::span<const std::uint8_t>();
    bool inherits = true;
    // Rewriting needs both READ_CONTROL and WRITE_DAC. A descriptor that cannot be read denies
    // nothing here, and reinherit then decides on the stored bytes.
    if (usable && denied(reads_as(child, is_directory), kReadControl | kWriteDac) == 0) {
      inherits = reinherit(path, above, is_directory);
    }
    bool enter = false;
    Passed passed;
    if (is_directory && inherits) {
      const auto own = own_descriptor_at(child);
      // A directory whose descriptor cannot be read is not entered.
      if (own) {
        // Read after reinherit, so a child directory passes on its updated DACL.
        passed = *own ? passed_from(**own) : passed_through(stack.back().passed);
        enter = denied(reads_as(child, true), kFileListDirectory) == 0;
      }
    }
    ::close(child);
    if (enter) {
      // If the name has meanwhile become a link, this open fails and push ignores the -1.
      push(::openat(parent, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC),
           std::move(passed));
    }
  }
  // Whatever was below may have changed.
  note_descriptor_change(nullptr);
}

// Rights the user cannot use under `acl`. Allow entries are skipped, so everything counts as
// granted unless some entry denies it, wherever that entry stands in the ACL. A deny entry for
// Everyone with GENERIC_WRITE, for example, maps to 0x120116 and loses READ_CONTROL, which the
// owner keeps.
std::uint32_t SimulationPlatform::denied_by(std::span<const std::uint8_t> acl) const {
  const auto entries = AclEntries::of(acl);
  // An ACL that does not parse denies nothing.
  if (!entries) return 0;
  static const Bytes owner_rights = make_sid(3, std::array<std::uint32_t, 1>{4});
  // Groups every user's token holds: Everyone and Authenticated Users.
  static const Bytes everyone = make_sid(1, std::array<std::uint32_t, 1>{0});
  static const Bytes authenticated_users = make_sid(5, std::array<std::uint32_t, 1>{11});
  // The owner (the user owns every simulated object) keeps READ_CONTROL and WRITE_DAC.
  constexpr std::uint32_t kOwnerKeeps = kReadControl | kWriteDac;
  std::uint32_t denied = 0;
  for (const auto ace : *entries) {
    // An inherit-only entry is there for what is below; it takes no part in the access check.
    if ((ace_flags(ace) & kInheritOnlyAce) != 0) continue;
    const AceRole role = ace_role(ace_type(ace));
    if (role == AceRole::GrantsNothing) continue;
    const auto mask = any_ace_mask(ace);
    const auto sid = any_ace_sid(ace);
    if (role == AceRole::Allow && mask && sid) continue;
    // Generic rights count as the file rights they map to.
    const std::uint32_t named = mask ? specific_rights(*mask) : ~std::uint32_t{0};
    if (role == AceRole::Unknown || !mask || !sid) {
      // Cannot be evaluated: it denies what it could name.
      denied |= named & ~kOwnerKeeps;
    } else if (equal_sid(*sid, config_.user_sid) || equal_sid(*sid, everyone) ||
               equal_sid(*sid, authenticated_users)) {
      denied |= named & ~kOwnerKeeps;
    } else if (equal_sid(*sid, owner_rights)) {
      // A deny entry for owner_rights also takes READ_CONTROL and WRITE_DAC from the owner.
      denied |= named;
    }
  }
  return denied;
}

std::uint32_t SimulationPlatform::denied_rights(std::span<const std::uint8_t> descriptor,
                                                std::uint32_t access) const {
  const auto view = parse_security_descriptor(descriptor);
  if (!view || !view->dacl) return 0;
  // Windows grants these through the parent directory (FILE_DELETE_CHILD, FILE_LIST_DIRECTORY).
  return denied_by(*view->dacl) & specific_rights(access) & ~(kDelete | kFileReadAttributes);
}

bool SimulationPlatform::refused(FileObject& file, bool directory, std::uint32_t access,
                                 bool parent_too, FileObject* through) const {
  // A descriptor that cannot be read refuses nothing.
  const auto descriptor = effective_descriptor(file, directory, through);
  if (!descriptor) return false;
  const auto view = parse_security_descriptor(*descriptor);
  const std::uint32_t denied = view && view->dacl ? denied_by(*view->dacl) : 0;
  const std::uint32_t asked = specific_rights(access);
  if ((denied & asked & ~(kDelete | kFileReadAttributes)) != 0) return true;
  // DELETE alone is refused only when the file denies it and the ACL passed down from above also
  // denies FILE_DELETE_CHILD; a file with no parent descriptor is never refused on this ground.
  if (!parent_too || (asked & denied & kDelete) == 0 || file.parent < 0) return false;
  // DELETE comes through the parent directory's FILE_DELETE_CHILD too.
  const Passed& parent = above_of(file, directory, through);
  return parent && (denied_by(*parent) & kFileDeleteChild) != 0;
}

WinResult<bool> SimulationPlatform::access_check(std::span<const std::uint8_t> descriptor,
                                                 std::uint32_t desired_access) {
  const auto view = parse_security_descriptor(descriptor);
  // As on Windows, the check needs the descriptor's owner and group.
  if (!view || !view->owner || !view->group) {
    return std::unexpected(kErrorInvalidSecurityDescriptor);
  }
  // A descriptor with no DACL grants everything.
  return !view->dacl || (denied_by(*view->dacl) & specific_rights(desired_access)) == 0;
}

Bytes SimulationPlatform::as_asked(Bytes descriptor, std::uint32_t information) const {
  // Unless owner or group is asked for, the descriptor is returned as stored.
  if ((information & (kOwnerSecurityInformation | kGroupSecurityInformation)) == 0) {
    return descriptor;
  }
  const auto view = parse_security_descriptor(descriptor);
  if (!view) return descriptor;
  // Every simulated object is the user's: owner and group are the user's SID.
  const auto user = std::span<const std::uint8_t>(config_.user_sid);
  const auto part = [&](std::uint32_t asked) {
    return (information & asked) != 0 ? std::optional(user) : std::nullopt;
  };
  return make_security_descriptor(view->dacl, view->control & kSeDaclProtected,
                                  part(kOwnerSecurityInformation), part(kGroupSecurityInformation));
}

WinResult<Bytes> SimulationPlatform::get_security_info(Handle object, std::uint32_t object_type,
                                                       std::uint32_t information) {
  auto* file = find_file(object);
  if (file == nullptr) return std::unexpected(kErrorInvalidHandle);
  if (object_type != kSeFileObject || (information & kDaclSecurityInformation) == 0) {
    return std::unexpected(kErrorInvalidParameter);
  }
  // The handle itself must have been opened with READ_CONTROL; the descriptor's entries are not
  // consulted.
  if ((file->access & kReadControl) == 0) return std::unexpected(kErrorAccessDenied);
  struct stat status {};
  const bool directory = ::fstat(file->descriptor, &status) == 0 && S_ISDIR(status.st_mode);
  auto descriptor = effective_descriptor(*file, directory);
  if (!descriptor) return descriptor;
  return as_asked(std::move(*descriptor), information);
}

WinStatus SimulationPlatform::set_security_info(Handle object, std::uint32_t object_type,
                                                std::uint32_t information,
                                                std::span<const std::uint8_t> dacl) {
  const auto* found = find(object);
  const auto* file = found ? std::get_if<FileObject>(found) : nullptr;
  if (file == nullptr) return std::unexpected(kErrorInvalidHandle);
  if (object_type != kSeFileObject) return std::unexpected(kErrorInvalidParameter);
  if ((file->access & kWriteDac) == 0) return std::unexpected(kErrorAccessDenied);
  const std::string path = descriptor_path(file->descriptor);
  // Written through the descriptor's /proc name, so it reaches the object even if its path has
  // changed.
  if (auto written = write_descriptor_attribute(path, information, dacl); !written) return written;
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    // Only a directory has objects below it that may inherit the new DACL.
    propagate_inheritance(file->descriptor);
  }
  return {};
}

WinStatus SimulationPlatform::set_kernel_object_security(Handle object, std::uint32_t information,
                                                         std::span<const std::uint8_t> dacl) {
  const auto* file = find_file(object);
  if (file == nullptr) return std::unexpected(kErrorInvalidHandle);
  // Needs both rights on the handle, and unlike set_security_info does not propagate to objects
  // below.
  if ((file->access & (kReadControl | kWriteDac)) != (kReadControl | kWriteDac)) {
    return std::unexpected(kErrorAccessDenied);
  }
  return write_descriptor_attribute(descriptor_path(file->descriptor), information, dacl);
}

WinResult<Bytes> SimulationPlatform::get_named_security_info(std::u16string_view path_nul,
                                                             std::uint32_t object_type,
                                                             std::uint32_t information) {
  const auto path = config_.linux_path(path_nul);
  if (!path) return std::unexpected(kErrorPathNotFound);
  if (object_type != kSeFileObject || (information & kDaclSecurityInformation) == 0) {
    return std::unexpected(kErrorInvalidParameter);
  }
  auto descriptor = effective_descriptor(*path);
  if (!descriptor) return descriptor;
  // The named form checks the object's descriptor itself rather than a handle's granted access.
  if (denied_rights(*descriptor, kReadControl) != 0) return std::unexpected(kErrorAccessDenied);
  return as_asked(std::move(*descriptor), information);
}

WinStatus SimulationPlatform::set_named_security_info(std::u16string_view path_nul,
                                                      std::uint32_t object_type,
                                                      std::uint32_t information,
                                                      std::span<const std::uint8_t> dacl) {
  const auto path = config_.linux_path(path_nul);
  if (!path) return std::unexpected(kErrorPathNotFound);
  if (object_type != kSeFileObject) return std::unexpected(kErrorInvalidParameter);
  // Only a readable descriptor that denies WRITE_DAC refuses; errors fall through to the write,
  // which reports its own. Nothing below a directory is updated here.
  if (const auto descriptor = effective_descriptor(*path);
      descriptor && denied_rights(*descriptor, kWriteDac) != 0) {
    return std::unexpected(kErrorAccessDenied);
  }
  return write_descriptor_attribute(*path, information, dacl);
}

WinResult<Handle> SimulationPlatform::open_process_token(Handle process, std::uint32_t access) {
  if ((access & kTokenQuery) == 0) return std::unexpected(kErrorAccessDenied);
  // The current-process pseudo-handle has the same value as kInvalidHandleValue; its token gets
  // only an integrity SID, chosen by config_.elevated.
  if (process == kInvalidHandleValue) {
    Token own;
    own.data.integrity_sid = make_sid(
        16,
        std::array<std::uint32_t, 1>{config_.elevated ? kHighIntegrityRid : kMediumIntegrityRid});
    return insert(std::move(own));
  }
  auto* object = find(process);
  const auto* found = object ? std::get_if<Process>(object) : nullptr;
  if (found == nullptr) return std::unexpected(kErrorInvalidHandle);
  // Another process's token is copied from its child record.
  return insert(Token{found->child->token});
}

WinStatus SimulationPlatform::get_token_information(Handle token, std::uint32_t information_class,
                                                    std::span<std::uint8_t> buffer,
                                                    std::uint32_t& return_length) {
  auto* object = find(token);
  const auto* found = object ? std::get_if<Token>(object) : nullptr;
  if (found == nullptr) return std::unexpected(kErrorInvalidHandle);
  const auto needed =
      simulated_token_information(found->data, config_.user_sid, information_class, 0);
  if (!needed) return std::unexpected(kErrorInvalidParameter);
  // Set before the size check so that a caller given kErrorInsufficientBuffer can retry with the
  // needed length.
  return_length = static_cast<std::uint32_t>(needed->size());
  if (buffer.size() < needed->size()) return std::unexpected(kErrorInsufficientBuffer);
  const auto laid_out =
      simulated_token_information(found->data, config_.user_sid, information_class,
                                  reinterpret_cast<std::uintptr_t>(buffer.data()));
  std::copy(laid_out->begin(), laid_out->end(), buffer.begin());
  return {};
}

WinStatus SimulationPlatform::bcrypt_gen_random(std::span<std::uint8_t> buffer,
                                                std::uint32_t flags) {
  // Only the system-preferred RNG flag is accepted; any other flag value is refused.
  if (flags != kBcryptUseSystemPreferredRng) return std::unexpected(kStatusInvalidParameter);
  if (random_) {
    // With a seeded generator the output is reproducible: each byte is the top byte of one 64-bit
    // draw.
    for (auto& byte : buffer) byte = static_cast<std::uint8_t>((*random_)() >> 56);
    return {};
  }
  std::size_t done = 0;
  while (done < buffer.size()) {
    // getrandom may return fewer bytes than asked, or be interrupted, so the loop resumes where it
    // stopped; any other failure becomes kStatusAccessDenied.
    const ssize_t got = ::getrandom(buffer.data() + done, buffer.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(kStatusAccessDenied);
    }
    done += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace kavor::sandbox
