#pragma once
// The sandbox's platform operations, each forwarded to its Windows call (UTF-16 calls only).

#include "platform/platform.hpp"

namespace kavor::sandbox {

class WindowsPlatform final : public Platform {
 public:
  KAVOR_SANDBOX_PLATFORM_METHODS(override)
};

}  // namespace kavor::sandbox
