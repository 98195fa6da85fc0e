// Tests of the lease journal: its text, merging, the strict reader and crash-safe writing.

#include "core/journal.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "platform/fault_injection.hpp"
#include "sim_world.hpp"

namespace kavor::sandbox {
namespace {

// The run name used by every journal here. AcceptanceChecks expects a name that differs from it
// only in letter case to be refused.
const std::string kName = "kavor-0123456789abcdef0123456789abcdef";

// Two entries that put the writer and the reader to work. The second path holds non-ASCII UTF-8, a
// quote and a backslash, all of which need escaping. Its identity mixes the largest 32-bit value
// with zeros, and only the second entry is recursive.
Journal sample_journal() {
  Journal journal;
  journal.name = kName;
  journal.entries = {
      {"C:\\work", {1, 2, 3, 4, 5}, false},
      {"C:\\data\\na\xC3\xAFve \"q\"\\x", {4294967295U, 0, 7, 0, 4294967295U}, true},
  };
  return journal;
}

TEST(SandboxJournal, CompactTextInTableOrder) {
  Journal empty;
  empty.name = kName;
  const auto text = serialize_journal(empty);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"protocol\":\"kavor-windows-acl-lease-v1\",\"name\":\"" + kName +
                       "\",\"entries\":[]}");
  // The same 102 bytes appear as the file size after write_journal. So the file on disk holds
  // exactly this text, with no trailing newline.
  EXPECT_EQ(text->size(), 102U);

  Journal one;
  one.name = kName;
  one.entries = {{"C:\\a", {1, 2, 3, 4, 5}, true}};
  // Members keep a fixed table order rather than byte order. "created_high" would sort before
  // "high" byte-wise, yet here it comes after "low".
  EXPECT_EQ(*serialize_journal(one),
            "{\"protocol\":\"kavor-windows-acl-lease-v1\",\"name\":\"" + kName +
                "\",\"entries\":[{\"path\":\"C:\\\\a\",\"identity\":{\"volume\":1,\"high\":2,"
                "\"low\":3,\"created_high\":4,\"created_low\":5},\"recursive\":true}]}");

  const Journal journal = sample_journal();
  // Serializing and then reading back gives an equal journal, escapes and extreme numbers
  // included.
  EXPECT_EQ(deserialize_journal(*serialize_journal(journal)), journal);

  Journal not_unicode = journal;
  // A lone 0xFF byte is never valid UTF-8, so serialization fails instead of escaping or replacing
  // it.
  not_unicode.entries[0].path = "C:\\\xFF";
  EXPECT_FALSE(serialize_journal(not_unicode));
}

// Entries merge by identity alone, whatever their paths. The first path is kept, and recursive
// ends up true if any merge passed true: "C:\d" false then "C:\D" true gives "C:\d" recursive.
// Entries keep the order in which they were first added.
TEST(SandboxJournal, MergesByIdentity) {
  Journal journal;
  merge_journal_entry(journal, "C:\\d", {1, 1, 1, 1, 1}, false);
  merge_journal_entry(journal, "C:\\D", {1, 1, 1, 1, 1}, true);
  merge_journal_entry(journal, "C:\\e", {1, 1, 2, 1, 1}, false);
  merge_journal_entry(journal, "C:\\e2", {1, 1, 2, 1, 1}, false);
  ASSERT_EQ(journal.entries.size(), 2U);
  EXPECT_EQ(journal.entries[0].path, "C:\\d");
  EXPECT_TRUE(journal.entries[0].recursive);
  EXPECT_EQ(journal.entries[1].path, "C:\\e");
  EXPECT_FALSE(journal.entries[1].recursive);
}

// The volume text is spliced in raw, so cases can inject malformed numbers such as "-1", "01" or a
// quoted "1".
std::string identity_text(const std::string& volume) {
  return "{\"volume\":" + volume + ",\"high\":0,\"low\":0,\"created_high\":0,\"created_low\":0}";
}

std::string journal_text(const std::string& entries, const std::string& name = kName) {
  return "{\"protocol\":\"kavor-windows-acl-lease-v1\",\"name\":\"" + name + "\",\"entries\":[" +
         entries + "]}";
}

// The default entry has an all-zero identity and is not recursive. AcceptanceChecks repeats it to
// build large journals.
std::string entry_text(const std::string& identity = identity_text("0")) {
  return "{\"path\":\"C:\\\\a\",\"identity\":" + identity + ",\"recursive\":false}";
}

// A case counts as accepted only when the text parses and the result also passes
// journal_acceptable. Positional array forms are accepted alongside objects. Surrounding
// whitespace may only be space, tab, CR or LF, so a form feed is rejected.
TEST(SandboxJournal, StrictReader) {
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  const std::string kId = identity_text("0");
  const std::vector<Case> cases = {
      {"empty journal", journal_text(""), true},
      {"surrounding whitespace", " \t\r\n" + journal_text("") + "\n ", true},
      {"keys in another order",
       "{\"entries\":[],\"name\":\"" + kName + "\",\"protocol\":\"kavor-windows-acl-lease-v1\"}",
       true},
      {"journal as array", "[\"kavor-windows-acl-lease-v1\",\"" + kName + "\",[]]", true},
      {"entry as array", journal_text("[\"C:\\\\a\"," + kId + ",true]"), true},
      {"identity as array", journal_text(entry_text("[1,2,3,4,5]")), true},
      {"largest number", journal_text(entry_text(identity_text("4294967295"))), true},
      {"escaped key",
       journal_text("{\"p\\u0061th\":\"C:\\\\a\",\"identity\":" + kId + ",\"recursive\":false}"),
       true},
      {"entry with extra key mode",
       journal_text("{\"path\":\"C:\\\\a\",\"identity\":" + kId +
                    ",\"recursive\":false,\"mode\":1}"),
       false},
      {"identity with volume twice",
       journal_text(entry_text("{\"volume\":1,\"volume\":1,\"high\":0,\"low\":0,\"created_high\":0,"
                               "\"created_low\":0}")),
       false},
      {"identity missing a key",
       journal_text(entry_text("{\"volume\":1,\"high\":0,\"low\":0,\"created_high\":0}")), false},
      {"entry array of two", journal_text("[\"C:\\\\a\"," + kId + "]"), false},
      {"entry array of four", journal_text("[\"C:\\\\a\"," + kId + ",true,true]"), false},
      {"identity array of six", journal_text(entry_text("[1,2,3,4,5,6]")), false},
      {"number -1", journal_text(entry_text(identity_text("-1"))), false},
      {"number 2^32", journal_text(entry_text(identity_text("4294967296"))), false},
      {"number 1.0", journal_text(entry_text(identity_text("1.0"))), false},
      {"number 1e3", journal_text(entry_text(identity_text("1e3"))), false},
      {"leading zero", journal_text(entry_text(identity_text("01"))), false},
      {"number as string", journal_text(entry_text(identity_text("\"1\""))), false},
      {"recursive as number",
       journal_text("{\"path\":\"C:\\\\a\",\"identity\":" + kId + ",\"recursive\":0}"), false},
      {"path as null", journal_text("{\"path\":null,\"identity\":" + kId + ",\"recursive\":true}"),
       false},
      {"entries as object",
       "{\"protocol\":\"kavor-windows-acl-lease-v1\",\"name\":\"" + kName + "\",\"entries\":{}}",
       false},
      {"record as string", "\"journal\"", false},
      {"trailing comma in entries", journal_text(entry_text() + ","), false},
      {"second value", journal_text("") + "{}", false},
      {"trailing byte", journal_text("") + "x", false},
      {"form feed after", journal_text("") + "\f", false},
      {"empty text", "", false},
  };
  for (const auto& c : cases) {
    const auto journal = deserialize_journal(c.text);
    // A rejected case may fail either at parsing or at the acceptance check; this line does not
    // tell the two apart.
    EXPECT_EQ(journal.has_value() && journal_acceptable(*journal, kName), c.accepted) << c.name;
  }
}

TEST(SandboxJournal, AcceptanceChecks) {
  // Parsing succeeds, but the expected name differs only in letter case, so the name check is
  // case-sensitive.
  EXPECT_FALSE(journal_acceptable(*deserialize_journal(journal_text("")),
                                  "kavor-0123456789ABCDEF0123456789abcdef"));
  const auto other_protocol = deserialize_journal(
      "{\"protocol\":\"kavor-windows-acl-lease-v2\",\"name\":\"" + kName + "\",\"entries\":[]}");
  ASSERT_TRUE(other_protocol);
  // Another protocol string still parses, so the protocol is checked at acceptance rather than by
  // the reader.
  EXPECT_FALSE(journal_acceptable(*other_protocol, kName));

  std::string entries;
  // 4100 copies of one entry with one identity. The reader accepts them as they are, without
  // merging or refusing duplicates.
  for (int i = 0; i < 4100; ++i) entries += (i ? "," : "") + entry_text();
  const auto at_limit = deserialize_journal(journal_text(entries));
  ASSERT_TRUE(at_limit);
  EXPECT_TRUE(journal_acceptable(*at_limit, kName));
  // One more entry makes the reader itself fail. At roughly 105 bytes per entry the text is still
  // far below kJournalMaxBytes, so this limit is on the entry count.
  EXPECT_FALSE(deserialize_journal(journal_text(entries + "," + entry_text())));
}

TEST(SandboxJournal, WritesCrashSafelyAndReadsBackWithItsLimit) {
  SimWorld world;
  world.make_directory("run\\" + kName);
  const std::string run = SimWorld::drive("run\\" + kName);
  SimulationPlatform simulation(world.config);
  FaultPlan plan;
  // Each rule makes the k-th call of that operation fail. The counts run across the whole test,
  // including the first write and the reads. The loop below expects these three failures to fall
  // on its three attempts.
  plan.failures = *parse_fail_rules("MoveFileExW#2,FlushFileBuffers#3,CreateFileW#7");
  FaultInjectingPlatform platform(simulation, plan, nullptr);

  Journal empty;
  empty.name = kName;
  ASSERT_TRUE(write_journal(platform, run, empty));
  // 102 bytes, the serialized length of the empty journal checked in CompactTextInTableOrder.
  EXPECT_EQ(std::filesystem::file_size(world.on_disk("run\\" + kName + "\\journal.json")), 102U);
  EXPECT_EQ(read_journal(platform, run, kName), empty);

  // A failed rename, flush or create leaves the previous journal in place and readable.
  const Journal full = sample_journal();
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(write_journal(platform, run, full), fail(SandboxErrorCode::StateWriteFailed));
    EXPECT_EQ(read_journal(platform, run, kName), empty);
  }
  // With every scripted failure used up, the fourth attempt succeeds and replaces the empty
  // journal.
  ASSERT_TRUE(write_journal(platform, run, full));
  EXPECT_EQ(read_journal(platform, run, kName), full);

  Journal not_unicode = full;
  not_unicode.entries[0].path = "C:\\\xC3";
  // The CreateFileW count is taken before the write, so the next check can show that no file was
  // opened.
  const auto creates = platform.calls(Operation::CreateFileW);
  // 0xC3 opens a two-byte UTF-8 sequence that is never finished. The text is therefore refused as
  // StateInvalid before any file is touched.
  EXPECT_EQ(write_journal(platform, run, not_unicode), fail(SandboxErrorCode::StateInvalid));
  EXPECT_EQ(platform.calls(Operation::CreateFileW), creates) << "no file touched";

  // The stored journal is valid but names another run, so reading it under this name fails.
  EXPECT_EQ(read_journal(platform, run, "kavor-0123456789abcdef0123456789abcdee"),
            fail(SandboxErrorCode::StateInvalid));

  // 4194304 bytes are read, one more is rejected.
  const std::string text = *serialize_journal(full);
  const auto path = world.on_disk("run\\" + kName + "\\journal.json");
  // Trailing spaces count as allowed whitespace, so the file is padded to exactly kJournalMaxBytes
  // while still holding the full journal.
  std::ofstream(path, std::ios::trunc) << text << std::string(kJournalMaxBytes - text.size(), ' ');
  EXPECT_EQ(read_journal(platform, run, kName), full);
  std::ofstream(path, std::ios::app) << ' ';
  EXPECT_EQ(read_journal(platform, run, kName), fail(SandboxErrorCode::StateInvalid));
  // A missing journal file is reported as StateInvalid, the same code as an oversized or foreign
  // one.
  std::filesystem::remove(path);
  EXPECT_EQ(read_journal(platform, run, kName), fail(SandboxErrorCode::StateInvalid));
}

// Mutations of valid journals never crash the reader, and whatever it accepts writes back to a
// text it reads the same.
TEST(SandboxJournal, ReaderSurvivesMutations) {
  const std::string base = *serialize_journal(sample_journal());
  // The alphabet holds JSON punctuation, digits, the letters of true, false and null, a space, a
  // control byte, a UTF-8 lead byte and a byte never valid in UTF-8.
  const std::string alphabet = "{}[],:\"\\0123456789-.etrufaln \x01\xC3\xFF";
  // A fixed seed makes every run apply the same mutations, so a failing text can be reproduced.
  std::mt19937 random(20261214);
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = base;
    // Each round applies one to four edits to a fresh copy of the base text.
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      // The position can equal the text size, which allows an insert at the end. Erase and replace
      // skip that position.
      const std::size_t at = random() % (text.size() + 1);
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0:
          text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = c;
      }
    }
    const auto journal = deserialize_journal(text);
    // A rejected text only has to not crash the reader.
    if (!journal) continue;
    ++accepted;
    const auto again = serialize_journal(*journal);
    ASSERT_TRUE(again) << text;
    // Whatever the reader accepts must serialize and read back to an equal journal.
    EXPECT_EQ(deserialize_journal(*again), journal) << text;
  }
  // This guards against mutations so destructive that the round-trip checks above never ran.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace kavor::sandbox
