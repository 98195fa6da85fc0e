// Agent calls in graph lowering: which callers the callable_by rules let through.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "lowered_module.hpp"

namespace kavor::graph {
namespace {

// Only rules the index accepted let a caller through, each for its own agent.
TEST(GraphCalls, OnlyTheCalledAgentsAcceptedRulesAllowACaller) {
  constexpr std::string_view source =
      "module m\n"
      "agent A\n    responsibility \"r\"\n    takes q as Text\n    gives Text\n"
      "    callable_by strategy P\n    callable_by strategy P\n"
      "    callable_by strategy Gone\n    callable_by skill Q\n"
      "agent B\n    responsibility \"r\"\n    takes q as Text\n    gives Text\n    callable_by "
      "strategy R\n"
      "strategy P\n    gives Text\n    do\n        A\n            with q as \"x\"\n"
      "            into a\n        B\n            with q as \"x\"\n            into b\n"
      "        give a\n"
      "strategy Q\n    gives Text\n    do\n        A\n            with q as \"x\"\n"
      "            into a\n        give a\n"
      "strategy R\n    gives Text\n    do\n        A\n            with q as \"x\"\n"
      "            into a\n        B\n            with q as \"x\"\n            into b\n"
      "        give a\n";
  const testing::LoweredModule lowered = testing::lower_source("m.kv", source);
  std::set<std::pair<std::string, std::string>> refused;
  for (const air::Diagnostic& finding : lowered.diagnostics) {
    if (finding.code != air::DiagnosticCode::AgentCallerNotAllowed) continue;
    const auto owner = finding.message.find('`') + 1;
    const auto owner_end = finding.message.find('`', owner);
    const auto agent = finding.message.find("agent `") + 7;
    refused.emplace(finding.message.substr(owner, owner_end - owner),
                    finding.message.substr(agent, finding.message.find('`', agent) - agent));
  }
  // (owner, agent) refused; every other call goes through.
  const std::set<std::pair<std::string, std::string>> expected{
      {"strategy:m/P", "agent:m/B"},
      {"strategy:m/Q", "agent:m/A"},  // its rule names a skill, which is refused
      {"strategy:m/R", "agent:m/A"},
  };
  EXPECT_EQ(refused, expected);
}

}  // namespace
}  // namespace kavor::graph
