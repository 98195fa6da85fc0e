// Exact messages of the AIR records' readers, in both forms.
#include <gtest/gtest.h>

#include <string>

#include "air/model.hpp"
#include "error_of.hpp"
#include "reader/read_air.hpp"
#include "reader/record_reader.hpp"

namespace kavor::reader {
namespace {

using nlohmann::json;
using namespace kavor::air;

using testing::error_of;

json source_ref() {
  return json{{"source_id", "a.kv"}, {"start_byte", 0}, {"end_byte", 1},  {"start_line", 0},
              {"start_column", 0},   {"end_line", 0},   {"end_column", 1}};
}

json source_ref_array() {
  return json::array({"a.kv", 0, 1, 0, 0, 0, 1});
}

json with(json value, const char* key, json member) {
  value[key] = std::move(member);
  return value;
}

json without(json value, const char* key) {
  value.erase(key);
  return value;
}

json run_limit() {
  return json{{"value", 5}, {"source_ref", source_ref()}};
}

json flow_node() {
  return json{{"id", "n0"}, {"kind", "call_tool"}, {"source_ref", source_ref()}};
}

json flow_edge() {
  return json{{"from_node_id", "a"}, {"to_node_id", "b"}, {"role", "next"}};
}

json definitions() {
  return json{{"types", json::array()},  {"functions", json::array()},
              {"tools", json::array()},  {"skills", json::array()},
              {"agents", json::array()}, {"strategies", json::array()}};
}

json document() {
  return json{{"air_schema_version", "kavor-air-v1"},
              {"air_capability_profile", "kavor-air-capabilities-v1"},
              {"air_json_profile", "kavor-air-json-canonical-v1"},
              {"module", json{{"id", "module:m"}, {"name", "m"}, {"source_ref", source_ref()}}},
              {"definitions", definitions()},
              {"execution_graphs", json::array()},
              {"trace_points", json::array()}};
}

struct Case {
  std::string label;
  std::string message;
  std::string actual;
};

void expect_all(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(c.actual, c.message) << c.label;
  }
}

TEST(ReaderRecordMessages, EntryAndDispatch) {
  expect_all({
      {"string document", R"(invalid type: string "x", expected struct AirDocument)",
       read_air_document(json("x")).error().message},
      {"null document", "invalid type: null, expected struct AirDocument",
       read_air_document(json(nullptr)).error().message},
      {"number document", "invalid type: integer `3`, expected struct AirDocument",
       read_air_document(json(3)).error().message},
      {"bad header before missing module", "invalid type: integer `1`, expected a string",
       read_air_document(with(without(document(), "module"), "air_schema_version", 1))
           .error()
           .message},
      {"imports null", "invalid type: null, expected a sequence",
       read_air_document(with(document(), "imports", nullptr)).error().message},
      {"no trace_points", "missing field `trace_points`",
       read_air_document(without(document(), "trace_points")).error().message},
      {"budgets number", "invalid type: integer `3`, expected struct AirBudgets",
       read_air_document(with(document(), "budgets", 3)).error().message},
      {"definitions string", R"(invalid type: string "d", expected struct AirDefinitions)",
       read_air_document(with(document(), "definitions", "d")).error().message},
      {"document array of four", "invalid length 6, expected struct AirDocument with 9 elements",
       read_air_document(json::array({"a", "b", "c", document()["module"]})).error().message},
      {"document array, imports null", "invalid type: null, expected a sequence",
       read_air_document(json::array({"a", "b", "c", document()["module"], nullptr}))
           .error()
           .message},
  });
  auto defaults = read_air_document(with(document(), "budgets", nullptr));
  ASSERT_TRUE(defaults) << defaults.error().message;
  EXPECT_FALSE(defaults->budgets);
  EXPECT_TRUE(defaults->imports.empty());
  auto odd_headers = read_air_document(with(document(), "air_schema_version", "other"));
  ASSERT_TRUE(odd_headers);
  EXPECT_EQ(odd_headers->air_schema_version, "other");
  auto as_array =
      read_air_document(json::array({"a", "b", "c", document()["module"], json::array(), nullptr,
                                     definitions(), json::array(), json::array()}));
  ASSERT_TRUE(as_array) << as_array.error().message;
}

TEST(ReaderRecordMessages, StrictRecords) {
  const char* run_limit_list = "`value` or `source_ref`";
  const std::string policy_list = "one of `role`, `timeout_ms`, `distinct_from`, `exclude_signers`";
  expect_all({
      {"run limit extra key", std::string("unknown field `note`, expected ") + run_limit_list,
       error_of<AirRunLimit>(with(run_limit(), "note", 1))},
      {"run limit extra key, value missing too",
       std::string("unknown field `note`, expected ") + run_limit_list,
       error_of<AirRunLimit>(with(without(run_limit(), "value"), "note", 1))},
      {"aaa before bad value", std::string("unknown field `aaa`, expected ") + run_limit_list,
       error_of<AirRunLimit>(with(with(run_limit(), "value", -1), "aaa", 1))},
      {"zzz after bad value", "invalid value: integer `-1`, expected u64",
       error_of<AirRunLimit>(with(with(run_limit(), "value", -1), "zzz", 1))},
      {"source_reference between",
       std::string("unknown field `source_reference`, expected ") + run_limit_list,
       error_of<AirRunLimit>(with(run_limit(), "source_reference", 1))},
      {"only source_ref", "missing field `value`",
       error_of<AirRunLimit>(without(run_limit(), "value"))},
      {"budgets extra key", "unknown field `limits`, expected `run`",
       error_of<AirBudgets>(json{{"run", json::object()}, {"limits", 1}})},
      {"budgets empty", "missing field `run`", error_of<AirBudgets>(json::object())},
      {"budgets run null", "invalid type: null, expected a map",
       error_of<AirBudgets>(json{{"run", nullptr}})},
      {"run member string", R"(invalid type: string "x", expected struct AirRunLimit)",
       error_of<AirBudgets>(json{{"run", json{{"steps", "x"}}}})},
      {"policy roles", "unknown field `roles`, expected " + policy_list,
       error_of<AirApprovalPolicy>(json{{"role", "a"}, {"roles", "b"}})},
      {"policy role with blank", "unknown field `role `, expected " + policy_list,
       error_of<AirApprovalPolicy>(json{{"role ", "a"}})},
      {"policy timeout -1", "invalid value: integer `-1`, expected u64",
       error_of<AirApprovalPolicy>(json{{"timeout_ms", -1}})},
      {"policy timeout 1.5", "invalid type: floating point `1.5`, expected u64",
       error_of<AirApprovalPolicy>(json{{"timeout_ms", 1.5}})},
      {"policy five nulls", "invalid length 5, expected fewer elements in array",
       error_of<AirApprovalPolicy>(json::array({nullptr, nullptr, nullptr, nullptr, nullptr}))},
      {"budgets empty array", "invalid length 0, expected struct AirBudgets with 1 element",
       error_of<AirBudgets>(json::array())},
      {"budgets array of array", "invalid type: sequence, expected a map",
       error_of<AirBudgets>(json::array({json::array()}))},
  });
  // The same extra key elsewhere is ignored.
  auto use_ref = read_air_record<AirUseRef>(
      json{{"target_ref", "x"}, {"source_ref", source_ref()}, {"note", json{{"deep", -1}}}});
  EXPECT_TRUE(use_ref.has_value());
  auto budgets = read_air_record<AirBudgets>(json{
      {"run", json{{"b", run_limit()}, {"A", json::array({7, source_ref()})}, {"", run_limit()}}}});
  ASSERT_TRUE(budgets) << budgets.error().message;
  ASSERT_EQ(budgets->run.size(), 3U);
  EXPECT_EQ(budgets->run.begin()->first, "");
  EXPECT_EQ(std::next(budgets->run.begin())->first, "A");
  EXPECT_EQ(budgets->run.at("A").value, 7U);
  auto policy = read_air_record<AirApprovalPolicy>(json::array({nullptr, 30000}));
  ASSERT_TRUE(policy);
  EXPECT_EQ(*policy, (AirApprovalPolicy{std::nullopt, 30000, std::nullopt, std::nullopt}));
  auto empty_policy = read_air_record<AirApprovalPolicy>(json{{"timeout_ms", nullptr}});
  ASSERT_TRUE(empty_policy);
  EXPECT_EQ(*empty_policy, AirApprovalPolicy{});
}

TEST(ReaderRecordMessages, SourceRefNumbersUseUsize) {
  expect_all({
      {"float start_line", "invalid type: floating point `3.0`, expected usize",
       error_of<SourceRef>(with(source_ref(), "start_line", 3.0))},
      {"negative start_line", "invalid value: integer `-1`, expected usize",
       error_of<SourceRef>(with(source_ref(), "start_line", -1))},
      {"string start_line", R"(invalid type: string "1", expected usize)",
       error_of<SourceRef>(with(source_ref(), "start_line", "1"))},
      {"array 2.0", "invalid type: floating point `2.0`, expected usize",
       error_of<SourceRef>(json::array({"a", 0, 1, 2.0, 0, 0, 1}))},
      {"empty array", "invalid length 0, expected struct SourceRef with 7 elements",
       error_of<SourceRef>(json::array())},
      {"case of source_id", "missing field `source_id`",
       error_of<SourceRef>(with(without(source_ref(), "source_id"), "Source_id", "a"))},
      {"other counts are u64", "invalid type: floating point `2.5`, expected u64",
       error_of<AirTriggerLimits>(
           json{{"max_runs_per_day", 1}, {"timeout_ms", 2.5}, {"source_ref", source_ref()}})},
  });
  auto largest =
      read_air_record<SourceRef>(with(source_ref(), "end_byte", json(18446744073709551615ULL)));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->end_byte, 18446744073709551615ULL);
}

TEST(ReaderRecordMessages, ObjectFormOrderAndNulls) {
  json edge = flow_edge();
  json node = flow_node();
  json graph = json{{"id", "g"},
                    {"owner_ref", "o"},
                    {"entry_node_id", "n"},
                    {"nodes", json::array()},
                    {"edges", json::array()},
                    {"source_ref", source_ref()}};
  json import = json{{"kind", "type"},
                     {"name", "M"},
                     {"from_module", "s"},
                     {"target_ref", "t"},
                     {"source_ref", source_ref()}};
  expect_all({
      {"empty edge", "missing field `from_node_id`", error_of<AirFlowEdge>(json::object())},
      {"edge bad role, no from", "invalid type: integer `1`, expected string or map",
       error_of<AirFlowEdge>(with(without(edge, "from_node_id"), "role", 1))},
      {"edge role before to_node_id",
       R"(unknown variant `nxt`, expected one of `next`, `true`, `false`, `loop_next`, `loop_exit`, `failure`, `fallback`, `expired`, `rejected`)",
       error_of<AirFlowEdge>(with(with(edge, "role", "nxt"), "to_node_id", 1))},
      {"edge role boolean", "invalid type: boolean `true`, expected string or map",
       error_of<AirFlowEdge>(with(edge, "role", true))},
      {"edge role null", "invalid type: null, expected string or map",
       error_of<AirFlowEdge>(with(edge, "role", nullptr))},
      {"edge five elements", "invalid length 5, expected fewer elements in array",
       error_of<AirFlowEdge>(json::array({"a", "b", "next", nullptr, 1}))},
      {"edge bad element and leftover", "invalid type: integer `1`, expected a string",
       error_of<AirFlowEdge>(json::array({1, "b", "next", nullptr, 1}))},
      {"import: from_module before kind", "invalid type: integer `1`, expected a string",
       error_of<AirImport>(with(with(import, "kind", json::array()), "from_module", 1))},
      {"import: null name before missing kind", "invalid type: null, expected a string",
       error_of<AirImport>(with(without(import, "kind"), "name", nullptr))},
      {"import empty", "missing field `kind`", error_of<AirImport>(json::object())},
      {"node context_refs null", "invalid type: null, expected a sequence",
       error_of<AirFlowNode>(with(node, "context_refs", nullptr))},
      {"node literal kind null", "invalid type: null, expected string or map",
       error_of<AirFlowNode>(with(node, "kind", nullptr))},
      {"node max_concurrency -1", "invalid value: integer `-1`, expected u64",
       error_of<AirFlowNode>(with(node, "max_concurrency", -1))},
      {"node source_ref null", "invalid type: null, expected struct SourceRef",
       error_of<AirFlowNode>(with(node, "source_ref", nullptr))},
      {"node policy string", R"(invalid type: string "p", expected struct AirApprovalPolicy)",
       error_of<AirFlowNode>(with(node, "approval_policy", "p"))},
      {"node policy unknown key",
       "unknown field `x`, expected one of `role`, `timeout_ms`, `distinct_from`, "
       "`exclude_signers`",
       error_of<AirFlowNode>(with(node, "approval_policy", json{{"x", 1}}))},
      {"expression literal_int number", "invalid type: integer `5`, expected a string",
       error_of<AirExpression>(json{{"id", "e"},
                                    {"kind", "literal_int"},
                                    {"literal_int", 5},
                                    {"source_ref", source_ref()}})},
      {"expression literal_boolean string", R"(invalid type: string "true", expected a boolean)",
       error_of<AirExpression>(json{{"id", "e"},
                                    {"kind", "literal_int"},
                                    {"literal_boolean", "true"},
                                    {"source_ref", source_ref()}})},
      {"expression id and kind numbers", "invalid type: integer `1`, expected a string",
       error_of<AirExpression>(json{{"id", 1}, {"kind", 2}, {"source_ref", source_ref()}})},
      {"expression unknown operator",
       "unknown variant `pow`, expected one of `not`, `add`, `subtract`, `multiply`, `divide`, "
       "`integer_divide`, `modulo`, `text_concat`, `equal`, `not_equal`, `less_than`, "
       "`greater_than`, `less_than_or_equal`, `greater_than_or_equal`, `and`, `or`",
       error_of<AirExpression>(json{
           {"id", "e"}, {"kind", "binary_op"}, {"operator", "pow"}, {"source_ref", source_ref()}})},
      {"graph without nodes", "missing field `nodes`",
       error_of<AirFlowGraph>(without(graph, "nodes"))},
      {"graph bad entry, no owner", "invalid type: integer `1`, expected a string",
       error_of<AirFlowGraph>(with(without(graph, "owner_ref"), "entry_node_id", 1))},
      {"graph third node a string", R"(invalid type: string "n", expected struct AirFlowNode)",
       error_of<AirFlowGraph>(with(graph, "nodes", json::array({node, node, "n"})))},
      {"failure path no id, no mode", "missing field `id`",
       error_of<AirFailurePath>(json::object())},
      {"failure mode Stop", "unknown variant `Stop`, expected `fallback` or `stop`",
       error_of<AirFailurePath>(json{{"id", "f"},
                                     {"scope_ref", "s"},
                                     {"trigger_node_id", "t"},
                                     {"mode", "Stop"},
                                     {"failure_family", "business"},
                                     {"target_node_id", "x"},
                                     {"source_ref", source_ref()}})},
      {"failure family 0", "invalid type: integer `0`, expected string or map",
       error_of<AirFailurePath>(json{{"id", "f"},
                                     {"scope_ref", "s"},
                                     {"trigger_node_id", "t"},
                                     {"mode", "stop"},
                                     {"failure_family", 0},
                                     {"target_node_id", "x"},
                                     {"source_ref", source_ref()}})},
      {"type variants null", "invalid type: null, expected a sequence",
       error_of<AirType>(json{{"id", "t"},
                              {"name", "T"},
                              {"fields", json::array()},
                              {"variants", nullptr},
                              {"source_ref", source_ref()}})},
      {"type without fields", "missing field `fields`",
       error_of<AirType>(
           json{{"id", "t"},
                {"name", "T"},
                {"variants", json::array({json{{"name", "A"}, {"source_ref", source_ref()}}})},
                {"source_ref", source_ref()}})},
      {"enum variant Name", "missing field `name`",
       error_of<AirEnumVariant>(json{{"Name", "A"}, {"source_ref", source_ref()}})},
      {"trace point source_ref 7", "invalid type: integer `7`, expected struct SourceRef",
       error_of<AirTracePoint>(
           json{{"id", "t"}, {"owner_ref", "o"}, {"anchor_kind", "call"}, {"source_ref", 7}})},
      {"trace point anchor null", "invalid type: null, expected string or map",
       error_of<AirTracePoint>(json{{"id", "t"}, {"owner_ref", "o"}, {"anchor_kind", nullptr}})},
      {"signature only output_type", "missing field `inputs`",
       error_of<AirSignature>(json{{"output_type", "builtin:Int"}})},
      {"signature inputs null", "invalid type: null, expected a sequence",
       error_of<AirSignature>(json{{"inputs", nullptr}})},
      {"signature array of one", "invalid length 1, expected struct AirSignature with 2 elements",
       error_of<AirSignature>(json::array({json::array()}))},
      {"strategy without uses", "missing field `uses`",
       error_of<AirStrategy>(json{
           {"id", "s"}, {"name", "S"}, {"flow_graph_ref", "g"}, {"source_ref", source_ref()}})},
      {"strategy array of two", "invalid length 3, expected struct AirStrategy with 9 elements",
       error_of<AirStrategy>(json::array({"s", "S"}))},
      {"agent use_refs null in array", "invalid type: null, expected a sequence",
       error_of<AirAgent>(json::array({"a", "A", nullptr, "r", nullptr, json::array(), nullptr}))},
      {"constant literal_boolean string", R"(invalid type: string "true", expected a boolean)",
       error_of<AirConstant>(json{{"id", "c"},
                                  {"name", "C"},
                                  {"type_ref", "t"},
                                  {"literal_boolean", "true"},
                                  {"source_ref", source_ref()}})},
      {"constant array boolean 1", "invalid type: integer `1`, expected a boolean",
       error_of<AirConstant>(
           json::array({"c", "C", "t", nullptr, 1, nullptr, nullptr, source_ref()}))},
      {"payload map value 5", "invalid type: integer `5`, expected a string",
       error_of<AirTriggerPayloadContract>(json{{"format", "json"},
                                                {"content_types", json::array()},
                                                {"max_bytes", 1},
                                                {"map", json{{"a", 5}}},
                                                {"source_ref", source_ref()}})},
      {"payload map null", "invalid type: null, expected a map",
       error_of<AirTriggerPayloadContract>(json{{"format", "json"},
                                                {"content_types", json::array()},
                                                {"max_bytes", 1},
                                                {"map", nullptr},
                                                {"source_ref", source_ref()}})},
      {"payload without content_types", "missing field `content_types`",
       error_of<AirTriggerPayloadContract>(json{{"format", "json"},
                                                {"max_bytes", 1},
                                                {"map", json::object()},
                                                {"source_ref", source_ref()}})},
      {"payload missing max_bytes and source_ref", "missing field `max_bytes`",
       error_of<AirTriggerPayloadContract>(
           json{{"format", "json"}, {"content_types", json::array()}, {"map", json::object()}})},
      {"event value 3, no kind", "invalid type: integer `3`, expected a string",
       error_of<AirTriggerEvent>(json{{"value", 3}, {"source_ref", source_ref()}})},
      {"argument source_ref null", "invalid type: null, expected struct SourceRef",
       error_of<AirTriggerArgument>(
           json{{"input", "a"}, {"value_ref", "v"}, {"source_ref", nullptr}})},
      {"trigger limits -1 array", "invalid value: integer `-1`, expected u64",
       error_of<AirTriggerLimits>(json::array({1, -1, source_ref()}))},
  });
}

TEST(ReaderRecordMessages, DefinitionsAndTheirRecords) {
  json function = json{{"id", "f"},
                       {"name", "F"},
                       {"signature", json{{"inputs", json::array()}, {"output_type", nullptr}}},
                       {"body_graph_ref", "g"},
                       {"source_ref", source_ref()}};
  json type_field = json{{"name", "n"}, {"type_ref", "t"}, {"source_ref", source_ref()}};
  expect_all({
      {"definitions without functions", "missing field `functions`",
       error_of<AirDefinitions>(without(definitions(), "functions"))},
      {"definitions without types and strategies", "missing field `types`",
       error_of<AirDefinitions>(without(without(definitions(), "types"), "strategies"))},
      {"definitions agents fail before types",
       R"(invalid type: string "a", expected struct AirAgent)",
       error_of<AirDefinitions>(
           with(with(definitions(), "types", json::array({1})), "agents", json::array({"a"})))},
      {"definitions memories null", "invalid type: null, expected a sequence",
       error_of<AirDefinitions>(with(definitions(), "memories", nullptr))},
      {"definitions array of one",
       "invalid length 3, expected struct AirDefinitions with 9 elements",
       error_of<AirDefinitions>(json::array({json::array()}))},
      {"function name number, no id", "invalid type: integer `1`, expected a string",
       error_of<AirFunction>(with(without(function, "id"), "name", 1))},
      {"function signature null", "invalid type: null, expected struct AirSignature",
       error_of<AirFunction>(with(function, "signature", nullptr))},
      {"function array of seven", "invalid length 7, expected fewer elements in array",
       error_of<AirFunction>(json::array(
           {"f", "F", nullptr, json::array({json::array(), nullptr}), "g", source_ref(), 1}))},
      {"skill without uses and flow", "missing field `uses`",
       error_of<AirSkill>(json{{"id", "s"},
                               {"name", "S"},
                               {"signature", function["signature"]},
                               {"source_ref", source_ref()}})},
      {"tool required_secrets null", "invalid type: null, expected a sequence",
       error_of<AirTool>(json{{"id", "t"},
                              {"name", "T"},
                              {"signature", function["signature"]},
                              {"required_secrets", nullptr},
                              {"source_ref", source_ref()}})},
      {"tool array position 5 null", "invalid type: null, expected a sequence",
       error_of<AirTool>(
           json::array({"t", "T", nullptr, function["signature"], nullptr, nullptr}))},
      {"type field constraints before type_ref", "invalid type: null, expected a map",
       error_of<AirTypeField>(with(with(type_field, "constraints", nullptr), "type_ref", 1))},
      {"type field constraints array", "invalid type: sequence, expected a map",
       error_of<AirTypeField>(with(type_field, "constraints", json::array()))},
      {"memory with ID", "missing field `id`",
       error_of<AirMemory>(json{{"ID", "m"}, {"name", "M"}, {"source_ref", source_ref()}})},
      {"memory scope missing access", "missing field `access`",
       error_of<AirMemoryScope>(json{{"memory_ref", "m"}, {"source_ref", source_ref()}})},
      {"node array of two", "invalid length 17, expected struct AirFlowNode with 18 elements",
       error_of<AirFlowNode>(json::array({"n", "bind"}))},
      {"node array of three with null",
       "invalid length 17, expected struct AirFlowNode with 18 elements",
       error_of<AirFlowNode>(json::array({"n", "bind", nullptr}))},
  });
  auto tool = read_air_record<AirTool>(
      json::array({"t", "T", nullptr, function["signature"], nullptr, json::array(), json::array(),
                   json::array(), json::array(), source_ref_array()}));
  ASSERT_TRUE(tool) << tool.error().message;
  EXPECT_FALSE(tool->binding_ref);
  auto field = read_air_record<AirTypeField>(
      with(with(type_field, "default", false), "constraints", json{{"min", nullptr}}));
  ASSERT_TRUE(field) << field.error().message;
  EXPECT_EQ(field->default_, json(false));
  EXPECT_EQ(field->constraints.at("min"), json(nullptr));
  auto no_default =
      read_air_record<AirTypeField>(json::array({"n", "t", json::object(), nullptr, source_ref()}));
  ASSERT_TRUE(no_default);
  EXPECT_FALSE(no_default->default_);
  auto eight = read_air_record<AirDefinitions>(
      json::array({json::array(), json::array(), json::array(), json::array(), json::array(),
                   json::array(), json::array(), json::array()}));
  ASSERT_TRUE(eight) << eight.error().message;
  auto node_policy = read_air_record<AirFlowNode>(
      json::array({"n", "bind", nullptr, nullptr, json::array(), json::array(), nullptr, nullptr,
                   nullptr, json::array(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                   json::array(), source_ref()}));
  ASSERT_TRUE(node_policy) << node_policy.error().message;
  EXPECT_EQ(node_policy->details->approval_policy, AirApprovalPolicy{});
  // A record list may mix the two forms.
  auto functions = read_air_record<AirDefinitions>(
      with(definitions(), "functions",
           json::array(
               {function, json::array({"f2", "F2", nullptr, json::array({json::array(), nullptr}),
                                       "g", source_ref()})})));
  ASSERT_TRUE(functions) << functions.error().message;
  EXPECT_EQ(functions->functions.size(), 2U);
  EXPECT_EQ(functions->functions[1].name, "F2");
}

TEST(ReaderRecordMessages, EnumValueShapes) {
  json edge = flow_edge();
  const std::string roles =
      "one of `next`, `true`, `false`, `loop_next`, `loop_exit`, `failure`, `fallback`, `expired`, "
      "`rejected`";
  expect_all({
      {"empty object", "invalid value: map, expected map with a single key",
       error_of<AirFlowEdge>(with(edge, "role", json::object()))},
      {"two variant keys", "invalid value: map, expected map with a single key",
       error_of<AirFlowEdge>(with(edge, "role", json{{"next", nullptr}, {"true", nullptr}}))},
      {"single key with value", "invalid type: integer `1`, expected unit",
       error_of<AirFlowEdge>(with(edge, "role", json{{"next", 1}}))},
      {"single unknown key with value", "unknown variant `nex`, expected " + roles,
       error_of<AirFlowEdge>(with(edge, "role", json{{"nex", 1}}))},
      {"array holding a name", "invalid type: sequence, expected string or map",
       error_of<AirFlowEdge>(with(edge, "role", json::array({"next"})))},
      {"variant of another enum", "unknown variant `call_tool`, expected " + roles,
       error_of<AirFlowEdge>(with(edge, "role", "call_tool"))},
      {"interaction mode", "unknown variant `tell`, expected `show` or `ask`",
       error_of<AirFlowNode>(with(flow_node(), "interaction_mode", "tell"))},
      {"approval mode", "unknown variant `x`, expected `required_approval` or `agent_review`",
       error_of<AirFlowNode>(with(flow_node(), "approval_mode", json{{"x", nullptr}}))},
      {"failure family",
       "unknown variant `Business`, expected one of `business`, `authority`, `provider`, `handler`",
       error_of<AirFailurePath>(json{{"id", "f"},
                                     {"scope_ref", "s"},
                                     {"trigger_node_id", "t"},
                                     {"mode", "stop"},
                                     {"failure_family", "Business"},
                                     {"target_node_id", "x"},
                                     {"source_ref", source_ref()}})},
  });
  auto string_true = read_air_record<AirFlowEdge>(with(edge, "role", "true"));
  ASSERT_TRUE(string_true);
  EXPECT_EQ(string_true->role, AirFlowEdgeRole::True);
  auto keyed = read_air_record<AirFlowNode>(with(flow_node(), "kind", json{{"fallback", nullptr}}));
  ASSERT_TRUE(keyed);
  EXPECT_EQ(keyed->kind, AirFlowNodeKind::Fallback);
  auto no_operator = read_air_record<AirExpression>(
      json{{"id", "e"}, {"kind", "unary_op"}, {"operator", nullptr}, {"source_ref", source_ref()}});
  ASSERT_TRUE(no_operator);
  EXPECT_FALSE(no_operator->operator_);
}

}  // namespace
}  // namespace kavor::reader
