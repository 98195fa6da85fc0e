// Trigger arguments and payload checked against the target strategy's inputs.

#include "project/trigger_checks.hpp"

#include <gtest/gtest.h>

#include "air_builders.hpp"

namespace kavor::project {
namespace {

using testing::at;
using testing::describe;
using testing::ModuleBuilder;

// A single trigger scenario. `payload_keys` left as nullopt means no payload at all, and
// `expected` lists the rendered findings in order.
struct TriggerCase {
  std::string name;
  std::string event = "request";
  std::vector<std::pair<std::string, std::string>> arguments;  // input, value_ref
  std::optional<std::vector<std::string>> payload_keys;
  std::string target = "strategy:b/Plan";
  std::vector<std::string> expected;
};

// Plan takes amount as Float, label as Text, count as Int and money as type:b/Money. Bare has no
// signature, and Ghost is not declared.
TEST(TriggerChecks, ArgumentsAndPayloadAgainstTheStrategyInputs) {
  // Read from the expected findings: a duplicate label is reported once; an int literal passes for
  // Float; value: and symbol: refs draw no type finding; unknown names come before missing inputs;
  // missing inputs follow signature order. In the schedule case the payload keys supply amount and
  // money, so the only finding is the payload rule.
  const std::vector<TriggerCase> cases = {
      {.name = "schedule with payload",
       .event = "schedule",
       .arguments = {{"label", "literal:string:x"}, {"count", "literal:int:1"}},
       .payload_keys = std::vector<std::string>{"amount", "money"},
       .target = "strategy:b/Plan",
       .expected = {"InvalidTriggerArgument: trigger payload mappings are only valid for request "
                    "triggers"}},
      {.name = "duplicate and mistyped",
       .event = "request",
       .arguments = {{"label", "literal:string:x"},
                     {"label", "literal:int:2"},
                     {"amount", "literal:int:3"},
                     {"count", "literal:float:1.5"},
                     {"money", "literal:string:9"}},
       .payload_keys = std::nullopt,
       .target = "strategy:b/Plan",
       .expected = {"DuplicateTriggerArgument: trigger argument `label` is provided more than once",
                    "InvalidTriggerArgument: trigger argument `count` has type `builtin:Float` but "
                    "target strategy expects `builtin:Int`",
                    "InvalidTriggerArgument: trigger argument `money` has type `builtin:Text` but "
                    "target strategy expects `type:b/Money`"}},
      {.name = "payload supplies",
       .event = "request",
       .arguments = {{"label", "literal:bool:true"}, {"amount", "value:x"}, {"money", "symbol:M"}},
       .payload_keys = std::vector<std::string>{"label"},
       .target = "strategy:b/Plan",
       .expected = {"DuplicateTriggerArgument: trigger argument `label` is provided more than once",
                    "MissingTriggerArgument: trigger `payload supplies` must provide strategy "
                    "argument `count`"}},
      {.name = "unknown",
       .event = "request",
       .arguments = {{"ghost", "literal:int:1"}},
       .payload_keys = std::vector<std::string>{"spirit"},
       .target = "strategy:b/Plan",
       .expected =
           {"UnknownTriggerArgument: trigger argument `ghost` does not match target "
            "strategy `strategy:b/Plan`",
            "UnknownTriggerArgument: trigger argument `spirit` does not match target "
            "strategy `strategy:b/Plan`",
            "MissingTriggerArgument: trigger `unknown` must provide strategy argument `amount`",
            "MissingTriggerArgument: trigger `unknown` must provide strategy argument `label`",
            "MissingTriggerArgument: trigger `unknown` must provide strategy argument `count`",
            "MissingTriggerArgument: trigger `unknown` must provide strategy argument `money`"}},
      {.name = "no signature",
       .event = "request",
       .arguments = {{"a", "literal:int:1"}},
       .payload_keys = std::vector<std::string>{"b"},
       .target = "strategy:b/Bare",
       .expected = {"UnknownTriggerArgument: trigger argument `a` does not match target strategy "
                    "`strategy:b/Bare`",
                    "UnknownTriggerArgument: trigger argument `b` does not match target strategy "
                    "`strategy:b/Bare`"}},
      {.name = "no strategy",
       .event = "request",
       .arguments = {{"a", "literal:int:1"}},
       .payload_keys = std::nullopt,
       .target = "strategy:b/Ghost",
       .expected = {}},
  };

  ModuleBuilder e("e"), b("b");
  auto& plan = b.strategy("Plan");
  // `signature` starts empty and is created before inputs are added. Bare gets none, so every
  // argument sent to it counts as unknown and none as missing.
  plan.signature.emplace();
  for (const auto& [name, type] :
       std::vector<std::pair<std::string, std::string>>{{"amount", "builtin:Float"},
                                                        {"label", "builtin:Text"},
                                                        {"count", "builtin:Int"},
                                                        {"money", "type:b/Money"}}) {
    plan.signature->inputs.push_back({name, type, at("b", 50)});
  }
  b.strategy("Bare");
  const std::vector<air::AirDocument> documents = {e.document, b.document};
  // The index is rooted at e, while the triggers target strategies in b.
  const ProjectModuleIndex index = index_project_modules("e", documents);

  for (const TriggerCase& tested : cases) {
    // A throwaway builder produces the trigger value; only that value is used.
    air::AirTrigger trigger = ModuleBuilder("e").trigger(tested.name, tested.target);
    trigger.event.kind = tested.event;
    for (std::size_t i = 0; i < tested.arguments.size(); ++i) {
      // Each argument gets a distinct site, at("argument", i).
      trigger.arguments.push_back(
          {tested.arguments[i].first, tested.arguments[i].second, at("argument", i)});
    }
    if (tested.payload_keys) {
      // The payload is created with its own site before keys are added; each key maps to "field_"
      // plus the key.
      trigger.payload.emplace().source_ref = at("payload", 0);
      for (const std::string& key : *tested.payload_keys)
        trigger.payload->map[key] = "field_" + key;
    }
    // A fresh context for each case keeps diagnostics from piling up across cases.
    DependencyResolutionContext context(index, documents[0]);
    check_trigger_arguments(context, trigger);
    EXPECT_EQ(describe(context.diagnostics), tested.expected) << tested.name;
  }
}

// Each finding carries the site of the argument or payload that caused it. A missing argument has
// neither, so it falls back to the trigger's own site.
TEST(TriggerChecks, FindingsCarryTheirSitesPosition) {
  ModuleBuilder e("e");
  auto& plan = e.strategy("Plan");
  plan.signature.emplace().inputs.push_back({"count", "builtin:Int", at("e", 50)});
  air::AirTrigger trigger = e.trigger("Run", "strategy:e/Plan");
  trigger.arguments = {{"count", "literal:string:1", at("argument", 1)},
                       {"count", "literal:int:1", at("argument", 2)}};
  trigger.payload.emplace().source_ref = at("payload", 0);
  trigger.payload->map.emplace("extra", "field_extra");
  const std::vector<air::AirDocument> documents = {e.document};
  const ProjectModuleIndex index = index_project_modules("e", documents);
  DependencyResolutionContext context(index, documents[0]);
  check_trigger_arguments(context, trigger);
  std::vector<air::SourceRef> sites;
  for (const air::Diagnostic& diagnostic : context.diagnostics)
    sites.push_back(*diagnostic.source_ref);
  // duplicate count (second argument), unknown extra (payload), mistyped count (first argument)
  EXPECT_EQ(sites,
            (std::vector<air::SourceRef>{at("argument", 2), at("payload", 0), at("argument", 1)}));

  // With no arguments and no payload, count is the only finding, a missing input.
  trigger.arguments.clear();
  trigger.payload.reset();
  DependencyResolutionContext missing(index, documents[0]);
  check_trigger_arguments(missing, trigger);
  ASSERT_EQ(missing.diagnostics.size(), 1u);
  EXPECT_EQ(missing.diagnostics[0].source_ref, trigger.source_ref);
}

}  // namespace
}  // namespace kavor::project
