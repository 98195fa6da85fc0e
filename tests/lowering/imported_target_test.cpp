// Triggers whose target strategy is imported: compared with the inputs the import check
// copied into the index, or taken in source order while the signature is unresolved.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index/build_index.hpp"
#include "lowering/lower_callables.hpp"
#include "syntax/parse.hpp"

namespace {

// Argument b is given twice and a once. Remote is imported, so its signature stays unresolved
// unless the index is edited.
constexpr const char* source = R"(module shop

import strategy Remote from partner

trigger Nightly
    on schedule "x"
    runs strategy Remote
    with b as 2
    with a as 1
    with b as 3
    limits
        max_runs_per_day as 1
        timeout_ms as 1
)";

struct Lowered {
  std::optional<kavor::air::AirTrigger> trigger;
  std::vector<std::string> messages;
  std::vector<std::string> inputs;
};

// When resolved is true, the entry is edited as an import check would leave it: the signature is
// marked resolved with the single input a as Float.
Lowered lower_with(bool resolved) {
  auto parsed = kavor::syntax::parse_source("shop.kv", source);
  EXPECT_TRUE(parsed.module.has_value());
  auto index = kavor::index::build_module_declaration_index(*parsed.module);
  auto& entry = index.declaration_table.at("Remote");
  if (resolved) {
    entry.signature_resolved = true;
    entry.inputs = {{"a", "builtin:Float"}};
  }
  // The trigger is the last declaration of the source.
  const auto* trigger = parsed.module->declarations.back().as<kavor::syntax::TriggerDecl>();
  Lowered lowered;
  lowered.trigger = kavor::lowering::lower_trigger(index, *trigger, parsed.module->source_id);
  for (const auto& d : index.diagnostics) lowered.messages.push_back(d.message);
  if (lowered.trigger) {
    for (const auto& argument : lowered.trigger->arguments) {
      lowered.inputs.push_back(argument.input + "=" + argument.value_ref);
    }
  }
  return lowered;
}

// Without a signature, arguments keep their source order and the first clause of a duplicate wins:
// b=2 is kept and b=3 is dropped with one message.
TEST(ImportedTriggerTarget, UnresolvedSignatureKeepsFirstClausesInSourceOrder) {
  auto lowered = lower_with(false);
  ASSERT_TRUE(lowered.trigger.has_value());
  EXPECT_EQ(lowered.trigger->target_ref, "strategy:partner/Remote");
  EXPECT_EQ(lowered.inputs, (std::vector<std::string>{"b=literal:int:2", "a=literal:int:1"}));
  EXPECT_EQ(lowered.messages,
            (std::vector<std::string>{"trigger argument `b` is provided more than once"}));
}

// Against the signature, each b clause is reported, giving two messages, and only a survives. The
// Int literal 1 is accepted for the Float input.
TEST(ImportedTriggerTarget, ResolvedSignatureIsComparedLikeALocalOne) {
  auto lowered = lower_with(true);
  ASSERT_TRUE(lowered.trigger.has_value());
  EXPECT_EQ(lowered.inputs, (std::vector<std::string>{"a=literal:int:1"}));
  EXPECT_EQ(lowered.messages,
            (std::vector<std::string>{
                "trigger argument `b` does not match target strategy `strategy:partner/Remote`",
                "trigger argument `b` does not match target strategy `strategy:partner/Remote`"}));
}

}  // namespace
