// Agent calls in graph lowering: which callers the callable_by rules let through.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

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

// Each call of a tool reports every access its owner's scopes leave out, also the second
// call of the same tool, and another tool's accesses separately.
TEST(GraphCalls, EveryToolCallReportsTheAccessesLeftOut) {
  constexpr std::string_view source =
      "module m\nmemory N\nmemory O\n"
      "tool Both\n    gives Int\n    requires memory_read, memory_write\n"
      "    uses memory N read\n    uses memory N write\n    uses memory O read\n"
      "tool Read\n    gives Int\n    requires memory_read\n    uses memory O read\n"
      "skill S\n    gives Int\n    memory N write\n    memory O write\n    do\n"
      "        Both\n        Read\n        Both\n        Read\n        give 1\n";
  const testing::LoweredModule lowered = testing::lower_source("m.kv", source);
  std::vector<std::string> missing;
  for (const air::Diagnostic& finding : lowered.diagnostics) {
    if (finding.code == air::DiagnosticCode::OwnerMemoryScopeMissing) {
      missing.push_back(finding.message.substr(finding.message.find("access `") + 8, 22));
    }
  }
  const std::vector<std::string> expected{"memory:m/N` with `read", "memory:m/O` with `read",
                                          "memory:m/O` with `read", "memory:m/N` with `read",
                                          "memory:m/O` with `read", "memory:m/O` with `read"};
  EXPECT_EQ(missing, expected);
}

}  // namespace
}  // namespace kavor::graph
