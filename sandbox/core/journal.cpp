// The lease journal: its compact JSON text, the strict reader, merging entries, and its file.

#include "core/journal.hpp"

#include <array>
#include <functional>

#include "core/handle_io.hpp"
#include "core/json_text.hpp"
#include "core/wide_text.hpp"
#include "core/win_path.hpp"

namespace kavor::sandbox {

namespace {

// The order of these keys is the order of the array form and of serialized output, and must match
// the field pointers in read_identity.
constexpr std::array<std::string_view, 5> kIdentityKeys = {"volume", "high", "low", "created_high",
                                                           "created_low"};
constexpr std::array<std::string_view, 3> kEntryKeys = {"path", "identity", "recursive"};
constexpr std::array<std::string_view, 3> kJournalKeys = {"protocol", "name", "entries"};
constexpr std::uint32_t kShareAll = kFileShareRead | kFileShareWrite | kFileShareDelete;

void append_key(std::string& out, std::string_view key) {
  append_json_string(out, key);
  out.push_back(':');
}

// Refuses a value that is not valid UTF-8, so serializing fails instead of writing text the reader
// would reject.
bool append_text(std::string& out, std::string_view key, std::string_view value) {
  if (!is_valid_utf8(value)) return false;
  append_key(out, key);
  append_json_string(out, value);
  return true;
}

// One record given as an object (each key once, no other key) or as an array of its values in
// key order. `field` reads the value of key number i.
template <std::size_t N>
bool read_record(JsonCursor& cursor, const std::array<std::string_view, N>& keys,
                 const std::function<bool(std::size_t)>& field) {
  // Array form: exactly N values in key order, with nothing after the last.
  if (cursor.consume('[')) {
    for (std::size_t i = 0; i < N; ++i) {
      if (i > 0 && !cursor.consume(',')) return false;
      if (!field(i)) return false;
    }
    return cursor.consume(']');
  }
  if (!cursor.consume('{')) return false;
  std::array<bool, N> seen{};
  // Object form: each of the N pairs must use a known key not yet seen, so N accepted pairs means
  // every key appeared once; {"path":..,"path":..} fails at the second pair.
  for (std::size_t count = 0; count < N; ++count) {
    if (count > 0 && !cursor.consume(',')) return false;
    const auto key = cursor.read_string();
    if (!key || !cursor.consume(':')) return false;
    // N stays as the marker for a key not in `keys`.
    std::size_t index = N;
    for (std::size_t i = 0; i < N; ++i) {
      if (keys[i] == *key) index = i;
    }
    if (index == N || seen[index]) return false;
    seen[index] = true;
    if (!field(index)) return false;
  }
  return cursor.consume('}');
}

bool read_identity(JsonCursor& cursor, Identity& identity) {
  // Pointer order follows kIdentityKeys, so field i of either form lands in the member its key
  // names.
  std::array<std::uint32_t*, 5> fields = {&identity.volume, &identity.high, &identity.low,
                                          &identity.created_high, &identity.created_low};
  return read_record(cursor, kIdentityKeys, [&](std::size_t i) {
    const auto value = cursor.read_unsigned32();
    if (!value) return false;
    *fields[i] = *value;
    return true;
  });
}

bool read_entry(JsonCursor& cursor, Entry& entry) {
  // Index 0 is path, 1 identity and 2 recursive, as in kEntryKeys.
  return read_record(cursor, kEntryKeys, [&](std::size_t i) {
    switch (i) {
      case 0: {
        auto path = cursor.read_string();
        if (!path) return false;
        entry.path = std::move(*path);
        return true;
      }
      case 1:
        return read_identity(cursor, entry.identity);
      default: {
        const auto recursive = cursor.read_bool();
        if (!recursive) return false;
        entry.recursive = *recursive;
        return true;
      }
    }
  });
}

bool read_entries(JsonCursor& cursor, std::vector<Entry>& entries) {
  if (!cursor.consume('[')) return false;
  // An empty entry list is valid.
  if (cursor.consume(']')) return true;
  do {
    // More entries than a journal may hold reject it anyway.
    if (entries.size() == kJournalMaxEntries) return false;
    Entry entry;
    if (!read_entry(cursor, entry)) return false;
    entries.push_back(std::move(entry));
  } while (cursor.consume(','));
  return cursor.consume(']');
}

}  // namespace

// The result is never nullopt, which is why serialize_entry dereferences it. Numbers are written
// in decimal and read back with read_unsigned32.
std::optional<std::string> serialize_identity(const Identity& identity) {
  const std::array<std::uint32_t, 5> values = {identity.volume, identity.high, identity.low,
                                               identity.created_high, identity.created_low};
  std::string out = "{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_key(out, kIdentityKeys[i]);
    out += std::to_string(values[i]);
  }
  out.push_back('}');
  return out;
}

std::optional<std::string> serialize_entry(const Entry& entry) {
  std::string out = "{";
  // A path that is not valid UTF-8 makes the whole entry, and so the whole journal,
  // unserializable.
  if (!append_text(out, kEntryKeys[0], entry.path)) return std::nullopt;
  out.push_back(',');
  append_key(out, kEntryKeys[1]);
  out += *serialize_identity(entry.identity);
  out.push_back(',');
  append_key(out, kEntryKeys[2]);
  out += entry.recursive ? "true" : "false";
  out.push_back('}');
  return out;
}

// Any invalid text in protocol, name or any entry gives nullopt for the whole journal rather than
// a partial text.
std::optional<std::string> serialize_journal(const Journal& journal) {
  std::string out = "{";
  if (!append_text(out, kJournalKeys[0], journal.protocol)) return std::nullopt;
  out.push_back(',');
  if (!append_text(out, kJournalKeys[1], journal.name)) return std::nullopt;
  out.push_back(',');
  append_key(out, kJournalKeys[2]);
  out.push_back('[');
  for (std::size_t i = 0; i < journal.entries.size(); ++i) {
    if (i > 0) out.push_back(',');
    const auto entry = serialize_entry(journal.entries[i]);
    if (!entry) return std::nullopt;
    out += *entry;
  }
  out += "]}";
  return out;
}

std::optional<Journal> deserialize_journal(std::string_view text) {
  JsonCursor cursor(text);
  Journal journal;
  journal.protocol.clear();
  const bool read = read_record(cursor, kJournalKeys, [&](std::size_t i) {
    // Key index 2 is the entry list; 0 and 1 are the protocol and name strings.
    if (i == 2) return read_entries(cursor, journal.entries);
    auto value = cursor.read_string();
    if (!value) return false;
    (i == 0 ? journal.protocol : journal.name) = std::move(*value);
    return true;
  });
  // Text left after the record rejects the journal.
  if (!read || !cursor.at_end()) return std::nullopt;
  return journal;
}

// The protocol must match, and the recorded name must equal the run directory's name, so a journal
// copied from another run is refused.
bool journal_acceptable(const Journal& journal, std::string_view directory_name) {
  return journal.protocol == kJournalProtocol && journal.name == directory_name &&
         journal.entries.size() <= kJournalMaxEntries;
}

// Entries are merged by identity, not path: a second grant to the same object under another path
// keeps the first path, and recursive can only widen, never go from true back to false.
void merge_journal_entry(Journal& journal, std::string_view path, const Identity& identity,
                         bool recursive) {
  for (auto& entry : journal.entries) {
    if (entry.identity == identity) {
      entry.recursive = entry.recursive || recursive;
      return;
    }
  }
  journal.entries.push_back({std::string(path), identity, recursive});
}

// The text goes to a pending file, is flushed and closed, and only then moved over the journal, so
// a failure before the move leaves the previous journal as it was.
SandboxStatus write_journal(Platform& platform, std::string_view run_directory,
                            const Journal& journal) {
  const auto text = serialize_journal(journal);
  if (!text) return fail(SandboxErrorCode::StateInvalid);
  const auto pending = to_wide_nul(join_path(run_directory, kPendingJournalFileName));
  const auto target = to_wide_nul(join_path(run_directory, kJournalFileName));
  const auto file = platform.create_file(pending, kGenericWrite, kShareAll, kCreateAlways, 0);
  if (!file) return fail(SandboxErrorCode::StateWriteFailed);
  const bool written = write_all(platform, *file, *text) && platform.flush_file_buffers(*file);
  // The handle is closed even when writing failed; a failed close also counts as a failed write.
  const bool closed = platform.close_handle(*file).has_value();
  if (!written || !closed) return fail(SandboxErrorCode::StateWriteFailed);
  if (!platform.move_file_ex(pending, target, kMoveFileReplaceExisting | kMoveFileWriteThrough)) {
    return fail(SandboxErrorCode::StateWriteFailed);
  }
  return {};
}

SandboxExpected<Journal> read_journal(Platform& platform, std::string_view run_directory,
                                      std::string_view directory_name) {
  // Every failure, a missing file included, comes back as StateInvalid.
  const auto invalid = fail(SandboxErrorCode::StateInvalid);
  const auto file = platform.create_file(to_wide_nul(join_path(run_directory, kJournalFileName)),
                                         kGenericRead, kShareAll, kOpenExisting, 0);
  if (!file) return invalid;
  // Reads one byte past the limit so an oversized file can be told apart: with a limit of 1000,
  // getting 1001 bytes means the file is too large.
  const auto bytes = read_up_to(platform, *file, kJournalMaxBytes + 1);
  (void)platform.close_handle(*file);
  if (!bytes || bytes->size() > kJournalMaxBytes) return invalid;
  const std::string text(bytes->begin(), bytes->end());
  auto journal = deserialize_journal(text);
  if (!journal || !journal_acceptable(*journal, directory_name)) return invalid;
  return std::move(*journal);
}

}  // namespace kavor::sandbox
