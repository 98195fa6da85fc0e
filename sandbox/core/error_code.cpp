// The names of the sandbox error codes.

#include "core/error_code.hpp"

#include <array>

namespace kavor::sandbox {

namespace {

constexpr std::array<std::string_view, kSandboxErrorCodeCount> kNames = {
#define KAVOR_SANDBOX_ERROR_NAME(name) "HandlerSandbox" #name,
    KAVOR_SANDBOX_ERROR_CODES(KAVOR_SANDBOX_ERROR_NAME)
#undef KAVOR_SANDBOX_ERROR_NAME
};

}  // namespace

std::string_view error_code_name(SandboxErrorCode code) {
  return kNames[static_cast<std::size_t>(code)];
}

}  // namespace kavor::sandbox
