#pragma once
// Self-relative security descriptors in the Windows byte layout: revision 1, padding, u16
// control, then the u32 offsets of owner, group, SACL and DACL (0 = none).

#include <cstdint>
#include <optional>
#include <span>

#include "platform/platform.hpp"

namespace kavor::sandbox {

inline constexpr std::uint16_t kSeDaclPresent = 0x0004;
inline constexpr std::uint16_t kSeDaclProtected = 0x1000;
inline constexpr std::uint16_t kSeSelfRelative = 0x8000;
inline constexpr std::size_t kSecurityDescriptorHeaderSize = 20;

struct SecurityDescriptorView {
  std::uint16_t control = 0;
  // Absent when the descriptor holds none.
  std::optional<std::span<const std::uint8_t>> owner;
  std::optional<std::span<const std::uint8_t>> group;
  // GetSecurityDescriptorDacl: absent for a null or missing DACL.
  std::optional<std::span<const std::uint8_t>> dacl;
};

// Fails unless the bytes are a self-relative descriptor whose owner and group (when present) are
// SIDs and whose DACL (when present) is a well-formed ACL, each lying inside them.
std::optional<SecurityDescriptorView> parse_security_descriptor(
    std::span<const std::uint8_t> descriptor);

// A self-relative descriptor with a DACL (none = a null DACL), control 0x8004 plus
// `extra_control`, and the owner and group given (none by default).
Bytes make_security_descriptor(std::optional<std::span<const std::uint8_t>> dacl,
                               std::uint16_t extra_control = 0,
                               std::optional<std::span<const std::uint8_t>> owner = std::nullopt,
                               std::optional<std::span<const std::uint8_t>> group = std::nullopt);

}  // namespace kavor::sandbox
