// The static policy values of a human approval: which literals are accepted.

#include <gtest/gtest.h>

#include <string>

#include "lowered_module.hpp"

namespace kavor::graph {
namespace {

// Lowers a strategy whose approval carries one policy argument; true when it was accepted.
bool accepts(const std::string& name, const std::string& value) {
  // Wrapping the argument under test after a fixed `with context as 1` isolates it. For name
  // "timeout_ms" and value "0", the body gets the line `with timeout_ms as 0` under
  // `human.approve`.
  const std::string source =
      "module m\nstrategy S\n    do\n        human.approve\n"
      "            with context as 1\n            with " +
      name + " as " + value + "\n            into d\n        stop\n";
  const auto lowered = testing::lower_source("m.kv", source);
  // Any finding except InvalidHumanApprovalPolicy fails the test, so a refused case must be
  // refused by the policy check and not by a parse, name or type error.
  for (const auto& d : lowered.diagnostics) {
    if (d.code != air::DiagnosticCode::InvalidHumanApprovalPolicy) {
      ADD_FAILURE() << d.message;
    }
  }
  const auto& graphs = lowered.document.execution_graphs;
  EXPECT_EQ(graphs.size(), 1u) << source;
  // A missing graph or node counts as refused; the EXPECT above has already reported a wrong graph
  // count.
  if (graphs.size() != 1 || graphs[0].nodes.empty()) return false;
  // A case counts as accepted only when there are no findings and the first node's details carry
  // an approval policy.
  return lowered.diagnostics.empty() && graphs[0].nodes[0].details->approval_policy.has_value();
}

// Builds multi-byte text by concatenation; a count of zero or less gives an empty string.
std::string repeated(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

// Each row sits at or just past a bound. Role length is counted in bytes: 128 single-byte
// characters pass and 129 fail, and 64 two-byte repeats (128 bytes) pass while 65 (130 bytes)
// fail. timeout_ms accepts 1 through 2592000000 and refuses 0, one past the top, an overflowing
// literal and a quoted number.
TEST(ApprovalPolicy, StaticValues) {
  const struct {
    std::string name;
    std::string value;
    bool accepted;
  } cases[] = {
      {"role", "\"" + std::string(128, 'r') + "\"", true},
      {"role", "\"" + std::string(129, 'r') + "\"", false},
      {"role", "\"" + repeated("\xC3\xA9", 64) + "\"", true},  // 128 bytes, 64 characters
      {"role", "\"" + repeated("\xC3\xA9", 65) + "\"", false},
      {"role", "\"\"", false},
      {"role", "\"a\\tb\"", false},
      {"role", "\"a\\u001fb\"", false},
      {"role", "\"lead \"", false},
      {"role", "\"\\u00a0lead\"", false},
      {"role", "\"lead\\u3000\"", false},
      {"role", "\"caf\\u00e9\"", true},
      {"role", "\"a\\u0085b\"", false},
      {"role", "\"a\\u007fb\"", false},
      {"role", "\"a\\u009fb\"", false},
      {"role", "\"a\\u00a0b\"", true},
      {"role", "r", false},
      {"exclude_signers", "\"bots\"", true},
      {"timeout_ms", "1", true},
      {"timeout_ms", "2592000000", true},
      {"timeout_ms", "2592000001", false},
      {"timeout_ms", "0", false},
      {"timeout_ms", "99999999999999999999", false},
      {"timeout_ms", "\"5\"", false},
      {"distinct_from", "\"previous\"", true},
      {"distinct_from", "\"initiator\"", true},
      {"distinct_from", "\"initiator_and_previous\"", true},
      {"distinct_from", "\"Initiator\"", false},
      {"distinct_from", "\"previous \"", false},
  };
  // The failure message names the argument and literal, so the failing row can be told apart.
  for (const auto& c : cases) {
    EXPECT_EQ(accepts(c.name, c.value), c.accepted) << c.name << " as " << c.value;
  }
}

}  // namespace
}  // namespace kavor::graph
