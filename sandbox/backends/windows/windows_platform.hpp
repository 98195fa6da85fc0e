#pragma once
// The sandbox's platform operations, each forwarded to its Windows call (UTF-16 calls only).

#include "platform/platform.hpp"

namespace kavor::sandbox {

class WindowsPlatform final : public Platform {
 public:
  WindowsPlatform() = default;
  WindowsPlatform(const WindowsPlatform&) = delete;
  WindowsPlatform& operator=(const WindowsPlatform&) = delete;
  ~WindowsPlatform() override;

  KAVOR_SANDBOX_PLATFORM_METHODS(override)

 private:
  // The identification copy of the process token that access checks use, made on first use.
  Handle user_token_ = kNullHandle;
};

}  // namespace kavor::sandbox
