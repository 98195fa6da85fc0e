// Security of the simulated world: each object's security descriptor lives in the extended
// attribute user.kavor.sd (none: the default DACL of the user and LocalSystem); the process
// token knows its user; random numbers come from a seeded generator or the kernel.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "backends/simulation/simulation_errors.hpp"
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

std::string descriptor_path(int descriptor) {
  return "/proc/self/fd/" + std::to_string(descriptor);
}

// Windows keeps a DACL in canonical form: exactly as large as its entries, revision 2 unless an
// object entry needs 4.
Bytes canonical_acl(std::span<const std::uint8_t> dacl, const AclSizeInformation& info) {
  Bytes acl(dacl.begin(), dacl.begin() + info.bytes_in_use);
  std::uint8_t revision = kAclRevision;
  for (std::uint32_t i = 0; i < info.ace_count; ++i) {
    const auto ace = get_ace(acl, i);
    if (ace && ace_type(*ace) >= 5 && ace_type(*ace) <= 8) revision = kAclRevisionDs;
  }
  acl[0] = revision;
  store_le16(acl.data() + 2, static_cast<std::uint16_t>(acl.size()));
  return acl;
}

// Generic rights as FILE_GENERIC_READ, _WRITE, _EXECUTE and FILE_ALL_ACCESS.
std::uint32_t specific_rights(std::uint32_t access) {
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
  const auto info = acl_size_information(parent);
  for (std::uint32_t i = 0; info && i < info->ace_count; ++i) {
    const auto ace = get_ace(parent, i);
    if (!ace) continue;
    const std::uint8_t flags = ace_flags(*ace);
    const bool propagates = (flags & kNoPropagateInheritAce) == 0;
    std::uint8_t inherited = kInheritedAce;
    if (!directory) {
      if ((flags & kObjectInheritAce) == 0) continue;
    } else if ((flags & kContainerInheritAce) != 0) {
      if (propagates) inherited |= flags & (kObjectInheritAce | kContainerInheritAce);
    } else if ((flags & kObjectInheritAce) != 0 && propagates) {
      // Passed on to the directory's files only.
      inherited |= kObjectInheritAce | kInheritOnlyAce;
    } else {
      continue;
    }
    Bytes entry(ace->begin(), ace->end());
    entry[1] = inherited;
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Gives the object at `path` its explicit entries followed by what it inherits from `parent`
// (an ACL), unless its descriptor is protected or it has none of its own (the default stays).
// False for a protected descriptor: nothing below it inherits from above.
bool reinherit(const std::string& path, std::span<const std::uint8_t> parent, bool directory) {
  Bytes stored(kMaxDescriptorSize);
  const ssize_t length =
      ::getxattr(path.c_str(), kSecurityDescriptorAttribute, stored.data(), stored.size());
  if (length <= 0) return true;
  stored.resize(static_cast<std::size_t>(length));
  const auto view = parse_security_descriptor(stored);
  if (view && (view->control & kSeDaclProtected) != 0) return false;
  if (!view || !view->dacl) return true;
  const auto info = acl_size_information(*view->dacl);
  if (!info) return true;
  std::vector<Bytes> entries;
  for (std::uint32_t i = 0; i < info->ace_count; ++i) {
    const auto ace = get_ace(*view->dacl, i);
    if (ace && (ace_flags(*ace) & kInheritedAce) == 0)
      entries.emplace_back(ace->begin(), ace->end());
  }
  for (auto& entry : inherited_entries(parent, directory)) entries.push_back(std::move(entry));
  const Bytes made = make_acl(entries);
  const auto made_info = acl_size_information(made);
  if (!made_info) return true;
  const Bytes acl = canonical_acl(made, *made_info);
  const Bytes updated = make_security_descriptor(std::span<const std::uint8_t>(acl));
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
  explicit TokenLayout(std::uintptr_t base) : base_(base) {}
  void add_u32(std::uint32_t value) {
    const auto at = fixed_.size();
    fixed_.resize(at + 4);
    store_le32(fixed_.data() + at, value);
  }
  void add_padding(std::size_t count) { fixed_.resize(fixed_.size() + count); }
  // A pointer to `sid` (stored after the fixed part), or a null pointer for no SID.
  void add_sid_pointer(const Bytes* sid) {
    pointers_.push_back({fixed_.size(), sid});
    fixed_.resize(fixed_.size() + 8);
  }
  void add_sid_and_attributes(const Bytes& sid, std::uint32_t attributes) {
    add_sid_pointer(&sid);
    add_u32(attributes);
    add_padding(4);
  }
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
      layout.add_sid_pointer(token.app_container_sid ? &*token.app_container_sid : nullptr);
      break;
    default:
      return std::nullopt;
  }
  return layout.finish();
}

Bytes SimulationPlatform::default_security_descriptor() const {
  const Bytes aces[] = {
      make_ace(kAccessAllowedAceType, kDefaultAceFlags, kFileAllAccess, config_.user_sid),
      make_ace(kAccessAllowedAceType, kDefaultAceFlags, kFileAllAccess, local_system_sid())};
  const Bytes acl = make_acl(aces);
  return make_security_descriptor(std::span<const std::uint8_t>(acl));
}

WinResult<Bytes> SimulationPlatform::read_descriptor_attribute(const std::string& path) const {
  Bytes value(kMaxDescriptorSize);
  const ssize_t length =
      ::getxattr(path.c_str(), kSecurityDescriptorAttribute, value.data(), value.size());
  if (length < 0) {
    if (errno == ENODATA) return default_security_descriptor();
    if (errno == ENOTSUP) return std::unexpected(kErrorNotSupported);
    return errno_failure();
  }
  value.resize(static_cast<std::size_t>(length));
  if (!parse_security_descriptor(value)) return std::unexpected(kErrorInvalidAcl);
  return value;
}

WinStatus SimulationPlatform::write_descriptor_attribute(const std::string& path,
                                                         std::uint32_t information,
                                                         std::span<const std::uint8_t> dacl) {
  if ((information & kDaclSecurityInformation) == 0) return std::unexpected(kErrorInvalidParameter);
  const auto current = read_descriptor_attribute(path);
  if (!current) return std::unexpected(current.error());
  std::uint16_t control = parse_security_descriptor(*current)->control & kSeDaclProtected;
  if ((information & kProtectedDaclSecurityInformation) != 0) control |= kSeDaclProtected;
  // No DACL bytes is no DACL at all; a caller meaning "no access" passes an empty ACL.
  if (dacl.empty()) return std::unexpected(kErrorInvalidParameter);
  const auto info = acl_size_information(dacl);
  if (!info) return std::unexpected(kErrorInvalidAcl);
  const Bytes acl = canonical_acl(dacl, *info);
  const Bytes descriptor = make_security_descriptor(std::span<const std::uint8_t>(acl), control);
  if (::setxattr(path.c_str(), kSecurityDescriptorAttribute, descriptor.data(), descriptor.size(),
                 0) != 0) {
    if (errno == ENOTSUP) return std::unexpected(kErrorNotSupported);
    return errno_failure();
  }
  return {};
}

void SimulationPlatform::propagate_inheritance(int directory) const {
  struct Level {
    DIR* listing;
    Bytes acl;
  };
  std::vector<Level> stack;
  // Takes an open directory descriptor (or -1) and lists it with its ACL.
  const auto push = [&](int descriptor) {
    if (descriptor < 0) return;
    const auto stored = read_descriptor_attribute(descriptor_path(descriptor));
    const auto view = stored ? parse_security_descriptor(*stored) : std::nullopt;
    DIR* listing = view ? ::fdopendir(descriptor) : nullptr;
    if (listing == nullptr) {
      ::close(descriptor);
      return;
    }
    stack.push_back(
        {listing, view->dacl ? Bytes(view->dacl->begin(), view->dacl->end()) : Bytes{}});
  };
  push(::open(descriptor_path(directory).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
    const int child = ::openat(parent, entry->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) continue;
    struct stat status {};
    // Links are neither changed nor entered; what denies the user its DACL or its listing is
    // passed over, as the user's own propagation on Windows fails there.
    const bool usable = ::fstat(child, &status) == 0 && !S_ISLNK(status.st_mode);
    const std::string path = descriptor_path(child);
    bool inherits = true;
    if (usable && denied_rights(path, kReadControl | kWriteDac) == 0) {
      inherits = reinherit(path, stack.back().acl, S_ISDIR(status.st_mode));
    }
    const bool enter = usable && inherits && S_ISDIR(status.st_mode) &&
                       denied_rights(path, kFileListDirectory) == 0;
    ::close(child);
    if (enter) {
      push(::openat(parent, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
  }
}

std::uint32_t SimulationPlatform::denied_by_dacl(const std::string& path) const {
  const auto descriptor = read_descriptor_attribute(path);
  if (!descriptor) return 0;
  const auto view = parse_security_descriptor(*descriptor);
  if (!view || !view->dacl) return 0;
  const auto info = acl_size_information(*view->dacl);
  if (!info) return 0;
  const Bytes owner_rights = make_sid(3, std::array<std::uint32_t, 1>{4});
  std::uint32_t denied = 0;
  for (std::uint32_t i = 0; i < info->ace_count; ++i) {
    const auto ace = get_ace(*view->dacl, i);
    if (!ace || ace_type(*ace) != kAccessDeniedAceType) continue;
    const auto sid = ace_sid(*ace);
    const auto mask = ace_mask(*ace);
    if (!sid || !mask) continue;
    if (equal_sid(*sid, config_.user_sid)) {
      // The owner (the user owns every simulated object) keeps READ_CONTROL and WRITE_DAC.
      denied |= *mask & ~(kReadControl | kWriteDac);
    } else if (equal_sid(*sid, owner_rights)) {
      denied |= *mask;
    }
  }
  return denied;
}

std::uint32_t SimulationPlatform::denied_rights(const std::string& path,
                                                std::uint32_t access) const {
  // Windows grants these through the parent directory (FILE_DELETE_CHILD, FILE_LIST_DIRECTORY).
  return denied_by_dacl(path) & specific_rights(access) & ~(kDelete | kFileReadAttributes);
}

bool SimulationPlatform::delete_refused(const std::string& path, int parent,
                                        std::uint32_t access) const {
  if ((specific_rights(access) & kDelete) == 0 || (denied_by_dacl(path) & kDelete) == 0) {
    return false;
  }
  return parent >= 0 && (denied_by_dacl(descriptor_path(parent)) & kFileDeleteChild) != 0;
}

WinResult<Bytes> SimulationPlatform::get_security_info(Handle object, std::uint32_t object_type,
                                                       std::uint32_t information) {
  const auto* found = find(object);
  const auto* file = found ? std::get_if<FileObject>(found) : nullptr;
  if (file == nullptr) return std::unexpected(kErrorInvalidHandle);
  if (object_type != kSeFileObject || (information & kDaclSecurityInformation) == 0) {
    return std::unexpected(kErrorInvalidParameter);
  }
  if ((file->access & kReadControl) == 0) return std::unexpected(kErrorAccessDenied);
  return read_descriptor_attribute(descriptor_path(file->descriptor));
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
  if (auto written = write_descriptor_attribute(path, information, dacl); !written) return written;
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    propagate_inheritance(file->descriptor);
  }
  return {};
}

WinStatus SimulationPlatform::set_kernel_object_security(Handle object, std::uint32_t information,
                                                         std::span<const std::uint8_t> dacl) {
  const auto* file = find_file(object);
  if (file == nullptr) return std::unexpected(kErrorInvalidHandle);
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
  if (denied_rights(*path, kReadControl) != 0) return std::unexpected(kErrorAccessDenied);
  return read_descriptor_attribute(*path);
}

WinStatus SimulationPlatform::set_named_security_info(std::u16string_view path_nul,
                                                      std::uint32_t object_type,
                                                      std::uint32_t information,
                                                      std::span<const std::uint8_t> dacl) {
  const auto path = config_.linux_path(path_nul);
  if (!path) return std::unexpected(kErrorPathNotFound);
  if (object_type != kSeFileObject) return std::unexpected(kErrorInvalidParameter);
  if (denied_rights(*path, kWriteDac) != 0) return std::unexpected(kErrorAccessDenied);
  return write_descriptor_attribute(*path, information, dacl);
}

WinResult<Handle> SimulationPlatform::open_process_token(Handle process, std::uint32_t access) {
  if ((access & kTokenQuery) == 0) return std::unexpected(kErrorAccessDenied);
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
  if (flags != kBcryptUseSystemPreferredRng) return std::unexpected(kStatusInvalidParameter);
  if (random_) {
    for (auto& byte : buffer) byte = static_cast<std::uint8_t>((*random_)() >> 56);
    return {};
  }
  std::size_t done = 0;
  while (done < buffer.size()) {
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
