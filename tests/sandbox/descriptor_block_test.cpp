// Tests of the descriptor block layout and of reading handles from good and broken blocks.

#include "core/descriptor_block.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kavor::sandbox {
namespace {

// Six entries, each open with the pipe flag, with handles 0x100 to 0x105 for descriptors 0 to 5.
std::vector<std::uint8_t> six_open_descriptors() {
  std::vector<DescriptorEntry> entries;
  for (Handle h = 0; h < 6; ++h) entries.push_back({kDescriptorOpen | kDescriptorPipe, 0x100 + h});
  return build_descriptor_block(entries);
}

// Overwrites the first four bytes, the entry count, in little-endian order.
void put_u32(std::vector<std::uint8_t>& block, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    block[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

TEST(SandboxDescriptorBlock, LayoutIsPackedLittleEndian) {
  const auto block =
      build_descriptor_block(std::vector<DescriptorEntry>{{0x09, 0x1122334455667788}, {0x00, 0}});
  // The count is 2 as a 32-bit value, then each entry is a flag byte and an 8-byte little-endian
  // handle with no padding: 4 + 9 * 2 = 22 bytes.
  const std::vector<std::uint8_t> expected = {2,    0,    0,    0,    0x09, 0x00, 0x88, 0x77,
                                              0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0,    0,
                                              0,    0,    0,    0,    0,    0};
  EXPECT_EQ(block, expected);
  StartupReserved info{static_cast<std::uint16_t>(block.size()), block};
  // Descriptor 0's handle comes back whole from bytes 5 to 12.
  EXPECT_EQ(descriptor_block_handle(info, 0), Handle{0x1122334455667788});
}

TEST(SandboxDescriptorBlock, ReadsEveryOpenDescriptor) {
  const auto block = six_open_descriptors();
  const StartupReserved info{static_cast<std::uint16_t>(block.size()), block};
  for (std::uint32_t i = 0; i < 6; ++i) EXPECT_EQ(descriptor_block_handle(info, i), 0x100 + i);
  // Index 6 equals the count of 6, so there is no such descriptor.
  EXPECT_FALSE(descriptor_block_handle(info, 6));
}

TEST(SandboxDescriptorBlock, RejectsUnusableBlocksAndEntries) {
  struct Case {
    std::string name;
    std::optional<std::vector<std::uint8_t>> block;  // nullopt: no block at all
    std::optional<std::uint16_t> size;               // overrides the block's size
  };
  std::vector<Case> cases;
  cases.push_back({"no block", std::nullopt, std::nullopt});
  cases.push_back({"size below 4", six_open_descriptors(), 3});
  // Six entries need 4 + 9 * 6 = 58 bytes; a size of 57 cuts off the last byte of descriptor 5.
  cases.push_back({"block shorter than its count announces", six_open_descriptors(),
                   static_cast<std::uint16_t>(4 + 9 * 6 - 1)});
  {
    auto block = six_open_descriptors();
    block[4 + 4] = kDescriptorPipe;  // pipe bit alone: not open
    cases.push_back({"flag clear", block, std::nullopt});
  }
  {
    std::vector<DescriptorEntry> entries(6, {kDescriptorOpen, 0x100});
    entries[4].handle = 0;
    cases.push_back({"handle 0", build_descriptor_block(entries), std::nullopt});
    entries[4].handle = kInvalidHandleValue;
    cases.push_back({"handle -1", build_descriptor_block(entries), std::nullopt});
  }
  // A count of 4 covers descriptors 0 to 3 only, so index 4 is out of range.
  cases.push_back({"count 4 does not reach descriptor 4",
                   build_descriptor_block(std::vector<DescriptorEntry>(4, {kDescriptorOpen, 8})),
                   std::nullopt});
  {
    // 257 entries would fit in the block, but the count alone rejects it.
    auto block = build_descriptor_block(std::vector<DescriptorEntry>(257, {kDescriptorOpen, 8}));
    cases.push_back({"count 257", block, std::nullopt});
    // 256 is the largest count accepted; descriptor 4 still reads its handle.
    auto at_limit = build_descriptor_block(std::vector<DescriptorEntry>(256, {kDescriptorOpen, 8}));
    const StartupReserved info{static_cast<std::uint16_t>(at_limit.size()), at_limit};
    EXPECT_EQ(descriptor_block_handle(info, 4), Handle{8}) << "count 256 is accepted";
  }
  {
    auto block = six_open_descriptors();
    put_u32(block, 0xFFFFFFFF);  // 4 + 9 * N must not wrap around
    // In 32-bit arithmetic, 4 + 9 * (2^32 - 1) wraps to a small size, so the count must be
    // rejected before that sum is trusted.
    cases.push_back({"count 2^32-1", block, std::nullopt});
  }
  // A case without a block leaves info default; otherwise the size is the override or the block's
  // real length.
  for (const auto& c : cases) {
    StartupReserved info;
    if (c.block) {
      info.lp_reserved2 = *c.block;
      info.cb_reserved2 = c.size.value_or(static_cast<std::uint16_t>(c.block->size()));
    }
    // Every rejection, whatever its cause, must give the same ProtocolDescriptorMissing error for
    // descriptor 4.
    EXPECT_EQ(descriptor_block_handle(info, 4), fail(SandboxErrorCode::ProtocolDescriptorMissing))
        << c.name;
  }
  // A block pointer without size, or a size without pointer.
  const auto block = six_open_descriptors();
  // Size 0 with bytes present.
  EXPECT_FALSE(descriptor_block_handle({0, block}, 4));
  EXPECT_FALSE(
      descriptor_block_handle({static_cast<std::uint16_t>(block.size()), std::nullopt}, 4));
  // A size field larger than the bytes copied is not read past them.
  EXPECT_FALSE(descriptor_block_handle({static_cast<std::uint16_t>(block.size() + 9), block}, 4));
}

}  // namespace
}  // namespace kavor::sandbox
