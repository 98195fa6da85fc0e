#pragma once
// The ACL lease journal of one run: which objects got an entry for the run's AppContainer SID,
// by the path they were first granted under and by file identity.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error_code.hpp"
#include "platform/platform.hpp"

namespace kavor::sandbox {

inline constexpr std::string_view kJournalProtocol = "kavor-windows-acl-lease-v1";
inline constexpr std::size_t kJournalMaxBytes = 0x400000;
inline constexpr std::size_t kJournalMaxEntries = 4100;
inline constexpr std::string_view kJournalFileName = "journal.json";
inline constexpr std::string_view kPendingJournalFileName = "pending.json";

// A file's identity as GetFileInformationByHandle reports it.
struct Identity {
  std::uint32_t volume = 0;
  std::uint32_t high = 0;
  std::uint32_t low = 0;
  std::uint32_t created_high = 0;
  std::uint32_t created_low = 0;

  bool operator==(const Identity&) const = default;
};

struct Entry {
  std::string path;
  Identity identity;
  bool recursive = false;

  bool operator==(const Entry&) const = default;
};

struct Journal {
  std::string protocol{kJournalProtocol};
  std::string name;
  std::vector<Entry> entries;

  bool operator==(const Journal&) const = default;
};

// Compact JSON with keys in table order; nullopt when a text is not valid UTF-8.
std::optional<std::string> serialize_identity(const Identity& identity);
std::optional<std::string> serialize_entry(const Entry& entry);
std::optional<std::string> serialize_journal(const Journal& journal);

// The strict reader: each record as an object (every key once, no other key) or as an array of
// its values in key order; only JSON whitespace around the value.
std::optional<Journal> deserialize_journal(std::string_view text);

// The checks after parsing: protocol, the name of the run directory and the entry count.
bool journal_acceptable(const Journal& journal, std::string_view directory_name);

// Same identity: the recursive flags are or'ed; otherwise a new entry is appended.
void merge_journal_entry(Journal& journal, std::string_view path, const Identity& identity,
                         bool recursive);

// Writes "pending.json" in `run_directory`, flushes it and moves it over "journal.json" with
// write-through. HandlerSandboxStateInvalid when the journal cannot be written as JSON (no file
// touched), HandlerSandboxStateWriteFailed for the rest.
SandboxStatus write_journal(Platform& platform, std::string_view run_directory,
                            const Journal& journal);

// Reads "journal.json" of `run_directory` (at most 0x400000 bytes) and applies the reader and
// the acceptance checks; every failure is HandlerSandboxStateInvalid.
SandboxExpected<Journal> read_journal(Platform& platform, std::string_view run_directory,
                                      std::string_view directory_name);

}  // namespace kavor::sandbox
