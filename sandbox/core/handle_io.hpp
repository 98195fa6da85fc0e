#pragma once
// Whole reads and writes over a platform handle.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace kavor::sandbox {

// Reads until the end of the data, never more than `limit` bytes. An interrupted read is
// repeated and a broken pipe ends the data; any other failure, or a read that claims more bytes
// than it was given room for, gives the platform error (kErrorGenFailure for the latter).
WinResult<std::vector<std::uint8_t>> read_up_to(Platform& platform, Handle handle,
                                                std::size_t limit);

// Writes all of `text`, repeating partial and interrupted writes; false on a failed write or one
// that accepts no bytes.
bool write_all(Platform& platform, Handle handle, std::string_view text);

}  // namespace kavor::sandbox
