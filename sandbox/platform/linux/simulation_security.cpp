// Security of the simulated world: each object's security descriptor lives in the extended
// attribute user.kavor.sd (none: the default DACL of the user and LocalSystem); the process
// token knows its user; random numbers come from a seeded generator or the kernel.

#include <errno.h>
#include <sys/random.h>
#include <sys/xattr.h>

#include <cstring>

#include "core/acl.hpp"
#include "core/byte_order.hpp"
#include "core/security_descriptor.hpp"
#include "core/sid.hpp"
#include "platform/linux/simulation_errors.hpp"
#include "platform/linux/simulation_platform.hpp"

namespace kavor::sandbox {

namespace {

// FILE_ALL_ACCESS, which both entries of the default DACL grant.
constexpr std::uint32_t kFileAllAccess = 0x1F01FF;
// The flags combine OBJECT_INHERIT_ACE (0x1), CONTAINER_INHERIT_ACE (0x2) and INHERITED_ACE
// (0x10).
constexpr std::uint8_t kDefaultAceFlags = 0x13;  // inherited, to files and directories
constexpr std::uint32_t kErrorInvalidAcl = 1336;
constexpr std::uint32_t kErrorNotSupported = 50;
// BCryptGenRandom reports NTSTATUS values, so a bad flag gets STATUS_INVALID_PARAMETER rather than
// Windows error 87.
constexpr std::uint32_t kStatusInvalidParameter = 0xC000000D;
// Sets the size of the getxattr buffer; an attribute larger than 64 KiB makes getxattr fail with
// ERANGE, which goes to errno_failure.
constexpr std::size_t kMaxDescriptorSize = 0x10000;

// /proc/self/fd/N links to the object behind descriptor N, so the path-based xattr calls reach the
// open file itself even after it has been renamed.
std::string descriptor_path(int descriptor) {
  return "/proc/self/fd/" + std::to_string(descriptor);
}

// Windows keeps a DACL in canonical form: exactly as large as its entries, revision 2 unless an
// object entry needs 4.
Bytes canonical_acl(std::span<const std::uint8_t> dacl, const AclSizeInformation& info) {
  // Keeps only bytes_in_use, dropping any slack at the end; ACE types 5 to 8 are the object ACE
  // types. Example: a 100-byte buffer with 44 bytes in use and no object ACE becomes a 44-byte ACL
  // with revision kAclRevision and the size field 44, little-endian, at bytes 2 and 3.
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

}  // namespace

// Builds the descriptor fresh on each call; the configured user and LocalSystem each get full file
// access, inheritable to files and directories.
Bytes SimulationPlatform::default_security_descriptor() const {
  const Bytes aces[] = {
      make_ace(kAccessAllowedAceType, kDefaultAceFlags, kFileAllAccess, config_.user_sid),
      make_ace(kAccessAllowedAceType, kDefaultAceFlags, kFileAllAccess, local_system_sid())};
  const Bytes acl = make_acl(aces);
  return make_security_descriptor(std::span<const std::uint8_t>(acl));
}

// A missing attribute (ENODATA) is not an error: the object reports default_security_descriptor. A
// file system without user.* attributes gives ERROR_NOT_SUPPORTED (50), and a value that does not
// parse as a security descriptor gives ERROR_INVALID_ACL (1336).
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
  // Only DACL writes are simulated; a request for owner or group alone gets
  // kErrorInvalidParameter.
  if ((information & kDaclSecurityInformation) == 0) return std::unexpected(kErrorInvalidParameter);
  // The current descriptor, or the default when the attribute is absent, supplies only the
  // protection bit, and its other control bits are dropped. PROTECTED_DACL_SECURITY_INFORMATION
  // can set protection, but leaving it out never clears protection that is already there.
  const auto current = read_descriptor_attribute(path);
  if (!current) return std::unexpected(current.error());
  std::uint16_t control = parse_security_descriptor(*current)->control & kSeDaclProtected;
  if ((information & kProtectedDaclSecurityInformation) != 0) control |= kSeDaclProtected;
  Bytes descriptor;
  // An empty DACL span reaches make_security_descriptor as nullopt. A nonempty one must pass
  // acl_size_information and is trimmed to canonical form first.
  if (dacl.empty()) {
    descriptor = make_security_descriptor(std::nullopt, control);
  } else {
    const auto info = acl_size_information(dacl);
    if (!info) return std::unexpected(kErrorInvalidAcl);
    const Bytes acl = canonical_acl(dacl, *info);
    descriptor = make_security_descriptor(std::span<const std::uint8_t>(acl), control);
  }
  // setxattr with flags 0 creates the attribute or replaces its existing value.
  if (::setxattr(path.c_str(), kSecurityDescriptorAttribute, descriptor.data(), descriptor.size(),
                 0) != 0) {
    if (errno == ENOTSUP) return std::unexpected(kErrorNotSupported);
    return errno_failure();
  }
  return {};
}

WinResult<Bytes> SimulationPlatform::get_security_info(Handle object, std::uint32_t object_type,
                                                       std::uint32_t information) {
  // Only file objects carry a descriptor. Token, mutex, search and job handles, and unknown
  // handles, give kErrorInvalidHandle before the other arguments are checked.
  const auto* found = find(object);
  const auto* file = found ? std::get_if<FileObject>(found) : nullptr;
  if (file == nullptr) return std::unexpected(kErrorInvalidHandle);
  if (object_type != kSeFileObject || (information & kDaclSecurityInformation) == 0) {
    return std::unexpected(kErrorInvalidParameter);
  }
  return read_descriptor_attribute(descriptor_path(file->descriptor));
}

WinStatus SimulationPlatform::set_security_info(Handle object, std::uint32_t object_type,
                                                std::uint32_t information,
                                                std::span<const std::uint8_t> dacl) {
  const auto* found = find(object);
  const auto* file = found ? std::get_if<FileObject>(found) : nullptr;
  if (file == nullptr) return std::unexpected(kErrorInvalidHandle);
  // write_descriptor_attribute checks the DACL bit in information later.
  if (object_type != kSeFileObject) return std::unexpected(kErrorInvalidParameter);
  return write_descriptor_attribute(descriptor_path(file->descriptor), information, dacl);
}

WinResult<Bytes> SimulationPlatform::get_named_security_info(std::u16string_view path_nul,
                                                             std::uint32_t object_type,
                                                             std::uint32_t information) {
  // Maps the path first, so a path on an unmapped drive reports kErrorPathNotFound even when the
  // other arguments are wrong too.
  const auto path = config_.linux_path(path_nul);
  if (!path) return std::unexpected(kErrorPathNotFound);
  if (object_type != kSeFileObject || (information & kDaclSecurityInformation) == 0) {
    return std::unexpected(kErrorInvalidParameter);
  }
  return read_descriptor_attribute(*path);
}

WinStatus SimulationPlatform::set_named_security_info(std::u16string_view path_nul,
                                                      std::uint32_t object_type,
                                                      std::uint32_t information,
                                                      std::span<const std::uint8_t> dacl) {
  const auto path = config_.linux_path(path_nul);
  if (!path) return std::unexpected(kErrorPathNotFound);
  if (object_type != kSeFileObject) return std::unexpected(kErrorInvalidParameter);
  return write_descriptor_attribute(*path, information, dacl);
}

// Accepts only the current-process pseudo handle. Each call inserts a fresh Token into the handle
// table, so every successful call yields a distinct handle.
WinResult<Handle> SimulationPlatform::open_process_token(Handle process, std::uint32_t access) {
  if (process != kInvalidHandleValue) return std::unexpected(kErrorInvalidHandle);
  if ((access & kTokenQuery) == 0) return std::unexpected(kErrorAccessDenied);
  return insert(Token{});
}

WinStatus SimulationPlatform::get_token_information(Handle token, std::uint32_t information_class,
                                                    std::span<std::uint8_t> buffer,
                                                    std::uint32_t& return_length) {
  auto* object = find(token);
  if (object == nullptr || !std::holds_alternative<Token>(*object)) {
    return std::unexpected(kErrorInvalidHandle);
  }
  if (information_class != kTokenUser) return std::unexpected(kErrorInvalidParameter);
  // TOKEN_USER: a pointer to the SID, the attributes, padding, then the SID itself.
  const std::size_t needed = 16 + config_.user_sid.size();
  // Sets return_length before the size check, so a caller can retry with the size it reports.
  // Example: a 28-byte user SID needs 16 + 28 = 44 bytes.
  return_length = static_cast<std::uint32_t>(needed);
  if (buffer.size() < needed) return std::unexpected(kErrorInsufficientBuffer);
  // Bytes 0 to 7 get the little-endian address of the SID copy at offset 16, and bytes 8 to 15
  // (attributes and padding) stay zero.
  std::memset(buffer.data(), 0, 16);
  store_le64(buffer.data(), reinterpret_cast<std::uintptr_t>(buffer.data() + 16));
  std::copy(config_.user_sid.begin(), config_.user_sid.end(), buffer.begin() + 16);
  return {};
}

WinStatus SimulationPlatform::bcrypt_gen_random(std::span<std::uint8_t> buffer,
                                                std::uint32_t flags) {
  // Only BCRYPT_USE_SYSTEM_PREFERRED_RNG is accepted.
  if (flags != kBcryptUseSystemPreferredRng) return std::unexpected(kStatusInvalidParameter);
  // With a seed, each byte is the top 8 bits of one 64-bit draw, so a given seed yields the same
  // byte sequence on every run.
  if (random_) {
    for (auto& byte : buffer) byte = static_cast<std::uint8_t>((*random_)() >> 56);
    return {};
  }
  std::size_t done = 0;
  // getrandom may return fewer bytes than asked, so the loop continues from where it stopped and
  // retries after EINTR; any other failure reports STATUS_ACCESS_DENIED.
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
