// libFuzzer entry: any byte string goes through parse_source, which must neither
// crash nor break the outcome's invariants.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "syntax/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  const kavor::syntax::ParseOutcome outcome = kavor::syntax::parse_source("fuzz.kv", source);
  if (outcome.module.has_value() == !outcome.diagnostics.empty()) __builtin_trap();
  for (const auto& diagnostic : outcome.diagnostics) {
    if (diagnostic.message.empty()) __builtin_trap();
    if (!diagnostic.source_ref) continue;
    const auto& ref = *diagnostic.source_ref;
    if (ref.source_id != "fuzz.kv" || ref.start_byte > ref.end_byte || ref.end_byte > size)
      __builtin_trap();
  }
  return 0;
}
