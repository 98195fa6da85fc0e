// The inherited descriptor block: reading a handle from it, checked against its real size.

#include "core/descriptor_block.hpp"

namespace kavor::sandbox {

namespace {

// The value is built from the last byte down, so bytes {0x01, 0x02} with width 2 give 0x0201.
std::uint64_t read_little_endian(const std::uint8_t* bytes, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = width; i > 0; --i) value = (value << 8) | bytes[i - 1];
  return value;
}

void write_little_endian(std::uint8_t* bytes, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) {
    bytes[i] = static_cast<std::uint8_t>(value & 0xFFU);
    value >>= 8;
  }
}

}  // namespace

SandboxExpected<Handle> descriptor_block_handle(const StartupReserved& block, std::uint32_t index) {
  const auto missing = fail(SandboxErrorCode::ProtocolDescriptorMissing);
  // Fewer than 4 bytes cannot hold the count.
  if (block.cb_reserved2 < 4 || !block.lp_reserved2) return missing;
  // Never read past the bytes actually copied, whatever the size field claims.
  if (block.lp_reserved2->size() < block.cb_reserved2) return missing;
  const std::uint8_t* bytes = block.lp_reserved2->data();
  const auto count = static_cast<std::uint32_t>(read_little_endian(bytes, 4));
  // The 256-entry cap also keeps 4 + 9 * count far from overflow.
  if (index >= count || count > kDescriptorBlockMaxEntries) return missing;
  const std::size_t entries = count;
  // Example: count 3 needs 4 + 3 + 24 = 31 bytes; descriptor 1's flag is byte 5 and its handle
  // starts at byte 4 + 3 + 8 = 15.
  if (4 + 9 * entries > block.cb_reserved2) return missing;
  if ((bytes[4 + index] & kDescriptorOpen) == 0) return missing;
  const Handle handle = read_little_endian(bytes + 4 + entries + 8 * std::size_t{index}, 8);
  // Every failure in this function reports ProtocolDescriptorMissing.
  if (!is_real_handle(handle)) return missing;
  return handle;
}

SandboxExpected<Handle> inherited_descriptor_handle(Platform& platform, std::uint32_t index) {
  return descriptor_block_handle(platform.get_startup_info(), index);
}

std::vector<std::uint8_t> build_descriptor_block(std::span<const DescriptorEntry> entries) {
  const std::size_t count = entries.size();
  // The offsets match the reader's: count, then flags, then handles.
  std::vector<std::uint8_t> block(4 + 9 * count, 0);
  // Only the low 4 bytes of the count are written.
  write_little_endian(block.data(), count, 4);
  for (std::size_t i = 0; i < count; ++i) {
    block[4 + i] = entries[i].flags;
    write_little_endian(block.data() + 4 + count + 8 * i, entries[i].handle, 8);
  }
  return block;
}

}  // namespace kavor::sandbox
