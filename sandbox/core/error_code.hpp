/*
 * Defines every sandbox error code once, as an X-macro list, and expands it into the enum, the
 * count and the name table in error_code.cpp, so the three stay in step. Results carry a code
 * through std::expected, and fail() builds the error side. Adding a code means adding one X line;
 * its place in the list is both its enum value and its index into the name table.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

namespace kavor::sandbox {

// Every failure of the sandbox, each written as "HandlerSandbox" followed by its reason.
#define KAVOR_SANDBOX_ERROR_CODES(X) \
  X(ProtocolDescriptorMissing)       \
  X(ProtocolDuplicateFailed)         \
  X(PolicyReadFailed)                \
  X(PolicyInvalid)                   \
  X(ResultWriteFailed)               \
  X(EnvironmentInvalid)              \
  X(PathInvalid)                     \
  X(StateUnavailable)                \
  X(StateInvalid)                    \
  X(StateWriteFailed)                \
  X(StateScopeForbidden)             \
  X(StateCleanupFailed)              \
  X(StateObjectChanged)              \
  X(StateAclFailed)                  \
  X(StateAclInvalid)                 \
  X(JobRecoveryFailed)               \
  X(JobTeardownFailed)               \
  X(JobQueryFailed)                  \
  X(JobCreateFailed)                 \
  X(JobLimitFailed)                  \
  X(JobAssignFailed)                 \
  X(AclLockFailed)                   \
  X(AclUnavailable)                  \
  X(AclReadFailed)                   \
  X(AclMergeFailed)                  \
  X(AclGrantFailed)                  \
  X(AclCleanupFailed)                \
  X(UnrestrictedDacl)                \
  X(ScopeTooLarge)                   \
  X(RandomFailed)                    \
  X(ProfileCreateFailed)             \
  X(ProfileSidFailed)                \
  X(ProfileCleanupFailed)            \
  X(CapabilityFailed)                \
  X(CapabilityInvalid)               \
  X(UserSidFailed)                   \
  X(AttributesInvalid)               \
  X(AttributesFailed)                \
  X(ProcessCreateFailed)             \
  X(ProcessPolicyQueryFailed)        \
  X(ProcessPolicyMismatch)           \
  X(ProcessResumeFailed)             \
  X(ProcessWaitFailed)               \
  X(ProcessExitFailed)               \
  X(TokenOpenFailed)                 \
  X(TokenQueryFailed)                \
  X(TokenInvalid)                    \
  X(TokenMismatch)

// Values follow list order from 0; the uint8_t base allows at most 256 codes.
enum class SandboxErrorCode : std::uint8_t {
#define KAVOR_SANDBOX_ERROR_ENUM(name) name,
  KAVOR_SANDBOX_ERROR_CODES(KAVOR_SANDBOX_ERROR_ENUM)
#undef KAVOR_SANDBOX_ERROR_ENUM
};

// Each code expands to +1, so a three-code list reads 0 +1 +1 +1 = 3; this sizes the name array.
inline constexpr std::size_t kSandboxErrorCodeCount = 0
#define KAVOR_SANDBOX_ERROR_COUNT(name) +1
    KAVOR_SANDBOX_ERROR_CODES(KAVOR_SANDBOX_ERROR_COUNT)
#undef KAVOR_SANDBOX_ERROR_COUNT
    ;

// The code's text, such as "HandlerSandboxPolicyInvalid".
std::string_view error_code_name(SandboxErrorCode code);

// Holds either the value or the code of the step that failed.
template <typename T>
using SandboxExpected = std::expected<T, SandboxErrorCode>;
using SandboxStatus = std::expected<void, SandboxErrorCode>;

// The std::unexpected converts to any SandboxExpected<T> or SandboxStatus, so one call serves
// every return type.
inline std::unexpected<SandboxErrorCode> fail(SandboxErrorCode code) {
  return std::unexpected(code);
}

}  // namespace kavor::sandbox
