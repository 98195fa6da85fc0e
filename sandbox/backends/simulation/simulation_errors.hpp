#pragma once
// Windows error numbers for Linux errno values.

#include <cstdint>
#include <expected>

namespace kavor::sandbox {

std::uint32_t windows_error_from_errno(int error);
// The current errno as a Windows error.
std::unexpected<std::uint32_t> errno_failure();

}  // namespace kavor::sandbox
