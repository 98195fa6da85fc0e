#pragma once
// A decorator over any Platform that counts the calls of every operation and, on request, fails
// chosen calls, ends the process right after a chosen call, and traces every call:
// - KAVOR_SANDBOX_SIM_FAIL  "Name#k[=err],...": the k-th call of Name fails with err (decimal or
//   0x hexadecimal; default the call's usual access-denied form) without reaching the platform;
// - KAVOR_SANDBOX_SIM_CRASH "Name#k" (right after the k-th successful call of Name) or "@n"
//   (right after the n-th call of any kind): the process kills itself with SIGKILL;
// - KAVOR_SANDBOX_SIM_TRACE a file that gets one line per call, "<n> <Name> <k> ok" or
//   "<n> <Name> <k> err <code>", written unbuffered.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/operations.hpp"
#include "platform/platform.hpp"

namespace kavor::sandbox {

inline constexpr const char* kSimulationFailVariable = "KAVOR_SANDBOX_SIM_FAIL";
inline constexpr const char* kSimulationCrashVariable = "KAVOR_SANDBOX_SIM_CRASH";
inline constexpr const char* kSimulationTraceVariable = "KAVOR_SANDBOX_SIM_TRACE";

struct FailRule {
  Operation operation{};
  std::uint64_t ordinal = 0;
  std::uint32_t error = 0;
};

struct CrashRule {
  std::optional<Operation> operation;  // none: count calls of every kind
  std::uint64_t ordinal = 0;
};

struct FaultPlan {
  std::vector<FailRule> failures;
  std::optional<CrashRule> crash;
};

std::expected<std::vector<FailRule>, std::string> parse_fail_rules(std::string_view text);
std::expected<CrashRule, std::string> parse_crash_rule(std::string_view text);

class FaultInjectingPlatform final : public Platform {
 public:
  // `crash` runs where the plan says the process dies; `trace_descriptor` (or -1) gets the
  // trace lines.
  FaultInjectingPlatform(Platform& inner, FaultPlan plan, std::function<void()> crash,
                         int trace_descriptor = -1);
  ~FaultInjectingPlatform() override;

  // The plan and trace file from the environment; the crash is SIGKILL.
  static std::expected<std::unique_ptr<FaultInjectingPlatform>, std::string> from_environment(
      Platform& inner);

  std::uint64_t calls(Operation operation) const {
    return calls_[static_cast<std::size_t>(operation)];
  }
  std::uint64_t total_calls() const { return total_; }

  StartupReserved get_startup_info() override;
  Handle get_current_process() override;
  void exit_process(std::uint32_t exit_code) override;

  WinResult<Handle> duplicate_handle(Handle source_process, Handle source, Handle target_process,
                                     std::uint32_t desired_access, bool inherit,
                                     std::uint32_t options) override;
  WinResult<std::uint32_t> read_file(Handle file, std::span<std::uint8_t> buffer) override;
  WinResult<std::uint32_t> write_file(Handle file, std::span<const std::uint8_t> bytes) override;
  WinStatus flush_file_buffers(Handle file) override;
  WinStatus close_handle(Handle handle) override;
  WinResult<Handle> get_std_handle(std::uint32_t which) override;

  WinResult<Handle> create_file(std::u16string_view path_nul, std::uint32_t access,
                                std::uint32_t share, std::uint32_t disposition,
                                std::uint32_t flags) override;
  WinResult<std::uint32_t> get_file_attributes(std::u16string_view path_nul) override;
  WinResult<FileInformation> get_file_information_by_handle(Handle file) override;
  WinResult<std::uint32_t> get_final_path_name_by_handle(Handle file, std::span<char16_t> buffer,
                                                         std::uint32_t flags) override;
  WinResult<FindFirst> find_first_file(std::u16string_view pattern_nul) override;
  WinResult<FindData> find_next_file(Handle search) override;
  WinStatus find_close(Handle search) override;
  WinStatus move_file_ex(std::u16string_view from_nul, std::u16string_view to_nul,
                         std::uint32_t flags) override;
  WinStatus create_directory(std::u16string_view path_nul) override;
  WinResult<std::u16string> get_environment_variable(std::u16string_view name_nul) override;
  WinStatus remove_directory(std::u16string_view path_nul) override;
  WinStatus delete_file(std::u16string_view path_nul) override;
  WinResult<std::uint32_t> get_windows_directory(std::span<char16_t> buffer) override;
  WinResult<Handle> create_mutex(std::u16string_view name_nul) override;
  WinStatus release_mutex(Handle mutex) override;
  WinResult<std::uint32_t> wait_for_single_object(Handle object,
                                                  std::uint32_t milliseconds) override;
  WinStatus sleep(std::uint32_t milliseconds) override;
  WinResult<Handle> open_job_object(std::uint32_t access, bool inherit,
                                    std::u16string_view name_nul) override;
  WinStatus terminate_job_object(Handle job, std::uint32_t exit_code) override;
  WinResult<JobBasicAccounting> query_information_job_object(Handle job) override;

  WinResult<Bytes> get_security_info(Handle object, std::uint32_t object_type,
                                     std::uint32_t information) override;
  WinStatus set_security_info(Handle object, std::uint32_t object_type, std::uint32_t information,
                              std::span<const std::uint8_t> dacl) override;
  WinResult<Bytes> get_named_security_info(std::u16string_view path_nul, std::uint32_t object_type,
                                           std::uint32_t information) override;
  WinStatus set_named_security_info(std::u16string_view path_nul, std::uint32_t object_type,
                                    std::uint32_t information,
                                    std::span<const std::uint8_t> dacl) override;

  WinResult<Handle> open_process_token(Handle process, std::uint32_t access) override;
  WinStatus get_token_information(Handle token, std::uint32_t information_class,
                                  std::span<std::uint8_t> buffer,
                                  std::uint32_t& return_length) override;

  WinStatus bcrypt_gen_random(std::span<std::uint8_t> buffer, std::uint32_t flags) override;

  WinResult<Bytes> create_app_container_profile(std::u16string_view name_nul,
                                                std::u16string_view display_name_nul,
                                                std::u16string_view description_nul) override;
  WinResult<Bytes> derive_app_container_sid_from_app_container_name(
      std::u16string_view name_nul) override;
  WinStatus delete_app_container_profile(std::u16string_view name_nul) override;
  WinResult<DerivedCapabilitySids> derive_capability_sids_from_name(
      std::u16string_view name_nul) override;

 private:
  template <typename Call>
  auto guard(Operation operation, Call&& call) -> decltype(call());

  std::optional<std::uint32_t> forced_failure(Operation operation, std::uint64_t ordinal) const;
  void after_call(Operation operation, std::uint64_t ordinal, bool ok, std::uint32_t error);

  Platform& inner_;
  FaultPlan plan_;
  std::function<void()> crash_;
  int trace_descriptor_ = -1;
  std::array<std::uint64_t, kOperationCount> calls_{};
  std::array<std::uint64_t, kOperationCount> successes_{};
  std::uint64_t total_ = 0;
};

}  // namespace kavor::sandbox
