/*
 * Reads and writes 16-, 32- and 64-bit integers stored least significant byte first. Each works
 * one byte at a time, so the pointer needs no alignment and the host's byte order does not matter.
 * Callers must check bounds, since each call touches exactly 2, 4 or 8 bytes.
 */
#pragma once
// Little-endian loads and stores of the Windows byte layouts.

#include <cstdint>

namespace kavor::sandbox {

inline std::uint16_t load_le16(const std::uint8_t* p) {
  // p[1] << 8 is done in int after promotion; the cast keeps the low 16 bits.
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t load_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline std::uint64_t load_le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(load_le32(p)) |
         (static_cast<std::uint64_t>(load_le32(p + 4)) << 32);
}

inline void store_le16(std::uint8_t* p, std::uint16_t value) {
  p[0] = static_cast<std::uint8_t>(value);
  p[1] = static_cast<std::uint8_t>(value >> 8);
}

inline void store_le32(std::uint8_t* p, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline void store_le64(std::uint8_t* p, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace kavor::sandbox
