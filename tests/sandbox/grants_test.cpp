// Tests of ACL grants and revocation in the simulated world, including crashes at every call.

#include "core/grants.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "core/acl.hpp"
#include "core/security.hpp"
#include "core/security_descriptor.hpp"
#include "platform/fault_injection.hpp"
#include "sim_world.hpp"

namespace kavor::sandbox {
namespace {

const std::string kName = "kavor-00112233445566778899aabbccddeeff";
const std::string kRun = "state\\KavorSandbox\\" + kName;

// The objects a run grants, plus the parent of the code file, relative to C:\.
const std::vector<std::string> kObjects = {
    "work",    kRun + "\\scratch", "tools",       "tools\\h.exe", "data",
    "data\\a", "data\\a\\b.txt",   "data\\c.txt", "out.txt"};

// Its root has a DACL, as on Windows, so what a revocation writes back reads as it read before.
struct GrantWorld {
  GrantWorld() {
    world.describe_drive();
    world.make_directory(kRun + "\\scratch");
    world.make_directory("work");
    world.make_file("tools\\h.exe");
    world.make_file("data\\a\\b.txt");
    world.make_file("data\\c.txt");
    world.make_file("out.txt");
    policy.protocol = std::string(kPolicyProtocol);
    policy.command = SimWorld::drive("tools\\h.exe");
    policy.cwd = SimWorld::drive("work");
    policy.code = {policy.command};
    policy.read = {SimWorld::drive("data")};
    policy.write = {SimWorld::drive("out.txt"), SimWorld::drive("data")};
  }

  SandboxLease lease(Platform& platform) const {
    SandboxLease lease;
    lease.profile_name = kName;
    lease.run_directory = SimWorld::drive(kRun);
    lease.scratch_path = SimWorld::drive(kRun + "\\scratch");
    lease.journal.name = kName;
    lease.profile_sid = *derive_profile_sid(platform, kName);
    return lease;
  }

  Bytes descriptor(Platform& platform, const std::string& relative) const {
    return *platform.get_named_security_info(to_wide_nul(SimWorld::drive(relative)), kSeFileObject,
                                             kDaclSecurityInformation);
  }

  std::map<std::string, Bytes> snapshot(Platform& platform) const {
    std::map<std::string, Bytes> descriptors;
    for (const auto& object : kObjects) descriptors[object] = descriptor(platform, object);
    return descriptors;
  }

  void set_dacl(Platform& platform, const std::string& relative,
                const std::vector<Bytes>& aces) const {
    const Bytes acl = make_acl(aces);
    ASSERT_TRUE(platform.set_named_security_info(to_wide_nul(SimWorld::drive(relative)),
                                                 kSeFileObject, kDaclSecurityInformation, acl));
  }

  // Adds an entry of `sid` at the end, as inheritance would on Windows.
  void add_entry(Platform& platform, const std::string& relative, const Bytes& sid) const {
    const Bytes before = descriptor(platform, relative);
    const auto dacl = *parse_security_descriptor(before)->dacl;
    std::vector<Bytes> aces;
    for (std::uint32_t i = 0; i < acl_size_information(dacl)->ace_count; ++i) {
      const auto ace = *get_ace(dacl, i);
      aces.emplace_back(ace.begin(), ace.end());
    }
    aces.push_back(make_ace(kAccessAllowedAceType, 0x10, kReadGrantMask, sid));
    set_dacl(platform, relative, aces);
  }

  SimWorld world;
  Policy policy;
};

std::vector<Bytes> entries_of(const Bytes& descriptor) {
  const auto dacl = *parse_security_descriptor(descriptor)->dacl;
  std::vector<Bytes> aces;
  for (std::uint32_t i = 0; i < acl_size_information(dacl)->ace_count; ++i) {
    const auto ace = *get_ace(dacl, i);
    aces.emplace_back(ace.begin(), ace.end());
  }
  return aces;
}

TEST(SandboxGrants, GrantThenRevokeRestoresEveryDescriptor) {
  GrantWorld g;
  SimulationPlatform simulation(g.world.config);
  FaultInjectingPlatform platform(simulation, {}, nullptr);
  const Bytes user = *sid_from_string(kTestUserSid);
  const Bytes other = *sid_from_string("S-1-5-32-545");
  // One explicit deny, two explicit allows, three inherited entries.
  g.set_dacl(platform, "data",
             {make_ace(1, 0, 0x1, other), make_ace(0, 0, 0x1F01FF, user),
              make_ace(0, 3, 0x120089, other), make_ace(0, 0x13, 0x1F01FF, user),
              make_ace(0, 0x13, 0x1F01FF, local_system_sid()), make_ace(0, 0x1B, 0x120089, other)});
  const auto before = g.snapshot(platform);

  SandboxLease lease = g.lease(platform);
  ASSERT_TRUE(apply_policy_grants(platform, lease, g.policy));

  // One entry per object; the directory given for read and for write is one grant.
  ASSERT_EQ(lease.journal.entries.size(), 6U);
  EXPECT_EQ(lease.journal.entries[0].path, SimWorld::drive("work"));
  EXPECT_EQ(lease.journal.entries[4].path, SimWorld::drive("data"));
  EXPECT_TRUE(lease.journal.entries[4].recursive);
  EXPECT_EQ(read_journal(platform, lease.run_directory, kName), lease.journal);
  ASSERT_EQ(lease.grants.size(), 6U);
  EXPECT_EQ(lease.grants[4].mask, 0x1301DFU);
  // Recursive grants on directories (scratch, data) re-apply inheritance below them; every other
  // grant is written on its one object.
  EXPECT_EQ(platform.calls(Operation::SetSecurityInfo), 2U);
  EXPECT_EQ(platform.calls(Operation::SetKernelObjectSecurity), 4U);

  const auto data = entries_of(g.descriptor(platform, "data"));
  ASSERT_EQ(data.size(), 7U);
  EXPECT_EQ(data[3], make_ace(0, 3, 0x1301DF, lease.profile_sid)) << "after the explicit entries";
  const auto code = entries_of(g.descriptor(platform, "tools\\h.exe"));
  EXPECT_EQ(code[0], make_ace(0, 0, 0x1200A9, lease.profile_sid)) << "before the inherited ones";
  EXPECT_EQ(entries_of(g.descriptor(platform, "tools"))[0],
            make_ace(0, 0, 0x1000A1, lease.profile_sid));
  EXPECT_EQ(entries_of(g.descriptor(platform, "work"))[0],
            make_ace(0, 0, 0x1000A0, lease.profile_sid));
  EXPECT_EQ(entries_of(g.descriptor(platform, kRun + "\\scratch"))[0],
            make_ace(0, 3, 0x1301DF, lease.profile_sid));
  EXPECT_EQ(entries_of(g.descriptor(platform, "out.txt"))[0],
            make_ace(0, 0, 0x1301D6, lease.profile_sid));

  ASSERT_TRUE(revoke_journal_entries(platform, lease.journal.entries, lease.profile_sid,
                                     lease.scratch_path));
  EXPECT_EQ(g.snapshot(platform), before);

  // Nothing of the SID is left: a second revocation rewrites nothing.
  const auto writes = platform.calls(Operation::SetSecurityInfo) +
                      platform.calls(Operation::SetKernelObjectSecurity);
  ASSERT_TRUE(revoke_journal_entries(platform, lease.journal.entries, lease.profile_sid,
                                     lease.scratch_path));
  EXPECT_EQ(platform.calls(Operation::SetSecurityInfo) +
                platform.calls(Operation::SetKernelObjectSecurity),
            writes);
  for (const auto& grant : lease.grants) (void)platform.close_handle(grant.handle);
}

// A grant that is not recursive changes its one object: what lies below keeps its DACL byte for
// byte, also inherited entries that no longer match the parent (a moved object keeps its own).
// A recursive grant re-applies inheritance below its directory, in the grant and in the
// revocation.
TEST(SandboxGrants, OnlyRecursiveGrantsReachBelowTheirDirectory) {
  GrantWorld g;
  g.world.make_directory("work\\moved");
  g.world.make_file("tools\\lib.dll");
  SimulationPlatform simulation(g.world.config);
  FaultInjectingPlatform platform(simulation, {}, nullptr);
  const Bytes user = *sid_from_string(kTestUserSid);
  const Bytes users = *sid_from_string("S-1-5-32-545");
  const Bytes own = make_ace(0, 0, 0x1F01FF, user);
  g.set_dacl(platform, "work\\moved", {own, make_ace(0, 0x13, 0x120089, users)});
  g.set_dacl(platform, "tools\\lib.dll", {own, make_ace(0, 0x10, 0x120089, users)});
  g.set_dacl(platform, "data\\a", {own, make_ace(0, 0x13, 0x120089, users)});
  const auto below = [&] {
    return std::vector<Bytes>{g.descriptor(platform, "work\\moved"),
                              g.descriptor(platform, "tools\\lib.dll")};
  };
  const auto before = below();

  SandboxLease lease = g.lease(platform);
  ASSERT_TRUE(apply_policy_grants(platform, lease, g.policy));
  EXPECT_EQ(below(), before) << "the grants on work (cwd) and tools (code parent)";
  const Bytes inherited = make_ace(0, 0x13, 0x1301DF, lease.profile_sid);
  EXPECT_EQ(entries_of(g.descriptor(platform, "data\\a")),
            (std::vector<Bytes>{own, inherited, make_ace(0, 0x13, 0x1F01FF, user),
                                make_ace(0, 0x13, 0x1F01FF, local_system_sid())}));

  ASSERT_TRUE(revoke_journal_entries(platform, lease.journal.entries, lease.profile_sid,
                                     lease.scratch_path));
  EXPECT_EQ(below(), before) << "their revocation";
  EXPECT_EQ(entries_of(g.descriptor(platform, "data\\a")),
            (std::vector<Bytes>{own, make_ace(0, 0x13, 0x1F01FF, user),
                                make_ace(0, 0x13, 0x1F01FF, local_system_sid())}));
  for (const auto& grant : lease.grants) (void)platform.close_handle(grant.handle);
}

TEST(SandboxGrants, RevocationBelowARecursiveGrantChangesOnlyWhatHoldsTheSid) {
  GrantWorld g;
  g.world.make_file("data\\p\\q\\r.txt");
  SimulationPlatform simulation(g.world.config);
  FaultInjectingPlatform platform(simulation, {}, nullptr);
  const Bytes user = *sid_from_string(kTestUserSid);
  const Bytes users = *sid_from_string("S-1-5-32-545");
  const Bytes own = make_ace(0, 0, 0x1F01FF, user);
  SandboxLease lease = g.lease(platform);
  ASSERT_TRUE(apply_policy_grants(platform, lease, g.policy));
  // What a handler may leave: a protected directory naming the run's SID, above a directory
  // whose inherited entries no longer follow from it.
  ASSERT_TRUE(platform.set_named_security_info(
      to_wide_nul(SimWorld::drive("data\\p")), kSeFileObject,
      kDaclSecurityInformation | kProtectedDaclSecurityInformation,
      make_acl(std::vector<Bytes>{own, make_ace(0, 0x3, kReadGrantMask, lease.profile_sid)})));
  g.set_dacl(platform, "data\\p\\q", {own, make_ace(0, 0x13, 0x120089, users)});
  const Bytes below = g.descriptor(platform, "data\\p\\q");

  ASSERT_TRUE(revoke_journal_entries(platform, lease.journal.entries, lease.profile_sid,
                                     lease.scratch_path));
  EXPECT_EQ(entries_of(g.descriptor(platform, "data\\p")), std::vector<Bytes>{own});
  EXPECT_EQ(g.descriptor(platform, "data\\p\\q"), below) << "holds no entry of the SID";
  for (const auto& grant : lease.grants) (void)platform.close_handle(grant.handle);
}

TEST(SandboxGrants, VettingRefusals) {
  GrantWorld g;
  g.world.make_directory("state\\KavorSandboxOther");
  g.world.make_file("state\\KavorSandboxDiscarded\\kept\\doc.txt");
  g.world.make_directory("state\\KavorSandboxDiscardedX");
  g.world.make_directory("tree\\sub");
  g.world.make_file("tree\\sub\\f.txt");
  g.world.make_file("dev\\COM\xC2\xB9");
  g.world.make_file("dev\\CONIN$");
  g.world.make_file("dev\\NUL .txt");
  g.world.make_file("hard1");
  std::filesystem::create_hard_link(g.world.on_disk("hard1"), g.world.on_disk("hard2"));
  std::filesystem::create_directory_symlink(g.world.on_disk("data"), g.world.on_disk("link"));
  g.world.make_directory("linktree");
  std::filesystem::create_symlink(g.world.on_disk("out.txt"), g.world.on_disk("linktree\\l"));
  g.world.make_directory("hardtree");
  std::filesystem::create_hard_link(g.world.on_disk("hard1"), g.world.on_disk("hardtree\\h"));
  g.world.make_file("nulltree\\f");
  // D: is C:\state, a substituted drive: final paths name C:.
  g.world.config.drives[3] = g.world.on_disk("state").string();
  g.world.make_file("shuttree\\in\\f");
  SimulationPlatform platform(g.world.config);
  g.world.null_dacl("nulltree\\f");
  g.set_dacl(platform, "shuttree\\in",
             {make_ace(kAccessDeniedAceType, 0, kFileListDirectory, *sid_from_string(kTestUserSid)),
              make_ace(0, 0, 0x1F01FF, *sid_from_string(kTestUserSid))});
  // An inherit-only denial of listing to the directories below: none, and one that inherits it.
  g.world.make_file("onlyfiles\\f");
  g.world.make_file("withsub\\sub\\f");
  for (const char* tree : {"onlyfiles", "withsub"}) {
    g.set_dacl(
        platform, tree,
        {make_ace(kAccessDeniedAceType, 0xA, kFileListDirectory, *sid_from_string(kTestUserSid)),
         make_ace(0, 0, 0x1F01FF, *sid_from_string(kTestUserSid))});
  }

  struct Case {
    std::string path;
    std::uint32_t mask;
    bool recursive;
    std::optional<SandboxErrorCode> code;
  };
  const std::string run = "D:\\KavorSandbox\\" + kName;
  const std::vector<Case> cases = {
      {"C:\\state\\KavorSandbox", kReadGrantMask, true, SandboxErrorCode::StateScopeForbidden},
      {"C:\\STATE\\kavorsandbox\\x", kReadGrantMask, true, SandboxErrorCode::StateScopeForbidden},
      {"C:\\state\\KavorSandboxOther", kReadGrantMask, true, SandboxErrorCode::StateScopeForbidden},
      {run, kReadGrantMask, true, SandboxErrorCode::StateScopeForbidden},
      {"D:\\KavorSandbox", kReadGrantMask, false, SandboxErrorCode::StateScopeForbidden},
      {run + "\\scratch", kScratchGrantMask, true, std::nullopt},
      // The discard folder and what is in it, under any spelling.
      {"C:\\state\\KavorSandboxDiscarded", kWriteGrantMask, true,
       SandboxErrorCode::StateScopeForbidden},
      {"D:\\KavorSandboxDiscarded", kWriteGrantMask, true, SandboxErrorCode::StateScopeForbidden},
      {"D:\\KavorSandboxDiscarded", kReadGrantMask, true, SandboxErrorCode::StateScopeForbidden},
      {"D:\\KavorSandboxDiscarded", kCwdGrantMask, false, SandboxErrorCode::StateScopeForbidden},
      {"D:\\KavorSandboxDiscarded\\kept\\doc.txt", kWriteGrantMask, true,
       SandboxErrorCode::StateScopeForbidden},
      {"D:\\KavorSandboxDiscarded\\kept\\doc.txt", kCodeGrantMask, false,
       SandboxErrorCode::StateScopeForbidden},
      {"D:\\KavorSandboxDiscarded\\kept", kReadGrantMask, true,
       SandboxErrorCode::StateScopeForbidden},
      {"D:\\KavorSandboxDiscarded\\kept", kCodeParentGrantMask, false,
       SandboxErrorCode::StateScopeForbidden},
      {"D:\\KavorSandboxDiscardedX", kReadGrantMask, true, std::nullopt},
      // Nothing that could delete or move the state root.
      {"C:\\state", kWriteGrantMask, true, SandboxErrorCode::StateScopeForbidden},
      {"C:\\state", kCodeParentGrantMask | kDelete, false, SandboxErrorCode::StateScopeForbidden},
      {"C:\\state", kCodeParentGrantMask | kFileDeleteChild, false,
       SandboxErrorCode::StateScopeForbidden},
      {"C:\\state", kReadGrantMask, false, std::nullopt},
      {"C:\\state", kCodeParentGrantMask, false, std::nullopt},
      {SimWorld::drive(kRun + "\\scratch"), kScratchGrantMask, true, std::nullopt},
      {"C:\\tools", kCodeGrantMask, false, SandboxErrorCode::PathInvalid},
      {"C:\\tools\\h.exe", kCodeParentGrantMask, false, SandboxErrorCode::PathInvalid},
      {"C:\\tools\\h.exe", kReadGrantMask, true, std::nullopt},
      {"C:\\link", kReadGrantMask, true, SandboxErrorCode::PathInvalid},
      {"C:\\link\\c.txt", kReadGrantMask, true, SandboxErrorCode::PathInvalid},
      {"C:\\hard1", kReadGrantMask, true, SandboxErrorCode::PathInvalid},
      {"C:\\nothing", kReadGrantMask, true, SandboxErrorCode::PathInvalid},
      {"C:\\data\\", kReadGrantMask, true, SandboxErrorCode::PathInvalid},
      {"C:\\dev\\COM\xC2\xB9", kReadGrantMask, true, SandboxErrorCode::PathInvalid},
      {"C:\\dev\\CONIN$", kReadGrantMask, true, SandboxErrorCode::PathInvalid},
      {"C:\\dev\\NUL .txt", kReadGrantMask, true, SandboxErrorCode::PathInvalid},
      {"C:\\linktree", kReadGrantMask, true, SandboxErrorCode::PathInvalid},
      {"C:\\linktree", kReadGrantMask, false, std::nullopt},
      {"C:\\hardtree", kWriteGrantMask, true, SandboxErrorCode::PathInvalid},
      {"C:\\nulltree", kReadGrantMask, true, SandboxErrorCode::UnrestrictedDacl},
      {"C:\\shuttree", kWriteGrantMask, true, SandboxErrorCode::PathInvalid},
      {"C:\\onlyfiles", kWriteGrantMask, true, std::nullopt},
      {"C:\\withsub", kWriteGrantMask, true, SandboxErrorCode::PathInvalid},
      {"C:\\tree", kReadGrantMask, true, std::nullopt},
      {"Z:\\unmapped", kReadGrantMask, true, SandboxErrorCode::PathInvalid},
  };
  for (const auto& c : cases) {
    SandboxLease lease = g.lease(platform);
    const auto status = add_grant(platform, lease, c.path, c.mask, c.recursive);
    if (c.code) {
      EXPECT_EQ(status, fail(*c.code)) << c.path;
      EXPECT_TRUE(lease.journal.entries.empty()) << c.path;
    } else {
      EXPECT_TRUE(status) << c.path << " " << error_code_name(status.error());
      EXPECT_EQ(lease.journal.entries.size(), 1U) << c.path;
    }
    for (const auto& grant : lease.grants) (void)platform.close_handle(grant.handle);
  }
  EXPECT_TRUE(is_device_name("com1.log"));
  EXPECT_TRUE(is_device_name("conout$"));
  EXPECT_TRUE(is_device_name("LPT\xC2\xB3"));
  EXPECT_FALSE(is_device_name("COM0"));
  EXPECT_FALSE(is_device_name("CONSOLE"));
  EXPECT_FALSE(is_device_name(".git"));
}

// An object's final path is compared with the path as written the way the file system compares
// names: ordinally, each unit by its simple upper case, in any script; never more loosely.
TEST(SandboxGrants, FinalPathsCompareAsTheFileSystemComparesNames) {
  GrantWorld g;
  SimulationPlatform platform(g.world.config);
  struct Case {
    std::string first;
    std::string second;
    bool same;
  };
  const std::vector<Case> cases = {
      {"\\\\?\\C:\\Data\\A.txt", "c:\\data\\a.TXT", true},
      // Armenian, Georgian, Cherokee, and the Greek final sigma.
      {"C:\\\xD4\xB1\xD4\xB2", "C:\\\xD5\xA1\xD5\xA2", true},
      {"C:\\\xE1\x82\xA0", "C:\\\xE2\xB4\x80", true},
      {"C:\\\xE1\x8E\xA0", "C:\\\xEA\xAD\xB0", true},
      {"C:\\\xCF\x82", "C:\\\xCE\xA3", true},
      {"C:\\\xC4\xB0", "C:\\i", false},
      {"C:\\stra\xC3\x9F"
       "e",
       "C:\\STRASSE", false},
      {"C:\\a", "C:\\b", false},
      {"C:\\a", "C:\\a\\", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_path(platform, c.first, c.second), c.same) << c.first << " " << c.second;
  }
}

TEST(SandboxGrants, APlanTheJournalCannotHoldChangesNothing) {
  GrantWorld g;
  // 2,049 code files in their own directories: 2 + 2 * 2049 = 4,100 entries pass; one more
  // file plans 4,102.
  for (const int count : {2049, 2050}) {
    Policy policy = g.policy;
    policy.read.clear();
    policy.write.clear();
    for (int i = static_cast<int>(policy.code.size()); i < count; ++i) {
      const std::string file = "many\\" + std::to_string(i) + "\\h.exe";
      if (!std::filesystem::exists(g.world.on_disk(file))) g.world.make_file(file);
      policy.code.push_back(SimWorld::drive(file));
    }
    SimulationPlatform simulation(g.world.config);
    FaultInjectingPlatform platform(simulation, {}, nullptr);
    SandboxLease lease = g.lease(platform);
    const auto status = apply_policy_grants(platform, lease, policy);
    if (count == 2049) {
      EXPECT_TRUE(status);
      EXPECT_EQ(lease.journal.entries.size(), 4100U);
      EXPECT_TRUE(revoke_journal_entries(platform, lease.journal.entries, lease.profile_sid,
                                         lease.scratch_path));
    } else {
      EXPECT_EQ(status, fail(SandboxErrorCode::StateInvalid));
      EXPECT_EQ(platform.calls(Operation::MoveFileExW), 0U) << "no journal written";
      EXPECT_EQ(platform.calls(Operation::SetSecurityInfo) +
                    platform.calls(Operation::SetKernelObjectSecurity),
                0U)
          << "no ACL changed";
    }
    for (const auto& grant : lease.grants) (void)platform.close_handle(grant.handle);
    std::filesystem::remove(g.world.on_disk(kRun + "\\journal.json"));
  }
}

// Empty files "0" to "count - 1" in a directory of the world, each with `descriptor` when given.
void make_files(const SimWorld& world, const std::string& directory, int count,
                const Bytes& descriptor = {}) {
  world.make_directory(directory);
  const int base = ::open(world.on_disk(directory).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(base, 0);
  for (int i = 0; i < count; ++i) {
    const int file =
        ::openat(base, std::to_string(i).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    if (!descriptor.empty()) {
      ASSERT_EQ(
          ::fsetxattr(file, kSecurityDescriptorAttribute, descriptor.data(), descriptor.size(), 0),
          0);
    }
    ::close(file);
  }
  ::close(base);
}

// The open-file limit lowered for one scope.
struct OpenFileLimit {
  explicit OpenFileLimit(rlim_t limit) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = limit;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~OpenFileLimit() { (void)::setrlimit(RLIMIT_NOFILE, &saved); }
  OpenFileLimit(const OpenFileLimit&) = delete;
  OpenFileLimit& operator=(const OpenFileLimit&) = delete;
  rlimit saved{};
};

// The vetting walk holds handles for the directories above the object in hand, never for the
// objects beside it: under an open-file limit of 1,024 a directory with 99,999 files below it
// (100,000 objects with itself) is granted and one more file is refused as too large; a tree
// 3,000 levels deep is vetted too.
TEST(SandboxGrants, VettingHoldsHandlesForTheDepthNotTheWidth) {
  GrantWorld g;
  make_files(g.world, "wide", 99'999);
  g.world.make_deep_tree("deep", 3000);
  SimulationPlatform platform(g.world.config);
  const auto grant = [&](const std::string& path) {
    SandboxLease lease = g.lease(platform);
    const auto status = add_grant(platform, lease, SimWorld::drive(path), kReadGrantMask, true);
    for (const auto& granted : lease.grants) (void)platform.close_handle(granted.handle);
    return status;
  };
  {
    const OpenFileLimit limit(1024);
    EXPECT_TRUE(grant("wide"));
    g.world.make_file("wide\\one-more");
    EXPECT_EQ(grant("wide"), fail(SandboxErrorCode::ScopeTooLarge));
  }
  EXPECT_TRUE(grant("deep"));
}

// Below a write entry the revocation takes the run's entries from however many objects the
// handler left there. Below scratch it walks nothing: the removal that follows takes scratch
// whole, so only scratch's own entry is revoked.
TEST(SandboxGrants, RevocationHasNoSizeLimitAndLeavesScratchToItsRemoval) {
  GrantWorld g;
  g.world.make_directory("big");
  SimulationPlatform platform(g.world.config);
  SandboxLease lease = g.lease(platform);
  Policy policy = g.policy;
  policy.write = {SimWorld::drive("big")};
  ASSERT_TRUE(apply_policy_grants(platform, lease, policy));
  const Bytes user = *sid_from_string(kTestUserSid);
  const Bytes acl = make_acl(std::vector<Bytes>{
      make_ace(0, 0, 0x1F01FF, user), make_ace(0, 0x10, kWriteGrantMask, lease.profile_sid)});
  const Bytes with_sid = make_security_descriptor(std::span<const std::uint8_t>(acl));
  make_files(g.world, "big", 100'050, with_sid);
  make_files(g.world, kRun + "\\scratch\\tmp", 3, with_sid);

  {
    // Its handles grow with the depth too, not with the width.
    const OpenFileLimit limit(1024);
    ASSERT_TRUE(revoke_journal_entries(platform, lease.journal.entries, lease.profile_sid,
                                       lease.scratch_path));
  }
  const auto holds_sid = [&](const std::string& object) {
    Bytes descriptor(4096);
    const auto size = ::getxattr(g.world.on_disk(object).c_str(), kSecurityDescriptorAttribute,
                                 descriptor.data(), descriptor.size());
    if (size <= 0) return false;
    descriptor.resize(static_cast<std::size_t>(size));
    const auto aces = entries_of(descriptor);
    return std::any_of(aces.begin(), aces.end(), [&](const Bytes& ace) {
      return equal_sid(*ace_sid(ace), lease.profile_sid);
    });
  };
  int holding = 0;
  for (int i = 0; i < 100'050; ++i) holding += holds_sid("big\\" + std::to_string(i)) ? 1 : 0;
  EXPECT_EQ(holding, 0);
  EXPECT_FALSE(holds_sid(kRun + "\\scratch"));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(holds_sid(kRun + "\\scratch\\tmp\\" + std::to_string(i))) << i;
  }
  for (const auto& grant : lease.grants) (void)platform.close_handle(grant.handle);
}

TEST(SandboxGrants, RevocationBelowAJournaledDirectoryTakesWhatTheHandlerMade) {
  GrantWorld g;
  g.world.make_file("secret");
  SimulationPlatform simulation(g.world.config);
  FaultInjectingPlatform platform(simulation, {}, nullptr);
  SandboxLease lease = g.lease(platform);
  ASSERT_TRUE(apply_policy_grants(platform, lease, g.policy));

  // What a handler may leave below a directory granted recursively: device names, a second
  // hard link, a link out of the tree, and the SID's entries everywhere (inherited on Windows).
  g.world.make_file("data\\con");
  g.world.make_file("data\\a\\NUL .txt");
  g.world.make_file("data\\deep\\er\\x");
  std::filesystem::create_hard_link(g.world.on_disk("data\\c.txt"),
                                    g.world.on_disk("data\\c2.txt"));
  std::filesystem::create_symlink(g.world.on_disk("secret"), g.world.on_disk("data\\a\\out"));
  const std::vector<std::string> made = {"data\\con",         "data\\a\\NUL .txt", "data\\deep",
                                         "data\\deep\\er\\x", "data\\c.txt",       "secret"};
  for (const auto& object : made) g.add_entry(platform, object, lease.profile_sid);
  // And objects whose DACLs the handler set against the user: a directory that denies its owner
  // WRITE_DAC (what is below it is still revoked), a file that denies even READ_CONTROL, and a
  // directory that denies the user its listing (both skipped, not a failure).
  const Bytes owner_rights = *sid_from_string("S-1-3-4");
  const Bytes user = *sid_from_string(kTestUserSid);
  const auto deny = [&](const std::string& object, const Bytes& sid, std::uint32_t mask) {
    auto aces = entries_of(g.descriptor(platform, object));
    aces.insert(aces.begin(), make_ace(kAccessDeniedAceType, 0, mask, sid));
    g.set_dacl(platform, object, aces);
  };
  g.world.make_file("data\\locked");
  g.world.make_file("data\\shut\\in");
  for (const auto* object : {"data\\locked", "data\\shut\\in"}) {
    g.add_entry(platform, object, lease.profile_sid);
  }
  deny("data\\deep", owner_rights, kWriteDac);
  deny("data\\locked", owner_rights, kReadControl | kWriteDac);
  deny("data\\shut", user, kFileListDirectory);

  // Whatever a propagating write would do at a child that refuses the user, the revocation does
  // not depend on it: it writes one object at a time, and the walk takes what is below.
  const auto set_security_calls = platform.calls(Operation::SetSecurityInfo);
  ASSERT_TRUE(revoke_journal_entries(platform, lease.journal.entries, lease.profile_sid,
                                     lease.scratch_path));
  EXPECT_EQ(platform.calls(Operation::SetSecurityInfo), set_security_calls);
  const auto has_sid = [&](const std::string& object) {
    const auto aces = entries_of(*simulation.get_named_security_info(
        to_wide_nul(SimWorld::drive(object)), kSeFileObject, kDaclSecurityInformation));
    return std::any_of(aces.begin(), aces.end(), [&](const Bytes& ace) {
      return equal_sid(*ace_sid(ace), lease.profile_sid);
    });
  };
  for (const auto& object : made) {
    if (object == "data\\deep") continue;  // its owner may not rewrite it
    EXPECT_EQ(has_sid(object), object == "secret") << object << ": links are not followed";
  }
  EXPECT_TRUE(has_sid("data\\deep"));
  EXPECT_TRUE(has_sid("data\\shut\\in"));
  for (const auto& grant : lease.grants) (void)platform.close_handle(grant.handle);
}

TEST(SandboxGrants, RevocationReChecksTheJournaledObjects) {
  GrantWorld g;
  SimulationPlatform platform(g.world.config);
  SandboxLease lease = g.lease(platform);
  ASSERT_TRUE(apply_policy_grants(platform, lease, g.policy));
  for (const auto& grant : lease.grants) (void)platform.close_handle(grant.handle);

  std::filesystem::remove(g.world.on_disk("out.txt"));
  g.world.make_file("keep");  // keeps the old inode from being reused at once
  g.world.make_file("out.txt");
  EXPECT_EQ(revoke_journal_entries(platform, lease.journal.entries, lease.profile_sid,
                                   lease.scratch_path),
            fail(SandboxErrorCode::StateObjectChanged));
  std::filesystem::remove(g.world.on_disk("out.txt"));
  EXPECT_EQ(revoke_journal_entries(platform, lease.journal.entries, lease.profile_sid,
                                   lease.scratch_path),
            fail(SandboxErrorCode::PathInvalid));
}

// The run as state preparation drives it: the empty journal first, then the grants.
SandboxStatus prepare_and_grant(Platform& platform, const GrantWorld& g) {
  SandboxLease lease = g.lease(platform);
  if (auto s = write_journal(platform, lease.run_directory, lease.journal); !s) return s;
  auto status = apply_policy_grants(platform, lease, g.policy);
  for (const auto& grant : lease.grants) (void)platform.close_handle(grant.handle);
  return status;
}

// A real child process runs the grants and kills itself right after each platform call from
// the start of the full journal's write to the last grant; whatever journal it leaves restores
// every descriptor.
TEST(SandboxGrants, CrashAtEveryCallBetweenJournalAndLastGrantIsRecoverable) {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  {
    GrantWorld g;
    FILE* trace = std::tmpfile();
    SimulationPlatform simulation(g.world.config);
    FaultInjectingPlatform platform(simulation, {}, nullptr, dup(fileno(trace)));
    ASSERT_TRUE(prepare_and_grant(platform, g));
    std::rewind(trace);
    char line[256];
    std::uint64_t last_create = 0;
    int flushes = 0;
    while (std::fgets(line, sizeof(line), trace) != nullptr) {
      const std::string text = line;
      const auto n = std::stoull(text);
      if (text.find(" CreateFileW ") != std::string::npos) last_create = n;
      // The second flush belongs to the full journal, whose pending file was the last create.
      if (text.find(" FlushFileBuffers ") != std::string::npos && ++flushes == 2) {
        first = last_create;
      }
      if (text.find(" SetSecurityInfo ") != std::string::npos ||
          text.find(" SetKernelObjectSecurity ") != std::string::npos) {
        last = n;
      }
    }
    std::fclose(trace);
  }
  ASSERT_GT(first, 0U);
  ASSERT_GT(last, first);

  int points = 0;
  for (std::uint64_t n = first; n <= last; ++n) {
    GrantWorld g;
    SimulationPlatform observer(g.world.config);
    const auto before = g.snapshot(observer);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      setenv(kSimulationCrashVariable, ("@" + std::to_string(n)).c_str(), 1);
      SimulationPlatform simulation(g.world.config);
      auto platform = FaultInjectingPlatform::from_environment(simulation);
      if (!platform) _exit(3);
      (void)prepare_and_grant(**platform, g);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "call " << n;
    ++points;

    const auto journal = read_journal(observer, SimWorld::drive(kRun), kName);
    ASSERT_TRUE(journal) << "call " << n;
    const Bytes sid = *derive_profile_sid(observer, kName);
    ASSERT_TRUE(revoke_journal_entries(observer, journal->entries, sid,
                                       SimWorld::drive(kRun + "\\scratch")))
        << "call " << n;
    EXPECT_EQ(g.snapshot(observer), before) << "call " << n;
  }
  std::printf("crash points tried: %d\n", points);
  EXPECT_GT(points, 10);
}

}  // namespace
}  // namespace kavor::sandbox
