#pragma once
// The C-runtime descriptor-inheritance block of the start-up information: a 32-bit count N,
// N flag bytes, then N unaligned 64-bit handles, all little-endian and packed.

#include <cstdint>
#include <span>
#include <vector>

#include "core/error_code.hpp"
#include "platform/platform.hpp"

namespace kavor::sandbox {

inline constexpr std::uint32_t kDescriptorBlockMaxEntries = 256;
inline constexpr std::uint8_t kDescriptorOpen = 0x01;
inline constexpr std::uint8_t kDescriptorPipe = 0x08;

// The handle of descriptor `index` in a block (no bytes means the process has none).
SandboxExpected<Handle> descriptor_block_handle(const StartupReserved& block, std::uint32_t index);

// The same for the current process, reading its start-up information afresh.
SandboxExpected<Handle> inherited_descriptor_handle(Platform& platform, std::uint32_t index);

// One entry of a block to build.
struct DescriptorEntry {
  std::uint8_t flags = 0;
  Handle handle = kNullHandle;
};

// The bytes of a block holding `entries` as descriptors 0, 1, ...
std::vector<std::uint8_t> build_descriptor_block(std::span<const DescriptorEntry> entries);

}  // namespace kavor::sandbox
