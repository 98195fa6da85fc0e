// libFuzzer entry: any byte string goes through the lease journal's strict reader; whatever it
// accepts must write back to a text that reads the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/journal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto journal = kavor::sandbox::deserialize_journal(text);
  if (!journal) return 0;
  if (journal->entries.size() > kavor::sandbox::kJournalMaxEntries) __builtin_trap();
  const auto again = kavor::sandbox::serialize_journal(*journal);
  if (!again) __builtin_trap();
  if (kavor::sandbox::deserialize_journal(*again) != journal) __builtin_trap();
  return 0;
}
