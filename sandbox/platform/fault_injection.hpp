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

// A decimal number, or a hexadecimal one after "0x"; nullopt for anything else.
std::optional<std::uint64_t> parse_number(std::string_view text);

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

  KAVOR_SANDBOX_PLATFORM_METHODS(override)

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
