// The two halves of the access check by which the sandbox's removal judges each object, asked
// for DELETE on a DACL of 182 entries (about what a 4 KB extended attribute holds) and on the
// largest a DACL can hold: the AppContainer half (appcontainer_allows over the DACL's bytes),
// decided by the next-to-last entry, and the user half (the simulation's access_check of a
// self-relative descriptor), which reads every entry for a deny. Each half and size is measured
// in a fresh process: its first call (one-shot), single warm calls, and the steady cost per call
// over many. The cost per entry at the largest DACL must stay within twice that at 182 entries;
// exits with 1 when a half does not.
// usage: kavor_bench_sandbox_acl
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "backends/simulation/simulation_platform.hpp"
#include "core/acl.hpp"
#include "core/security_descriptor.hpp"
#include "core/sid.hpp"
#include "fresh_process.hpp"
#include "long_dacl.hpp"

namespace bench = kavor::bench;
namespace sandbox = kavor::sandbox;

namespace {

constexpr const char* kUserSid = "S-1-5-21-1-2-3-1001";
constexpr const char* kAppContainerSid = "S-1-15-2-1-2-3-4-5-6-7";
constexpr std::size_t kSmallEntries = 182;
constexpr double kBound = 2.0;

struct Half {
  const char* mode;
  const char* name;
};
constexpr Half kHalves[] = {{"appcontainer", "AppContainer"}, {"user", "user"}};

// The best mean cost of one call, in seconds, over batches that each walk about two million
// entries.
double steady_call_seconds(const std::function<bool()>& call, std::size_t entries) {
  const std::size_t calls = std::max<std::size_t>(1, 2'000'000 / entries);
  double best = 0;
  for (int batch = 0; batch < 9; ++batch) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < calls; ++i) (void)call();
    const double each =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(calls);
    best = batch == 0 ? each : std::min(best, each);
  }
  return best;
}

// In the child: one half on a DACL of `entries` entries.
int measure(const std::string& mode, std::size_t entries) {
  const sandbox::Bytes user = *sandbox::sid_from_string(kUserSid);
  const sandbox::Bytes app_container = *sandbox::sid_from_string(kAppContainerSid);
  const sandbox::Bytes acl = sandbox::make_acl(bench::long_dacl_entries(entries, user));
  // Owner and group too, which the access check needs.
  const sandbox::Bytes descriptor =
      sandbox::make_security_descriptor(std::span<const std::uint8_t>(acl), 0, user, user);
  std::unique_ptr<sandbox::SimulationPlatform> platform;
  std::function<bool()> call;
  if (mode == "appcontainer") {
    call = [&] {
      return sandbox::appcontainer_allows(std::span<const std::uint8_t>(acl), app_container,
                                          sandbox::kDelete);
    };
  } else {
    sandbox::SimulationConfig config;
    config.user_sid = user;
    platform = std::make_unique<sandbox::SimulationPlatform>(std::move(config));
    call = [&] {
      const auto allowed = platform->access_check(descriptor, sandbox::kDelete);
      return allowed && *allowed;
    };
  }
  return bench::measure_work(acl.size(), std::to_string(entries) + " entries", call,
                             [&] { return steady_call_seconds(call, entries); });
}

}  // namespace

int main(int argc, char** argv) {
  std::string child_argument;
  if (const auto mode = bench::child_mode(argc, argv, child_argument)) {
    return measure(*mode, std::stoul(child_argument));
  }
  bench::stay_on_this_cpu();
  const sandbox::Bytes user = *sandbox::sid_from_string(kUserSid);
  const std::size_t sizes[] = {kSmallEntries, bench::most_long_dacl_entries(user)};
  std::printf(
      "DACLs of allow entries of unrelated SIDs (20 bytes each), the deciding entry next "
      "to last. Times in microseconds.\n");
  const char* format = "%-12s %7s %6s | %9s | %9s %9s | %9s %8s\n";
  std::printf(format, "", "", "", "one-shot", "warm", "calls", "steady", "");
  std::printf(format, "half", "entries", "bytes", "call", "best", "median", "per call", "ns/entry");
  int status = 0;
  for (const Half& half : kHalves) {
    double per_entry[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
      const auto f = bench::measure_in_fresh_process(half.mode, std::to_string(sizes[i]));
      if (!f) {
        std::fprintf(stderr, "kavor_bench_sandbox_acl: no figures for the %s half at %zu entries\n",
                     half.name, sizes[i]);
        return 1;
      }
      per_entry[i] = f->extra / static_cast<double>(sizes[i]);
      std::printf("%-12s %7zu %6zu | %9.2f | %9.2f %9.2f | %9.3f %8.2f\n", half.name, sizes[i],
                  f->bytes, f->once_wall * 1e6, f->best_wall * 1e6, f->median_wall * 1e6,
                  f->extra * 1e6, per_entry[i] * 1e9);
    }
    const double ratio = per_entry[1] / per_entry[0];
    const bool holds = ratio <= kBound;
    std::printf("%s half: ns/entry at %zu entries / at %zu = %.2f (bound %.0f): %s\n", half.name,
                sizes[1], sizes[0], ratio, kBound, holds ? "holds" : "FAILS");
    if (!holds) status = 1;
  }
  return status;
}
