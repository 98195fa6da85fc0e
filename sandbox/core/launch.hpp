#pragma once
// The handler's launch: a suspended less-privileged AppContainer process inside a job object,
// checked and resumed, waited for, and the job drained before the run returns.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error_code.hpp"
#include "core/lease.hpp"
#include "core/policy.hpp"
#include "platform/platform.hpp"

namespace kavor::sandbox {

// The exit code of every process the sandbox ends.
inline constexpr std::uint32_t kJobTerminateExitCode = 125;
inline constexpr std::uint32_t kJobDrainPolls = 500;
inline constexpr std::uint32_t kJobDrainPollMilliseconds = 10;
inline constexpr std::uint32_t kAssignFailureWaitMilliseconds = 5'000;

inline constexpr std::size_t kAttributeListMaxBytes = 65'536;
inline constexpr std::size_t kEnvironmentUnitLimit = 32'767;
inline constexpr std::size_t kWindowsDirectoryBufferUnits = 32'768;
inline constexpr std::uint32_t kSecurityMandatoryLowRid = 0x1000;
inline constexpr std::uint8_t kHandlerDescriptorFlags = 0x09;
inline constexpr std::uint32_t kHandlerCreationFlags =
    kExtendedStartupInfoPresent | kCreateUnicodeEnvironment | kDetachedProcess | kCreateSuspended;

// Closes a handle that names an object and clears it.
void close_if_real(Platform& platform, Handle& handle);

// The capabilities granted to the handler, in order.
std::vector<std::string_view> capability_names(const Policy& policy);

// DeriveCapabilitySidsFromName with its result checked: exactly one valid capability SID.
SandboxExpected<DerivedCapabilitySids> derive_capability_sids(Platform& platform,
                                                              std::string_view name);

// The handler's environment block: the listed variables under upper-case names, SYSTEMROOT,
// and LOCALAPPDATA, TEMP and TMP set to the scratch directory, sorted by name; each entry ends in
// a zero unit and one more follows. Its size is its length in units, the final zero included.
SandboxExpected<std::u16string> build_environment_block(Platform& platform,
                                                        std::span<const std::string> env_keys,
                                                        std::string_view scratch_path);

// Checks the suspended handler's token: a less-privileged AppContainer token of the expected
// SID, exactly the granted capabilities enabled, low integrity.
SandboxStatus verify_child_token(Platform& platform, Handle process,
                                 std::span<const std::uint8_t> expected_sid,
                                 std::span<const DerivedCapabilitySids> capabilities);

// Polls the job until it has no active process.
SandboxStatus wait_job_empty(Platform& platform, Handle job);

// Gets the ids of a job's processes and the time (FILETIME) taken right before they were listed,
// nullopt when it could not be taken.
using KeepLeftProcesses =
    std::function<void(std::span<const std::uint32_t>, std::optional<std::uint64_t>)>;

// Ends the job best-effort, waits for it to empty and closes both handles; true when the job
// was seen empty. Otherwise `left`, when given, gets the ids of the job's processes, and `keep`
// is called with them and the time of the listing before the handles are closed.
bool teardown_job(Platform& platform, Handle process, Handle job,
                  std::vector<std::uint32_t>* left = nullptr, const KeepLeftProcesses& keep = {});

// In a run directory kept after its job did not drain: the job's processes then, one
// "<id> <creation time>" line each.
inline constexpr std::string_view kProcessRecordName = "processes";
SandboxStatus write_process_record(Platform& platform, const SandboxLease& lease);
// Adds to the lease each process of `ids` (the listing of the still open `job`, taken at
// `listed_at`) that is still in the job, with its creation time, and writes the record; a
// process that has ended or that is outside the job (its id freed and reused since the listing)
// is left out. When the job cannot say, a process is recorded only when it was created before
// `listed_at` (none when that time is unknown).
void record_left_processes(Platform& platform, Handle job, std::span<const std::uint32_t> ids,
                           std::optional<std::uint64_t> listed_at, SandboxLease& lease);

// Runs the handler once and returns its exit code. A job that may still hold a process at the
// end is marked in the lease, so that the cleanup leaves the run directory to a later recovery.
SandboxExpected<std::uint32_t> run_sandboxed_process(Platform& platform, const Policy& policy,
                                                     SandboxLease& lease);

}  // namespace kavor::sandbox
