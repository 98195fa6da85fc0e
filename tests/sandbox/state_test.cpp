// Tests of the state directory: runs, recovery of stale runs, safe removal and the ACL lock.

#include "core/state.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "core/journal.hpp"
#include "core/security.hpp"
#include "core/wide_text.hpp"
#include "platform/fault_injection.hpp"
#include "sim_world.hpp"

namespace kavor::sandbox {
namespace {

namespace fs = std::filesystem;

const std::string kStale = "kavor-00112233445566778899aabbccddeeff";

// A simulated world with LOCALAPPDATA at C:\local and a handler's files in place.
struct StateWorld {
  StateWorld() {
    world.make_directory("local");
    world.make_directory("w");
    world.make_file("tools\\h.exe");
    world.make_file("data\\in.txt");
    ::setenv("LOCALAPPDATA", "C:\\local", 1);
    policy.protocol = std::string(kPolicyProtocol);
    policy.command = SimWorld::drive("tools\\h.exe");
    policy.cwd = SimWorld::drive("w");
    policy.code = {policy.command};
    policy.read = {SimWorld::drive("data")};
  }
  ~StateWorld() { ::unsetenv("LOCALAPPDATA"); }

  fs::path state_root() const { return world.on_disk("local\\KavorSandbox"); }
  fs::path profiles() const { return fs::path(world.config.objects_directory) / "profiles"; }
  bool state_empty() const {
    return fs::is_directory(state_root()) && fs::is_empty(state_root()) &&
           (!fs::exists(profiles()) || fs::is_empty(profiles()));
  }
  Bytes descriptor(Platform& platform, const std::string& relative) const {
    return *platform.get_named_security_info(to_wide_nul(SimWorld::drive(relative)), kSeFileObject,
                                             kDaclSecurityInformation);
  }
  // A stale run directory made by an earlier, crashed run: secured like a real one.
  fs::path stale_run(Platform& platform, const std::string& name = kStale) const {
    const auto descriptor = state_directory_descriptor(platform);
    EXPECT_TRUE(descriptor);
    (void)platform.create_directory(to_wide_nul(SimWorld::drive("local\\KavorSandbox")),
                                    *descriptor);
    const std::string run = "local\\KavorSandbox\\" + name;
    EXPECT_TRUE(platform.create_directory(to_wide_nul(SimWorld::drive(run)), *descriptor));
    world.make_directory(run + "\\scratch");
    return world.on_disk(run);
  }

  SimWorld world;
  Policy policy;
};

TEST(SandboxState, PrepareThenCleanupLeavesNothingBehind) {
  StateWorld s;
  SimulationPlatform simulation(s.world.config);
  FaultInjectingPlatform platform(simulation, {}, nullptr);
  const Bytes data_before = s.descriptor(platform, "data");

  auto lease = prepare_state(platform, s.policy);
  ASSERT_TRUE(lease) << error_code_name(lease.error());
  const fs::path run = s.state_root() / lease->profile_name;
  EXPECT_TRUE(fs::exists(run / "live"));
  EXPECT_TRUE(fs::is_directory(run / "scratch"));
  EXPECT_TRUE(fs::exists(run / "journal.json"));
  EXPECT_TRUE(fs::exists(s.profiles() / lease->profile_name));
  EXPECT_EQ(lease->scratch_path, "C:\\local\\KavorSandbox\\" + lease->profile_name + "\\scratch");
  EXPECT_FALSE(lease->journal.entries.empty());
  EXPECT_NE(s.descriptor(platform, "data"), data_before);
  // Neither call holds the lock when it returns.
  EXPECT_EQ(platform.calls(Operation::ReleaseMutex), platform.calls(Operation::CreateMutexW));

  ASSERT_TRUE(cleanup_state(platform, *lease));
  EXPECT_TRUE(lease->cleaned);
  EXPECT_TRUE(s.state_empty());
  EXPECT_EQ(s.descriptor(platform, "data"), data_before);
  EXPECT_EQ(platform.calls(Operation::ReleaseMutex), platform.calls(Operation::CreateMutexW));

  // A cleaned lease is not cleaned again and takes no lock.
  const auto mutexes = platform.calls(Operation::CreateMutexW);
  EXPECT_TRUE(cleanup_state(platform, *lease));
  drop_sandbox_lease(platform, std::move(*lease));
  EXPECT_EQ(platform.calls(Operation::CreateMutexW), mutexes);
}

TEST(SandboxState, LocalAppDataMustBeAnAbsoluteDrivePath) {
  for (const char* value : {static_cast<const char*>(nullptr), "relative\\dir", "\\\\srv\\share"}) {
    StateWorld s;
    if (value == nullptr) {
      ::unsetenv("LOCALAPPDATA");
    } else {
      ::setenv("LOCALAPPDATA", value, 1);
    }
    SimulationPlatform platform(s.world.config);
    const auto lease = prepare_state(platform, s.policy);
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error(), value == nullptr ? SandboxErrorCode::EnvironmentInvalid
                                              : SandboxErrorCode::PathInvalid);
    EXPECT_FALSE(fs::exists(s.state_root()));
  }
}

TEST(SandboxState, RecoveryOfStaleRuns) {
  {
    // Only "live" and "scratch": removed without any profile call.
    StateWorld s;
    SimulationPlatform simulation(s.world.config);
    FaultInjectingPlatform platform(simulation, {}, nullptr);
    const fs::path stale = s.stale_run(platform);
    std::ofstream(stale / "live");
    auto lease = prepare_state(platform, s.policy);
    ASSERT_TRUE(lease) << error_code_name(lease.error());
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_EQ(platform.calls(Operation::DeleteAppContainerProfile), 0U);
    ASSERT_TRUE(cleanup_state(platform, *lease));
    EXPECT_TRUE(s.state_empty());
  }
  {
    // No "live" at all: the recovery makes one and removes the run.
    StateWorld s;
    SimulationPlatform platform(s.world.config);
    const fs::path stale = s.stale_run(platform);
    auto lease = prepare_state(platform, s.policy);
    ASSERT_TRUE(lease);
    EXPECT_FALSE(fs::exists(stale));
    ASSERT_TRUE(cleanup_state(platform, *lease));
  }
  {
    // A live run (its marker locked elsewhere) is left alone.
    StateWorld s;
    SimulationPlatform platform(s.world.config);
    const fs::path stale = s.stale_run(platform);
    const int held = ::open((stale / "live").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    auto lease = prepare_state(platform, s.policy);
    ASSERT_TRUE(lease);
    EXPECT_TRUE(fs::exists(stale / "scratch"));
    ASSERT_TRUE(cleanup_state(platform, *lease));
    ::close(held);
  }
  {
    // A journaled run: its profile and ACL entries are undone, then it is removed.
    StateWorld s;
    SimulationPlatform platform(s.world.config);
    const Bytes data_before = s.descriptor(platform, "data");
    auto first = prepare_state(platform, s.policy);
    ASSERT_TRUE(first);
    const std::string name = first->profile_name;
    // Crash: the lease's handles go away without a cleanup.
    for (auto& grant : first->grants) (void)platform.close_handle(grant.handle);
    (void)platform.close_handle(first->live_marker);
    first->cleaned = true;
    EXPECT_NE(s.descriptor(platform, "data"), data_before);
    auto second = prepare_state(platform, s.policy);
    ASSERT_TRUE(second) << error_code_name(second.error());
    EXPECT_FALSE(fs::exists(s.state_root() / name));
    EXPECT_FALSE(fs::exists(s.profiles() / name));
    ASSERT_TRUE(cleanup_state(platform, *second));
    EXPECT_TRUE(s.state_empty());
    EXPECT_EQ(s.descriptor(platform, "data"), data_before);
  }
}

TEST(SandboxState, RecoveryRefusesWhatItCannotAccountFor) {
  {
    StateWorld s;
    SimulationPlatform platform(s.world.config);
    s.stale_run(platform);
    std::ofstream(s.state_root() / "notes.txt") << "x";
    const auto lease = prepare_state(platform, s.policy);
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error(), SandboxErrorCode::StateInvalid);
  }
  {
    // A journal naming another run: the directory stays for the next attempt.
    StateWorld s;
    SimulationPlatform platform(s.world.config);
    const fs::path stale = s.stale_run(platform);
    Journal journal{std::string(kJournalProtocol), "kavor-ffffffffffffffffffffffffffffffff", {}};
    std::ofstream(stale / "journal.json") << *serialize_journal(journal);
    const auto lease = prepare_state(platform, s.policy);
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error(), SandboxErrorCode::StateInvalid);
    EXPECT_TRUE(fs::exists(stale / "journal.json"));
    std::size_t runs = 0;
    for (const auto& entry : fs::directory_iterator(s.state_root())) runs += entry.exists();
    EXPECT_EQ(runs, 1U);
  }
}

TEST(SandboxState, RemovalNeverFollowsLinksInTheRun) {
  StateWorld s;
  SimulationPlatform platform(s.world.config);
  s.world.make_file("outside\\keep.txt");
  s.world.make_file("outside.txt");
  const fs::path stale = s.stale_run(platform);
  fs::create_directory_symlink(s.world.on_disk("outside"), stale / "scratch" / "dir-link");
  fs::create_symlink(s.world.on_disk("outside.txt"), stale / "scratch" / "file-link");
  auto lease = prepare_state(platform, s.policy);
  ASSERT_TRUE(lease) << error_code_name(lease.error());
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(s.world.on_disk("outside\\keep.txt")));
  EXPECT_TRUE(fs::exists(s.world.on_disk("outside.txt")));

  // The same for a link the handler plants in its own scratch directory.
  fs::create_directory_symlink(s.world.on_disk("outside"),
                               s.state_root() / lease->profile_name / "scratch" / "link");
  ASSERT_TRUE(cleanup_state(platform, *lease));
  EXPECT_TRUE(fs::exists(s.world.on_disk("outside\\keep.txt")));
  EXPECT_TRUE(s.state_empty());
}

// Names are kept as the platform gives them and objects are removed by handle: a name that is
// not UTF-8, a read-only file and a tree deeper than any path can name are no obstacle to the
// recovery of a stale run.
TEST(SandboxState, RecoveryRemovesWhateverTheHandlerLeftInScratch) {
  StateWorld s;
  SimulationPlatform platform(s.world.config);
  const fs::path stale = s.stale_run(platform);
  const fs::path scratch = stale / "scratch";
  std::ofstream(scratch / "x\xff") << "x";
  std::ofstream(scratch / "read-only") << "x";
  fs::permissions(scratch / "read-only", fs::perms::owner_read | fs::perms::group_read);
  int level = ::open(scratch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(::mkdirat(level, "d", 0755), 0);
    const int next = ::openat(level, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(level);
    level = next;
  }
  ::close(::openat(level, "x\xfe", O_WRONLY | O_CREAT | O_CLOEXEC, 0444));
  ::close(level);
  auto lease = prepare_state(platform, s.policy);
  ASSERT_TRUE(lease) << error_code_name(lease.error());
  EXPECT_FALSE(fs::exists(stale));
  ASSERT_TRUE(cleanup_state(platform, *lease));
  EXPECT_TRUE(s.state_empty());
}

// A stale run whose journal is gone leaves no run SID to judge by: nothing the handler left
// below scratch is deleted, not even what its own DACL would let any handler delete; each object
// at the top of scratch goes to the discard folder whole, under a name of its own.
TEST(SandboxState, ARemovalWithoutARunSidDeletesNoneOfTheHandlersObjects) {
  StateWorld s;
  SimulationPlatform platform(s.world.config);
  const fs::path stale = s.stale_run(platform);
  std::ofstream(stale / "scratch" / "file") << "a";
  fs::create_directory(stale / "scratch" / "dir");
  std::ofstream(stale / "scratch" / "dir" / "inner") << "b";
  auto lease = prepare_state(platform, s.policy);
  ASSERT_TRUE(lease) << error_code_name(lease.error());
  EXPECT_FALSE(fs::exists(stale));
  std::multiset<std::string> kept;
  std::set<std::string> names;
  for (const auto& entry :
       fs::directory_iterator(s.world.on_disk("local\\KavorSandboxDiscarded"))) {
    names.insert(entry.path().filename().string());
    const fs::path file = entry.is_directory() ? entry.path() / "inner" : entry.path();
    std::ifstream text(file);
    kept.insert(std::string(entry.is_directory() ? "dir " : "file ") +
                std::string(std::istreambuf_iterator<char>(text), {}));
  }
  EXPECT_EQ(kept, (std::multiset<std::string>{"dir b", "file a"}));
  EXPECT_EQ(names.size(), 2U);
  EXPECT_FALSE(names.contains("file") || names.contains("dir"));
  ASSERT_TRUE(cleanup_state(platform, *lease));
  EXPECT_TRUE(s.state_empty());
}

TEST(SandboxState, FailedCleanupReleasesTheLockAndTheReleaseRetries) {
  StateWorld s;
  SimulationPlatform simulation(s.world.config);
  FaultPlan plan;
  FaultInjectingPlatform probe(simulation, {}, nullptr);
  auto lease = prepare_state(probe, s.policy);
  ASSERT_TRUE(lease);
  // The cleanup's first deletion fails.
  plan.failures.push_back({Operation::SetFileInformationByHandle, 1, 5});
  FaultInjectingPlatform failing(simulation, plan, nullptr);
  const auto cleaned = cleanup_state(failing, *lease);
  ASSERT_FALSE(cleaned);
  EXPECT_EQ(cleaned.error(), SandboxErrorCode::StateCleanupFailed);
  EXPECT_FALSE(lease->cleaned);
  EXPECT_EQ(failing.calls(Operation::ReleaseMutex), failing.calls(Operation::CreateMutexW));
  // The lock is free: another process owns it at once.
  const pid_t child = ::fork();
  if (child == 0) {
    SimulationPlatform other(s.world.config);
    const auto lock = acquire_acl_lock(other);
    ::_exit(lock ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The release's one more attempt finishes the job.
  drop_sandbox_lease(failing, std::move(*lease));
  EXPECT_TRUE(s.state_empty());
}

// The lock's mutex lives in a namespace bound to the user (on Windows no other user can create
// it first): without that namespace no run goes on, and every lock taken gives it back.
TEST(SandboxState, TheLockNeedsTheUsersPrivateNamespace) {
  StateWorld s;
  SimulationPlatform simulation(s.world.config);
  FaultPlan plan;
  plan.failures.push_back({Operation::CreatePrivateNamespaceW, 1, 5});
  FaultInjectingPlatform failing(simulation, plan, nullptr);
  const auto refused = prepare_state(failing, s.policy);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SandboxErrorCode::AclLockFailed);
  EXPECT_EQ(failing.calls(Operation::CreateMutexW), 0);
  EXPECT_FALSE(fs::exists(s.state_root()));

  FaultInjectingPlatform counting(simulation, {}, nullptr);
  auto lease = prepare_state(counting, s.policy);
  ASSERT_TRUE(lease);
  ASSERT_TRUE(cleanup_state(counting, *lease));
  EXPECT_EQ(counting.calls(Operation::CreatePrivateNamespaceW), 2);
  EXPECT_EQ(counting.calls(Operation::ClosePrivateNamespace), 2);
}

// Holds the per-user lock in a child process until the pipe closes.
pid_t hold_lock(const SimulationConfig& config, int& release_write) {
  int ready[2];
  int release[2];
  EXPECT_EQ(::pipe(ready), 0);
  EXPECT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    SimulationPlatform platform(config);
    const auto lock = acquire_acl_lock(platform);
    char byte = lock ? 1 : 0;
    (void)::write(ready[1], &byte, 1);
    (void)::read(release[0], &byte, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char byte = 0;
  EXPECT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_EQ(byte, 1);
  ::close(ready[0]);
  release_write = release[1];
  return child;
}

// An elevated run and a normal run of one user take turns on one lock: both take the
// namespace of the medium label, which either can open when the other made it.
TEST(SandboxState, ElevatedAndNormalRunsOfOneUserTakeTurnsOnOneLock) {
  for (const bool elevated_holds : {true, false}) {
    StateWorld s;
    SimulationConfig holder = s.world.config;
    holder.elevated = elevated_holds;
    SimulationConfig other = s.world.config;
    other.elevated = !elevated_holds;
    // The 30 seconds of the lock's wait take 30 ms.
    other.time_scale = 1000;
    int release = -1;
    const pid_t child = hold_lock(holder, release);
    // Its namespace's boundary, whichever holds it.
    std::ifstream boundary(fs::path(s.world.config.objects_directory) / "namespaces" /
                           ("KavorAcl-" + kTestUserSid));
    std::string label;
    std::getline(boundary, label);
    EXPECT_EQ(label, "S-1-16-8192") << elevated_holds;

    SimulationPlatform simulation(other);
    FaultInjectingPlatform waiting(simulation, {}, nullptr);
    const auto refused = acquire_acl_lock(waiting);
    ASSERT_FALSE(refused) << elevated_holds;
    EXPECT_EQ(refused.error(), SandboxErrorCode::AclLockFailed);
    // It opened the holder's namespace and mutex, and waited for it in vain.
    EXPECT_EQ(waiting.calls(Operation::WaitForSingleObject), 1U) << elevated_holds;
    ::close(release);
    ::waitpid(child, nullptr, 0);
    const auto turn = acquire_acl_lock(waiting);
    ASSERT_TRUE(turn) << elevated_holds;
    release_acl_lock(waiting, *turn);
  }
}

TEST(SandboxState, AbandonedLockCountsAsOwned) {
  StateWorld s;
  int release = -1;
  const pid_t child = hold_lock(s.world.config, release);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(release);
  SimulationPlatform platform(s.world.config);
  auto lease = prepare_state(platform, s.policy);
  ASSERT_TRUE(lease) << error_code_name(lease.error());
  ASSERT_TRUE(cleanup_state(platform, *lease));
}

// The wait for a lock held elsewhere lasts its full 30 seconds of simulated time, which runs
// 100 times faster here.
TEST(SandboxState, LockHeldElsewhereForMoreThanThirtySeconds) {
  StateWorld s;
  int release = -1;
  const pid_t child = hold_lock(s.world.config, release);
  SimulationConfig config = s.world.config;
  config.time_scale = 100;
  SimulationPlatform platform(config);
  const auto start = std::chrono::steady_clock::now();
  const auto lease = prepare_state(platform, s.policy);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  ::close(release);
  ::waitpid(child, nullptr, 0);
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error(), SandboxErrorCode::AclLockFailed);
  EXPECT_FALSE(fs::exists(s.state_root()));
}

}  // namespace
}  // namespace kavor::sandbox
