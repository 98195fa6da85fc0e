// Tests of SID, ACL and security descriptor bytes against fixed vectors.

#include <gtest/gtest.h>

#include "core/acl.hpp"
#include "core/security_descriptor.hpp"
#include "core/sid.hpp"
#include "test_aces.hpp"

namespace kavor::sandbox {
namespace {

// The SID S-1-5-18 as bytes: revision 1, one sub-authority, the 6-byte big-endian authority 5,
// then the sub-authority 18 (0x12) as a little-endian 32-bit word, 12 bytes in all; the builder,
// the parser and the predicate are each checked against it.
const Bytes kLocalSystem = {0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x12, 0x00, 0x00, 0x00};

TEST(SandboxSid, FixedByteVectorsAndStrings) {
  EXPECT_EQ(local_system_sid(), kLocalSystem);
  EXPECT_EQ(sid_from_string("S-1-5-18"), kLocalSystem);
  EXPECT_TRUE(is_local_system_sid(kLocalSystem));
  // Five sub-authorities 21, 1, 2, 3 and 1001 follow the 8-byte header, each little-endian, so
  // 1001 = 0x3E9 appears as E9 03 00 00 and the SID is 8 + 5 × 4 = 28 bytes long.
  const Bytes user = {0x01, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x15, 0x00,
                      0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
                      0x03, 0x00, 0x00, 0x00, 0xE9, 0x03, 0x00, 0x00};
  EXPECT_EQ(sid_from_string("S-1-5-21-1-2-3-1001"), user);
  EXPECT_EQ(sid_to_string(user), "S-1-5-21-1-2-3-1001");
  EXPECT_EQ(sid_sub_authority_count(user), 5U);
  // Sub-authority indexes are zero-based: index 4 is the fifth and last one, 1001.
  EXPECT_EQ(sid_sub_authority(user, 4), 1001U);
  EXPECT_FALSE(is_local_system_sid(user));
  // Mandatory-label and AppContainer forms round-trip too; 4294967295 is the largest value a
  // 32-bit sub-authority holds, so it must parse without overflow.
  EXPECT_EQ(sid_to_string(*sid_from_string("S-1-16-4096")), "S-1-16-4096");
  EXPECT_EQ(sid_to_string(*sid_from_string("S-1-15-2-4294967295")), "S-1-15-2-4294967295");

  // Each text must be refused: empty or cut-off forms, revision 2, a lowercase prefix, a leading
  // zero, an embedded space, a sub-authority of 2^32 that overflows 32 bits, an authority of 2^48
  // that overflows the 6-byte field, and sixteen sub-authorities.
  for (const char* bad :
       {"", "S-1", "S-1-", "S-1-5-", "S-2-5-18", "s-1-5-18", "S-1-05-18", "S-1-5-4294967296",
        "S-1-5- 18", "S-1-281474976710656", "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16"}) {
    EXPECT_FALSE(sid_from_string(bad)) << bad;
  }
  // Fifteen sub-authorities is the most accepted, one fewer than the refused text in the loop
  // above.
  EXPECT_TRUE(sid_from_string("S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15"));

  // The declared count needs 8 + 1 × 4 = 12 bytes but only the 8-byte header is given.
  EXPECT_FALSE(is_valid_sid(Bytes{0x01, 0x01, 0, 0, 0, 0, 0, 5}));  // count says one more
  EXPECT_FALSE(is_valid_sid(Bytes{0x02, 0x00, 0, 0, 0, 0, 0, 5}));  // revision 2
  // The length comes from the header, 8 + 0 × 4 = 8, so trailing bytes such as the 0xAA are
  // ignored.
  EXPECT_EQ(sid_length(Bytes{0x01, 0x00, 0, 0, 0, 0, 0, 5, 0xAA}), 8U);
  // Empty inputs are not valid SIDs, so they never compare equal even though their bytes match.
  EXPECT_FALSE(equal_sid(Bytes{}, Bytes{}));
}

TEST(SandboxAcl, FixedByteVectorsAndLimits) {
  // The entry is a 4-byte header (type, flags, 16-bit size 0x14 = 20), the little-endian mask FF
  // 01 1F 00, then the 12-byte SID: 4 + 4 + 12 = 20 bytes.
  const Bytes ace = make_ace(kAccessAllowedAceType, 0x13, 0x1F01FF, kLocalSystem);
  const Bytes expected_ace = {0x00, 0x13, 0x14, 0x00, 0xFF, 0x01, 0x1F, 0x00, 0x01, 0x01,
                              0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x12, 0x00, 0x00, 0x00};
  EXPECT_EQ(ace, expected_ace);
  const Bytes acl = make_acl(std::vector<Bytes>{ace});
  // The ACL header holds the revision, a pad byte, the 16-bit total size 0x1C = 8 + 20 = 28, the
  // 16-bit entry count 1 and two zero bytes, then the entry.
  Bytes expected_acl = {0x02, 0x00, 0x1C, 0x00, 0x01, 0x00, 0x00, 0x00};
  expected_acl.insert(expected_acl.end(), expected_ace.begin(), expected_ace.end());
  EXPECT_EQ(acl, expected_acl);

  // The declared size equals the bytes the header and entry use, so nothing is free.
  const auto info = acl_size_information(acl);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ace_count, 1U);
  EXPECT_EQ(info->bytes_in_use, 28U);
  EXPECT_EQ(info->bytes_free, 0U);
  const auto first = get_ace(acl, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(ace_mask(*first), 0x1F01FFU);
  EXPECT_EQ(ace_flags(*first), 0x13);
  EXPECT_TRUE(equal_sid(*ace_sid(*first), kLocalSystem));
  // Index 1 is past the only entry, so nothing is returned instead of bytes read beyond the ACL.
  EXPECT_FALSE(get_ace(acl, 1));

  Bytes overrun = acl;
  // The second claimed entry would have to start at byte 28, where the ACL ends, so the size query
  // fails rather than read past it.
  overrun[4] = 2;  // two entries claimed, one present
  EXPECT_FALSE(acl_size_information(overrun));
  Bytes short_size = acl;
  // A declared size of 27 is one byte short of the 28 the header and entry occupy, so the ACL is
  // refused.
  short_size[2] = 0x1B;
  EXPECT_FALSE(acl_size_information(short_size));

  // InitializeAcl and AddAce: sizes must be multiples of 4, entries must fit.
  EXPECT_FALSE(AclBuilder::initialize(30, kAclRevisionDs));
  // Four bytes cannot hold the 8-byte ACL header.
  EXPECT_FALSE(AclBuilder::initialize(4, kAclRevisionDs));
  // 0x10000 is one past the largest value the 16-bit size field can hold.
  EXPECT_FALSE(AclBuilder::initialize(0x10000, kAclRevisionDs));
  // Revision 3 is refused where kAclRevisionDs is accepted.
  EXPECT_FALSE(AclBuilder::initialize(28, 3));
  // 44 bytes leave 36 after the header: one 20-byte entry, then 16 free bytes, too few for a
  // second copy.
  auto builder = AclBuilder::initialize(44, kAclRevisionDs);
  ASSERT_TRUE(builder);
  EXPECT_TRUE(builder->add_ace(ace));
  EXPECT_FALSE(builder->add_ace(ace)) << "only 16 bytes left of 44";
  // An 8-byte SID makes a 4 + 4 + 8 = 16-byte entry that fills the last 16 bytes exactly, so use
  // reaches 44 with nothing free.
  EXPECT_TRUE(builder->add_access_allowed_ace_ex(0, 0x1200A9, Bytes{1, 0, 0, 0, 0, 0, 0, 1}));
  const auto built = acl_size_information(builder->bytes());
  ASSERT_TRUE(built);
  EXPECT_EQ(built->ace_count, 2U);
  EXPECT_EQ(built->bytes_in_use, 44U);
  EXPECT_EQ(built->bytes_free, 0U);
  // The first byte is the revision passed to initialize.
  EXPECT_EQ(builder->bytes()[0], kAclRevisionDs);
}

// The AppContainer half of a DELETE check: the first entry of the run's SID or of ALL
// RESTRICTED APPLICATION PACKAGES that names the right decides; a capability's deny refuses;
// what cannot be evaluated refuses, and conditional or object allows grant nothing.
TEST(SandboxAcl, AppContainerHalfOfAnAccessCheck) {
  const Bytes app = *sid_from_string("S-1-15-2-1-2-3-4-5-6-7");
  const Bytes other_app = *sid_from_string("S-1-15-2-9-9-9-9-9-9-9");
  const Bytes restricted = *sid_from_string("S-1-15-2-2");
  const Bytes all_packages = *sid_from_string("S-1-15-2-1");
  const Bytes capability = *sid_from_string("S-1-15-3-1024-1-2");
  const Bytes user = *sid_from_string("S-1-5-21-1-2-3-1001");
  const Bytes everyone = *sid_from_string("S-1-1-0");
  constexpr std::uint32_t kDeleteRight = 0x10000;
  constexpr std::uint32_t kGenericAll = 0x10000000;
  // The helpers build plain allow and deny entries with no flags by default, so a case names
  // inheritance bits only when it tests them.
  const auto allow = [](const Bytes& sid, std::uint32_t mask, std::uint8_t flags = 0) {
    return make_ace(kAccessAllowedAceType, flags, mask, sid);
  };
  const auto deny = [](const Bytes& sid, std::uint32_t mask, std::uint8_t flags = 0) {
    return make_ace(kAccessDeniedAceType, flags, mask, sid);
  };
  // Each case lists its entries in ACL order and whether the DELETE right survives the
  // AppContainer half of the check for app.
  const struct {
    const char* name;
    std::vector<Bytes> aces;
    bool allowed;
  } cases[] = {
      {"no entries", {}, false},
      {"the run's SID", {allow(app, kDeleteRight)}, true},
      {"inherited", {allow(app, 0x1301DF, kInheritedAce | kObjectInheritAce)}, true},
      {"restricted packages", {allow(restricted, kDeleteRight)}, true},
      {"GENERIC_ALL", {allow(app, kGenericAll)}, true},
      {"another right only", {allow(app, 0x1201BF)}, false},
      {"user, Everyone, all packages",
       {allow(user, 0x1F01FF), allow(everyone, 0x1F01FF), allow(all_packages, 0x1F01FF)},
       false},
      {"another AppContainer", {allow(other_app, 0x1F01FF)}, false},
      {"a capability's allow", {allow(capability, 0x1F01FF)}, false},
      {"deny first", {deny(app, kDeleteRight), allow(app, kDeleteRight)}, false},
      {"restricted packages denied",
       {deny(restricted, kDeleteRight), allow(app, kDeleteRight)},
       false},
      {"a capability's deny first", {deny(capability, kDeleteRight), allow(app, 0x1F01FF)}, false},
      {"allow before a deny", {allow(app, kDeleteRight), deny(restricted, kDeleteRight)}, true},
      {"a deny of other rights", {deny(app, 0x2), allow(app, kDeleteRight)}, true},
      {"inherit-only allow",
       {allow(app, kDeleteRight, kInheritOnlyAce | kObjectInheritAce)},
       false},
      {"inherit-only deny",
       {deny(app, kDeleteRight, kInheritOnlyAce | kContainerInheritAce), allow(app, kDeleteRight)},
       true},
      {"the user's deny", {deny(user, kDeleteRight), allow(app, kDeleteRight)}, true},
      // Entries whose condition or object type the rule cannot evaluate.
      {"a conditional deny of the packages first",
       {conditional_ace(kAccessDeniedCallbackAceType, kDeleteRight, restricted),
        allow(app, kDeleteRight)},
       false},
      {"an object deny of the packages first",
       {object_ace(kAccessDeniedObjectAceType, kDeleteRight, restricted), allow(app, kDeleteRight)},
       false},
      {"an object deny of the run's SID with an object type",
       {object_ace(kAccessDeniedObjectAceType, kDeleteRight, app, kObjectTypePresent),
        allow(app, kDeleteRight)},
       false},
      {"an object deny of the user with an object type",
       {object_ace(kAccessDeniedObjectAceType, kDeleteRight, user, kObjectTypePresent),
        allow(app, kDeleteRight)},
       true},
      // The SID lies past both GUIDs when the flags name both.
      {"an object deny of the user with an inherited object type",
       {object_ace(kAccessDeniedObjectAceType, kDeleteRight, user, kInheritedObjectTypePresent),
        allow(app, kDeleteRight)},
       true},
      {"an object deny of the user with both object types",
       {object_ace(kAccessDeniedObjectAceType, kDeleteRight, user,
                   kObjectTypePresent | kInheritedObjectTypePresent),
        allow(app, kDeleteRight)},
       true},
      {"an object deny of the packages with an inherited object type",
       {object_ace(kAccessDeniedObjectAceType, kDeleteRight, restricted,
                   kInheritedObjectTypePresent),
        allow(app, kDeleteRight)},
       false},
      {"an object deny of the packages with both object types",
       {object_ace(kAccessDeniedObjectAceType, kDeleteRight, restricted,
                   kObjectTypePresent | kInheritedObjectTypePresent),
        allow(app, kDeleteRight)},
       false},
      {"a conditional deny of other rights",
       {conditional_ace(kAccessDeniedCallbackAceType, 0x2, restricted), allow(app, kDeleteRight)},
       true},
      {"a conditional allow grants nothing",
       {conditional_ace(kAccessAllowedCallbackAceType, kDeleteRight, app)},
       false},
      {"an object allow grants nothing", {object_ace(5, kDeleteRight, app)}, false},
      {"a conditional allow, then an allow",
       {conditional_ace(kAccessAllowedCallbackAceType, kDeleteRight, app),
        allow(app, kDeleteRight)},
       true},
      {"an unknown type naming the right",
       {make_ace(0x11, 0, kDeleteRight, app), allow(app, kDeleteRight)},
       false},
      {"an unknown type naming other rights",
       {make_ace(0x11, 0, 0x2, app), allow(app, kDeleteRight)},
       true},
      {"an unreadable SID naming the right",
       {make_ace(kAccessDeniedAceType, 0, kDeleteRight, Bytes{1, 5, 0, 0}),
        allow(app, kDeleteRight)},
       false},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh ACL built from its own entries, so no case depends on another.
    const Bytes acl = make_acl(c.aces);
    EXPECT_EQ(appcontainer_allows(std::span<const std::uint8_t>(acl), app, kDeleteRight), c.allowed)
        << c.name;
  }
  // With no DACL at all the right is granted, unlike an empty DACL, which the first case refuses.
  EXPECT_TRUE(appcontainer_allows(std::nullopt, app, kDeleteRight)) << "a null DACL";
  // This header claims 0x40 = 64 bytes and one entry while only 8 bytes exist, so the ACL cannot
  // be read and the check refuses.
  const Bytes broken = {0x02, 0x00, 0x40, 0x00, 0x01, 0x00, 0x00, 0x00};
  EXPECT_FALSE(appcontainer_allows(std::span<const std::uint8_t>(broken), app, kDeleteRight));
}

TEST(SandboxSecurityDescriptor, SelfRelativeLayout) {
  // An empty ACL is only its 8-byte header.
  const Bytes acl = make_acl(std::vector<Bytes>{});
  const Bytes descriptor =
      make_security_descriptor(std::span<const std::uint8_t>(acl), kSeDaclProtected);
  // Self-relative layout: revision 1, a pad byte, the little-endian control word, then the owner,
  // group, SACL and DACL offsets; only the DACL offset is set, 0x14 = 20, right after the 20-byte
  // header, and the 8-byte ACL ends the descriptor at 28 bytes.
  const Bytes expected = {0x01, 0x00, 0x04, 0x90, 0,    0,    0,    0,    0,    0,
                          0,    0,    0,    0,    0,    0,    0x14, 0x00, 0x00, 0x00,
                          0x02, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(descriptor, expected);
  const auto view = parse_security_descriptor(descriptor);
  ASSERT_TRUE(view && view->dacl);
  // Bytes 2 and 3 read back as the little-endian control word.
  EXPECT_EQ(view->control, 0x9004);
  EXPECT_EQ(view->dacl->size(), 8U);

  // Built without a DACL, the descriptor still parses, and its DACL is absent rather than empty.
  const auto null_dacl = parse_security_descriptor(make_security_descriptor(std::nullopt));
  ASSERT_TRUE(null_dacl);
  EXPECT_FALSE(null_dacl->dacl);

  Bytes absolute = descriptor;
  // Only the self-relative form parses; clearing that control bit makes the parser refuse.
  absolute[3] = 0x10;  // not self-relative
  EXPECT_FALSE(parse_security_descriptor(absolute));
  Bytes outside = descriptor;
  // A DACL offset of 0x40 = 64 points past the 28-byte descriptor.
  outside[16] = 0x40;
  EXPECT_FALSE(parse_security_descriptor(outside));
  // Cut to 24 bytes, the DACL at offset 20 keeps only 4 of its 8 header bytes, so parsing fails.
  EXPECT_FALSE(parse_security_descriptor(Bytes(descriptor.begin(), descriptor.begin() + 24)));

  // Owner and group follow the DACL; S-1-5-18 is 12 bytes.
  const Bytes system = local_system_sid();
  const Bytes owned =
      make_security_descriptor(std::span<const std::uint8_t>(acl), 0, system, system);
  // 20 header bytes, the 8-byte DACL, then two 12-byte SIDs: 52 bytes.
  ASSERT_EQ(owned.size(), 20U + 8 + 12 + 12);
  // Owner at 0x1C = 28 right after the DACL, group at 0x28 = 40 right after the owner, no SACL,
  // DACL at 0x14 = 20.
  EXPECT_EQ(Bytes(owned.begin() + 4, owned.begin() + 20),
            (Bytes{0x1C, 0, 0, 0, 0x28, 0, 0, 0, 0, 0, 0, 0, 0x14, 0, 0, 0}));
  const auto both = parse_security_descriptor(owned);
  ASSERT_TRUE(both && both->owner && both->group && both->dacl);
  EXPECT_EQ(Bytes(both->owner->begin(), both->owner->end()), system);
  EXPECT_EQ(Bytes(both->group->begin(), both->group->end()), system);
  // The first descriptor had zero owner and group offsets, which parse as absent.
  EXPECT_FALSE(view->owner || view->group);
  // An owner or group offset must name a SID inside the descriptor.
  for (const std::size_t at : {4, 8}) {
    Bytes beyond = owned;
    beyond[at] = 0x30;  // 4 bytes before the end: too short for a SID
    EXPECT_FALSE(parse_security_descriptor(beyond)) << at;
    Bytes header = owned;
    header[at] = 0x08;  // inside the header
    EXPECT_FALSE(parse_security_descriptor(header)) << at;
  }
}

}  // namespace
}  // namespace kavor::sandbox
