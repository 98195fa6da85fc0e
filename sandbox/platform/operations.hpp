/*
 * Lists once, in an X-macro of name and default error, every platform operation that a forced
 * failure can target. The macro is expanded four times with different per-entry definitions. Those
 * expansions produce the Operation enum, kOperationCount, the name table and the default-error
 * table, all in list order, so an enumerator's value is its index into both tables. Adding a call
 * takes one X line, and all four expansions follow it.
 */
#pragma once
// The platform operations that can fail, by the name of their Windows call.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kavor::sandbox {

// X(name, default error): the error a forced failure reports unless one is given, the usual
// "access denied" form of the call.
#define KAVOR_SANDBOX_OPERATIONS(X)                              \
  X(DuplicateHandle, 5)                                          \
  X(ReadFile, 5)                                                 \
  X(WriteFile, 5)                                                \
  X(FlushFileBuffers, 5)                                         \
  X(CloseHandle, 6)                                              \
  X(GetStdHandle, 6)                                             \
  X(CreateFileW, 5)                                              \
  X(GetFileAttributesW, 5)                                       \
  X(GetFileInformationByHandle, 5)                               \
  X(GetFinalPathNameByHandleW, 5)                                \
  X(FindFirstFileW, 5)                                           \
  X(FindNextFileW, 5)                                            \
  X(FindClose, 6)                                                \
  X(MoveFileExW, 5)                                              \
  X(CreateDirectoryW, 5)                                         \
  X(RemoveDirectoryW, 5)                                         \
  X(DeleteFileW, 5)                                              \
  X(GetWindowsDirectoryW, 5)                                     \
  X(CreateMutexW, 5)                                             \
  X(ReleaseMutex, 288)                                           \
  X(WaitForSingleObject, 5)                                      \
  X(Sleep, 5)                                                    \
  X(OpenJobObjectW, 5)                                           \
  X(TerminateJobObject, 5)                                       \
  X(QueryInformationJobObject, 5)                                \
  X(CreateJobObjectW, 5)                                         \
  X(SetInformationJobObject, 5)                                  \
  X(AssignProcessToJobObject, 5)                                 \
  X(InitializeProcThreadAttributeList, 87)                       \
  X(UpdateProcThreadAttribute, 87)                               \
  X(CreateProcessW, 5)                                           \
  X(TerminateProcess, 5)                                         \
  X(ResumeThread, 5)                                             \
  X(GetExitCodeProcess, 5)                                       \
  X(GetProcessMitigationPolicy, 5)                               \
  X(GetEnvironmentVariableW, 203)                                \
  X(GetSecurityInfo, 5)                                          \
  X(SetSecurityInfo, 5)                                          \
  X(GetNamedSecurityInfoW, 5)                                    \
  X(SetNamedSecurityInfoW, 5)                                    \
  X(OpenProcessToken, 5)                                         \
  X(GetTokenInformation, 5)                                      \
  X(BCryptGenRandom, 0xC0000022)                                 \
  X(CreateAppContainerProfile, 0x80070005)                       \
  X(DeriveAppContainerSidFromAppContainerName, 0x80070005)       \
  X(DeleteAppContainerProfile, 0x80070005)                       \
  X(DeriveCapabilitySidsFromName, 5)                             \
  /* The launch's job list and the per-user lock's namespace. */ \
  X(IsProcessInJob, 5)                                           \
  X(OpenProcess, 5)                                              \
  X(GetProcessTimes, 5)                                          \
  X(GetSystemTimeAsFileTime, 5)                                  \
  X(CreatePrivateNamespaceW, 5)                                  \
  X(ClosePrivateNamespace, 6)                                    \
  /* Handle-relative file work. */                               \
  X(NtCreateFile, 5)                                             \
  X(ReOpenFile, 5)                                               \
  X(GetFileInformationByHandleEx, 5)                             \
  X(SetFileInformationByHandle, 5)                               \
  X(SetKernelObjectSecurity, 5)                                  \
  X(CompareStringOrdinal, 87)                                    \
  X(AccessCheck, 5)

// The uint8_t base holds up to 256 enumerators; the list has 60, from DuplicateHandle = 0 to
// AccessCheck = 59.
enum class Operation : std::uint8_t {
// Each entry expands to its name and a comma, and the default error is dropped here.
#define KAVOR_SANDBOX_OPERATION_ENUM(name, error) name,
  KAVOR_SANDBOX_OPERATIONS(KAVOR_SANDBOX_OPERATION_ENUM)
#undef KAVOR_SANDBOX_OPERATION_ENUM
};

// Each entry adds +1 to the leading 0, which gives 60.
inline constexpr std::size_t kOperationCount = 0
#define KAVOR_SANDBOX_OPERATION_COUNT(name, error) +1
    KAVOR_SANDBOX_OPERATIONS(KAVOR_SANDBOX_OPERATION_COUNT)
#undef KAVOR_SANDBOX_OPERATION_COUNT
    ;

// #name turns the identifier into a string, so each entry is the Windows call's name exactly as
// written, such as "CreateFileW".
inline constexpr std::array<std::string_view, kOperationCount> kOperationNames = {
#define KAVOR_SANDBOX_OPERATION_NAME(name, error) #name,
    KAVOR_SANDBOX_OPERATIONS(KAVOR_SANDBOX_OPERATION_NAME)
#undef KAVOR_SANDBOX_OPERATION_NAME
};

// The defaults are Windows errors (5 access denied, 6 invalid handle, 87 invalid parameter, 203
// variable not found, 288 not owner), the NTSTATUS 0xC0000022 for BCryptGenRandom, or the HRESULT
// 0x80070005 for the profile calls, each matching the kind of error its call returns.
inline constexpr std::array<std::uint32_t, kOperationCount> kOperationDefaultErrors = {
#define KAVOR_SANDBOX_OPERATION_ERROR(name, error) error,
    KAVOR_SANDBOX_OPERATIONS(KAVOR_SANDBOX_OPERATION_ERROR)
#undef KAVOR_SANDBOX_OPERATION_ERROR
};

// Indexes by the enumerator's value: Operation::ReadFile is 1, so the result is "ReadFile", and
// kOperationDefaultErrors[1] is 5.
constexpr std::string_view operation_name(Operation operation) {
  return kOperationNames[static_cast<std::size_t>(operation)];
}

// Scans the 60 names in order, case-sensitively: "ReadFile" gives Operation::ReadFile, while
// "readfile" or an empty text gives nullopt. Being constexpr, it can also resolve names at compile
// time.
constexpr std::optional<Operation> operation_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kOperationCount; ++i) {
    if (kOperationNames[i] == name) return static_cast<Operation>(i);
  }
  return std::nullopt;
}

}  // namespace kavor::sandbox
