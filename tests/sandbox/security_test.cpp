// Tests of profile names and profiles, token information, and the state directory DACL.

#include "core/security.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/acl.hpp"
#include "core/grants.hpp"
#include "core/security_descriptor.hpp"
#include "fake_platform.hpp"
#include "platform/fault_injection.hpp"
#include "sim_world.hpp"

namespace kavor::sandbox {
namespace {

TEST(SandboxSecurity, ProfileNames) {
  // A profile name is "kavor-" and exactly 32 lowercase hex digits; each bad text breaks one part:
  // uppercase digits, 31 or 33 digits, a capital K, an underscore, a non-hex g, or no text.
  EXPECT_TRUE(is_profile_name("kavor-0123456789abcdef0123456789abcdef"));
  for (const char* bad :
       {"kavor-0123456789ABCDEF0123456789ABCDEF", "kavor-0123456789abcdef0123456789abcde",
        "kavor-0123456789abcdef0123456789abcdef0", "Kavor-0123456789abcdef0123456789abcdef",
        "kavor_0123456789abcdef0123456789abcdef", "kavor-0123456789abcdef0123456789abcdeg", ""}) {
    EXPECT_FALSE(is_profile_name(bad)) << bad;
  }

  SimWorld world;
  // Both platforms share one config with seed 7, so their random streams start alike.
  world.config.random_seed = 7;
  SimulationPlatform first(world.config);
  SimulationPlatform second(world.config);
  const auto name = new_profile_name(first);
  ASSERT_TRUE(name);
  EXPECT_TRUE(is_profile_name(*name));
  // The second platform's first name equals the first platform's first name.
  EXPECT_EQ(new_profile_name(second), name) << "a seeded world repeats itself";
  // A further draw from the first platform comes from its advanced stream, so it differs.
  EXPECT_NE(new_profile_name(first), name);

  FaultPlan plan;
  // The first random-generation call fails, which surfaces as RandomFailed.
  plan.failures = *parse_fail_rules("BCryptGenRandom#1");
  FaultInjectingPlatform failing(first, plan, nullptr);
  EXPECT_EQ(new_profile_name(failing), fail(SandboxErrorCode::RandomFailed));
}

TEST(SandboxSecurity, ProfilesCreateDeriveDelete) {
  SimWorld world;
  SimulationPlatform platform(world.config);
  const std::string name = "kavor-00112233445566778899aabbccddeeff";
  const auto created = create_profile(platform, name);
  ASSERT_TRUE(created);
  // The profile's SID is an AppContainer SID; rfind at position 0 tests the "S-1-15-2-" prefix.
  EXPECT_EQ(sid_to_string(*created).rfind("S-1-15-2-", 0), 0U);
  // Deriving from the name alone gives the same SID that creation returned.
  EXPECT_EQ(derive_profile_sid(platform, name), created);
  // Creating an existing profile again fails.
  EXPECT_EQ(create_profile(platform, name), fail(SandboxErrorCode::ProfileCreateFailed));
  EXPECT_TRUE(delete_profile(platform, name));
  EXPECT_TRUE(delete_profile(platform, name)) << "a missing profile counts as deleted";

  FaultPlan plan;
  // The first deletion fails with the default injected error, the second with 0x80070002, and the
  // first derivation fails too.
  plan.failures = *parse_fail_rules(
      "DeleteAppContainerProfile#1,DeleteAppContainerProfile#2=0x80070002,"
      "DeriveAppContainerSidFromAppContainerName#1");
  FaultInjectingPlatform failing(platform, plan, nullptr);
  EXPECT_EQ(delete_profile(failing, name), fail(SandboxErrorCode::ProfileCleanupFailed));
  // The second deletion's injected 0x80070002 still counts as deleted.
  EXPECT_TRUE(delete_profile(failing, name));
  EXPECT_EQ(derive_profile_sid(failing, name), fail(SandboxErrorCode::ProfileSidFailed));

  // A text that is not a profile name never reaches the platform.
  const std::string upper = "kavor-00112233445566778899AABBCCDDEEFF";
  // Uppercase hex breaks the name rule, so each call returns StateInvalid before it reaches the
  // platform.
  EXPECT_EQ(create_profile(failing, upper), fail(SandboxErrorCode::StateInvalid));
  EXPECT_EQ(derive_profile_sid(failing, upper), fail(SandboxErrorCode::StateInvalid));
  EXPECT_EQ(delete_profile(failing, upper), fail(SandboxErrorCode::StateInvalid));
  EXPECT_EQ(failing.calls(Operation::CreateAppContainerProfile), 0U);
}

// A token whose information has a chosen reported size.
class SizedToken final : public UnimplementedPlatform {
 public:
  // Reports `size` as the information length on every call, whatever the buffer.
  explicit SizedToken(std::uint32_t size) : size_(size) {}
  WinStatus get_token_information(Handle, std::uint32_t, std::span<std::uint8_t> buffer,
                                  std::uint32_t& length) override {
    length = size_;
    ++calls;
    // The first call probes with a short buffer and learns the length from the insufficient-buffer
    // error.
    if (buffer.size() < size_) return std::unexpected(kErrorInsufficientBuffer);
    // The second call's buffer comes from 8-byte words, so it must be 8-byte aligned.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % 8, 0U);
    // With fail_second set, the full-sized query fails with access denied.
    if (fail_second) return std::unexpected(kErrorAccessDenied);
    return {};
  }
  bool fail_second = false;
  int calls = 0;

 private:
  std::uint32_t size_;
};

TEST(SandboxSecurity, TokenInformationSizeBounds) {
  // Sizes below 4 or above 65536 are refused after the probe alone, so exactly one call is made.
  for (const std::uint32_t size : {0U, 3U, 65537U}) {
    SizedToken token(size);
    EXPECT_EQ(query_token_information(token, 8, 1), fail(SandboxErrorCode::TokenInvalid)) << size;
    EXPECT_EQ(token.calls, 1);
  }
  // At the bounds and between, the information keeps its reported size in 8-byte words rounded up:
  // 13 bytes take (13 + 7) / 8 = 2 words, 65536 take 8192.
  for (const std::uint32_t size : {4U, 13U, 65536U}) {
    SizedToken token(size);
    const auto information = query_token_information(token, 8, 1);
    ASSERT_TRUE(information) << size;
    EXPECT_EQ(information->size, size);
    EXPECT_EQ(information->words.size(), (size + 7) / 8);
  }
  SizedToken failing(16);
  failing.fail_second = true;
  // A probe that succeeds and a second call that fails give TokenQueryFailed.
  EXPECT_EQ(query_token_information(failing, 8, 1), fail(SandboxErrorCode::TokenQueryFailed));

  // The SID of a TOKEN_USER must lie inside the buffer.
  TokenInformation outside;
  // Four zeroed words make a 32-byte buffer in which token_user_sid finds no SID inside its
  // bounds.
  outside.words.assign(4, 0);
  outside.size = 32;
  EXPECT_FALSE(token_user_sid(outside));
}

TEST(SandboxSecurity, UserSidString) {
  SimWorld world;
  SimulationPlatform platform(world.config);
  EXPECT_EQ(current_user_sid_string(platform), kTestUserSid);
  for (const auto& [rule, code] : std::vector<std::pair<std::string, SandboxErrorCode>>{
           {"OpenProcessToken#1", SandboxErrorCode::TokenOpenFailed},
           {"GetTokenInformation#2", SandboxErrorCode::TokenQueryFailed}}) {
    FaultPlan plan;
    plan.failures = *parse_fail_rules(rule);
    FaultInjectingPlatform failing(platform, plan, nullptr);
    EXPECT_EQ(current_user_sid_string(failing), fail(code)) << rule;
    // Close calls equal open calls, less the failed open that produced no handle.
    EXPECT_EQ(failing.calls(Operation::CloseHandle),
              failing.calls(Operation::OpenProcessToken) - (rule == "OpenProcessToken#1" ? 1 : 0))
        << "the token is closed on every path";
  }
}

TEST(SandboxSecurity, StateDirectoryDaclAndItsVerification) {
  SimWorld world;
  const std::string path = SimWorld::drive("state");
  const auto wide = to_wide_nul(path);
  SimulationPlatform platform(world.config);
  const Bytes user = *sid_from_string(kTestUserSid);

  // The directory is created with the descriptor, and its DACL is then read back from the
  // platform, not from the bytes passed in.
  const auto made_with = state_directory_descriptor(platform);
  ASSERT_TRUE(made_with);
  ASSERT_TRUE(platform.create_directory(wide, *made_with));
  const auto descriptor =
      platform.get_named_security_info(wide, kSeFileObject, kDaclSecurityInformation);
  ASSERT_TRUE(descriptor);
  const auto view = parse_security_descriptor(*descriptor);
  ASSERT_TRUE(view && view->dacl);
  // The stored DACL keeps the protected bit and equals the DACL built for the user.
  EXPECT_EQ(view->control & kSeDaclProtected, kSeDaclProtected);
  EXPECT_EQ(Bytes(view->dacl->begin(), view->dacl->end()), state_directory_dacl(user));
  EXPECT_TRUE(verify_state_directory_acl(platform, path));

  const Bytes admins = *sid_from_string("S-1-5-32-544");
  const auto with = [](std::vector<Bytes> aces) { return make_acl(aces); };
  struct Case {
    std::string name;
    std::optional<Bytes> dacl;  // none: a null DACL
    bool accepted;
  };
  // The cases run in order on one directory, each replacing the last DACL: empty or allow-only
  // ACLs for the user and SYSTEM pass whatever their masks; a null DACL, a deny entry, or an allow
  // for Administrators fails.
  const std::vector<Case> cases = {
      {"no entries", with({}), true},
      {"several allow entries, any masks",
       with({make_ace(0, 0, 1, user), make_ace(0, 0x13, 0x1F01FF, local_system_sid()),
             make_ace(0, 3, 0x120089, user)}),
       true},
      {"null DACL", std::nullopt, false},
      {"deny entry for the user", with({make_ace(1, 0, 1, user)}), false},
      {"allow entry for Administrators", with({make_ace(0, 0, 1, user), make_ace(0, 0, 1, admins)}),
       false},
  };
  for (const auto& c : cases) {
    // The setter refuses empty DACL bytes, so a null DACL is planted directly in the world.
    if (c.dacl) {
      ASSERT_TRUE(
          platform.set_named_security_info(wide, kSeFileObject, kDaclSecurityInformation, *c.dacl));
    } else {
      world.null_dacl("state");
    }
    EXPECT_EQ(verify_state_directory_acl(platform, path).has_value(), c.accepted) << c.name;
  }

  // No DACL bytes are refused at the interface rather than read as a null DACL (full access for
  // everyone); "no access" is an empty ACL.
  ASSERT_TRUE(
      platform.set_named_security_info(wide, kSeFileObject, kDaclSecurityInformation, with({})));
  EXPECT_EQ(platform.set_named_security_info(wide, kSeFileObject, kDaclSecurityInformation, {}),
            std::unexpected(kErrorInvalidParameter));
  // The handle-based and kernel-object setters refuse empty bytes too; the directory is opened
  // with backup semantics to get a handle to it.
  const auto handle =
      platform.create_file(wide, kObjectHandleAccess, 7, kOpenExisting, kFileFlagBackupSemantics);
  ASSERT_TRUE(handle);
  EXPECT_EQ(platform.set_security_info(*handle, kSeFileObject, kDaclSecurityInformation, {}),
            std::unexpected(kErrorInvalidParameter));
  EXPECT_EQ(platform.set_kernel_object_security(*handle, kDaclSecurityInformation, {}),
            std::unexpected(kErrorInvalidParameter));
  (void)platform.close_handle(*handle);
  // The refused calls left the empty ACL set above in place, and it still passes.
  EXPECT_TRUE(verify_state_directory_acl(platform, path));

  FaultPlan plan;
  plan.failures = *parse_fail_rules("GetNamedSecurityInfoW#1");
  FaultInjectingPlatform failing(platform, plan, nullptr);
  // A failed descriptor read counts as an invalid state ACL.
  EXPECT_EQ(verify_state_directory_acl(failing, path), fail(SandboxErrorCode::StateAclInvalid));
}

// A world whose drive root has a volume root's DACL, with the state directories' descriptor.
class SandboxStateFolder : public testing::Test {
 protected:
  // describe_drive gives the drive root its DACL; the state descriptor is built once per test and
  // shared by every case.
  void SetUp() override {
    world.describe_drive();
    auto made = state_directory_descriptor(platform);
    ASSERT_TRUE(made);
    descriptor = std::move(*made);
  }
  SimWorld world;
  SimulationPlatform platform{world.config};
  Bytes descriptor;
};

// A directory that must inherit nothing passes only with a protected DACL of its own; the
// state root's rule looks at the entries alone.
TEST_F(SandboxStateFolder, ThatInheritsIsRefusedWhereInheritanceIsNot) {
  // The DACL written straight onto a directory is the one the state descriptor carries, so the
  // cases differ only in the protected bit and in inheritance.
  const Bytes own_dacl = state_directory_dacl(*sid_from_string(kTestUserSid));
  const auto set_own = [&](const std::string& relative, std::uint16_t control) {
    world.make_directory(relative);
    // The descriptor bytes are stored as the directory's attribute directly, without the
    // platform's create call.
    world.set_descriptor_attribute(
        relative, make_security_descriptor(std::span<const std::uint8_t>(own_dacl), control));
  };
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    bool accepted_when_refused;
  };
  const std::vector<Case> cases = {
      {"made with the state descriptor",
       [&](const std::string& relative) {
         ASSERT_TRUE(platform.create_directory(to_wide_nul(SimWorld::drive(relative)), descriptor));
       },
       true},
      {"the same DACL of its own, protected",
       [&](const std::string& relative) { set_own(relative, kSeDaclProtected); }, true},
      {"the same DACL of its own, not protected",
       [&](const std::string& relative) { set_own(relative, 0); }, false},
      {"no DACL of its own: the drive's, inherited",
       [&](const std::string& relative) { world.make_directory(relative); }, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each case gets its own directory d0, d1, … under the drive root, which all of them may
    // inherit from.
    const std::string relative = "d" + std::to_string(i);
    cases[i].make(relative);
    const std::string path = SimWorld::drive(relative);
    // With inheritance allowed every case passes, even the one that only inherits the drive's
    // DACL.
    EXPECT_TRUE(verify_state_directory_acl(platform, path, StateInheritance::Allowed))
        << cases[i].name;
    // With inheritance refused, only directories with a protected DACL of their own pass.
    EXPECT_EQ(verify_state_directory_acl(platform, path, StateInheritance::Refused).has_value(),
              cases[i].accepted_when_refused)
        << cases[i].name;
  }
}

// The descriptor is part of the call: a malformed one makes no directory.
TEST_F(SandboxStateFolder, MadeWithADescriptorHoldsItOrIsNotMade) {
  Bytes malformed = descriptor;
  // Dropping the last 4 bytes leaves the descriptor shorter than its contents need, so creation
  // fails and nothing appears on disk.
  malformed.resize(malformed.size() - 4);
  EXPECT_EQ(platform.create_directory(u"C:\\bad", malformed),
            std::unexpected(kErrorInvalidSecurityDescriptor));
  EXPECT_FALSE(std::filesystem::exists(world.on_disk("bad")));

  ASSERT_TRUE(platform.create_directory(u"C:\\good", descriptor));
  // The stored attribute equals the descriptor bytes passed in.
  EXPECT_EQ(world.descriptor_attribute("good"), descriptor);
}

TEST(SandboxSecurity, EnabledCapabilityNeedsExactlyTheEnabledBit) {
  const Bytes capability = *sid_from_string("S-1-15-3-1024-1");
  const Bytes other = *sid_from_string("S-1-15-3-1024-2");
  // The match is by SID, so another capability listed first does not stop the search, and
  // attributes of 4 qualify.
  EXPECT_TRUE(find_enabled_capability(std::vector<SidAndAttributes>{{other, 4}, {capability, 4}},
                                      capability));
  // Attributes of 6 carry a bit beyond 4, so the capability does not count as enabled.
  EXPECT_FALSE(find_enabled_capability(std::vector<SidAndAttributes>{{capability, 6}}, capability));
  EXPECT_FALSE(find_enabled_capability(std::vector<SidAndAttributes>{{other, 4}}, capability));
}

// The per-user lock's boundary label: the caller's own below medium, medium at or above it (an
// elevated caller's high label too); nothing for a SID that is no integrity label.
TEST(SandboxSecurity, LockLabelIsTheLowerOfTheCallersOwnAndMedium) {
  // Labels whose value is at most 8192 are kept, higher ones from 8448 to 16384 drop to 8192, and
  // SIDs outside S-1-16 or with two sub-authorities give no label.
  const std::pair<const char*, const char*> cases[] = {
      {"S-1-16-0", "S-1-16-0"},        {"S-1-16-4096", "S-1-16-4096"},
      {"S-1-16-8192", "S-1-16-8192"},  {"S-1-16-8448", "S-1-16-8192"},
      {"S-1-16-12288", "S-1-16-8192"}, {"S-1-16-16384", "S-1-16-8192"},
      {"S-1-5-18", nullptr},           {"S-1-16-4096-1", nullptr},
  };
  for (const auto& [own, expected] : cases) {
    const auto label = lock_integrity_label(*sid_from_string(own));
    if (expected == nullptr) {
      EXPECT_FALSE(label) << own;
    } else {
      ASSERT_TRUE(label) << own;
      EXPECT_EQ(sid_to_string(*label), expected) << own;
    }
  }
}

}  // namespace
}  // namespace kavor::sandbox
