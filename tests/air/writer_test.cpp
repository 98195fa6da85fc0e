// The AIR writers: key order, nulls and empty lists, JSON values, both renderings, streaming.

#include "air/writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace kavor::air {
namespace {

using Json = nlohmann::json;

SourceRef span(std::uint64_t start, std::uint64_t end) {
  return SourceRef{"/src/billing.kv", start, end, 0, start, 0, end};
}

// The smallest document: only the module is set, and every list is left empty.
AirDocument empty_document() {
  AirDocument document;
  document.module = AirModule{"module:billing", "billing", span(0, 14)};
  return document;
}

// Keys in the order nlohmann iterates them. For the default object type that is sorted order,
// which the value-rendering checks rely on.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) {
    keys.push_back(key);
  }
  return keys;
}

// Pretty-writes any record. A write failure is reported as a test failure, and the helper then
// returns an empty string.
template <class R>
std::string pretty(const R& record) {
  auto text = write_air_record_pretty(record);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// The same for the value rendering, returning a null JSON value on failure.
template <class R>
Json value(const R& record) {
  auto result = write_air_record_value(record);
  EXPECT_TRUE(result.has_value());
  return result.value_or(Json());
}

// The pretty text keeps a fixed key order: the three profile strings, then module, definitions,
// execution graphs and trace points. Empty lists are written as [].
TEST(AirWriter, EmptyDocumentText) {
  const auto text = write_air_document_pretty(empty_document());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({
  "air_schema_version": "kavor-air-v1",
  "air_capability_profile": "kavor-air-capabilities-v1",
  "air_json_profile": "kavor-air-json-canonical-v1",
  "module": {
    "id": "module:billing",
    "name": "billing",
    "source_ref": {
      "source_id": "/src/billing.kv",
      "start_byte": 0,
      "end_byte": 14,
      "start_line": 0,
      "start_column": 0,
      "end_line": 0,
      "end_column": 14
    }
  },
  "definitions": {
    "types": [],
    "functions": [],
    "tools": [],
    "skills": [],
    "agents": [],
    "strategies": []
  },
  "execution_graphs": [],
  "trace_points": []
})");
}

// The value rendering holds the same members, listed here sorted because that is how its objects
// iterate.
TEST(AirWriter, EmptyDocumentValue) {
  const auto document = write_air_document_value(empty_document());
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(
      keys_of(*document),
      (std::vector<std::string>{"air_capability_profile", "air_json_profile", "air_schema_version",
                                "definitions", "execution_graphs", "module", "trace_points"}));
  EXPECT_EQ(
      keys_of((*document)["definitions"]),
      (std::vector<std::string>{"agents", "functions", "skills", "strategies", "tools", "types"}));
  EXPECT_EQ(keys_of((*document)["module"]["source_ref"]),
            (std::vector<std::string>{"end_byte", "end_column", "end_line", "source_id",
                                      "start_byte", "start_column", "start_line"}));
  // Byte offsets come out as unsigned integers, not signed ones.
  EXPECT_TRUE((*document)["module"]["source_ref"]["end_byte"].is_number_unsigned());
  EXPECT_EQ((*document)["execution_graphs"], Json::array());
}

// An absent output type is written as null, while an empty inputs list is written as [].
TEST(AirWriter, SignatureWithoutOutputWritesNull) {
  const AirSignature signature;
  EXPECT_EQ(pretty(signature), "{\n  \"inputs\": [],\n  \"output_type\": null\n}");
  EXPECT_EQ(value(signature), Json::parse(R"({"inputs": [], "output_type": null})"));
  // With an output present, the key holds the type's text.
  const AirSignature with_output{{AirParameter{"n", "builtin:Int", span(3, 4)}}, "builtin:Text"};
  EXPECT_EQ(value(with_output)["output_type"], "builtin:Text");
}

// Absent optionals are left out entirely, so a default approval policy writes as {}. Setting one
// member writes only that member.
TEST(AirWriter, EmptyContainersAndMissingOptionals) {
  EXPECT_EQ(pretty(AirApprovalPolicy{}), "{}");
  EXPECT_EQ(value(AirApprovalPolicy{}), Json::object());
  AirApprovalPolicy timeout_only;
  timeout_only.timeout_ms = 5000;
  EXPECT_EQ(pretty(timeout_only), "{\n  \"timeout_ms\": 5000\n}");

  // Empty lists and maps inside a present record still appear, as [] and {}.
  const AirTriggerPayloadContract payload{"json", {}, 1024, {}, span(1, 2)};
  EXPECT_TRUE(
      pretty(payload).starts_with("{\n  \"format\": \"json\",\n  \"content_types\": [],\n  "
                                  "\"max_bytes\": 1024,\n  \"map\": {},\n"));
  EXPECT_EQ(value(payload)["map"], Json::object());

  // A node with only id, kind and source_ref set writes exactly those three keys. The kind is
  // written as its snake_case name.
  const AirFlowNode node{
      .id = "node:g:1", .kind = AirFlowNodeKind::UserInteraction, .source_ref = span(5, 9)};
  EXPECT_EQ(keys_of(value(node)), (std::vector<std::string>{"id", "kind", "source_ref"}));
  EXPECT_EQ(value(node)["kind"], "user_interaction");

  // An edge with no span leaves the source_ref key out.
  const AirFlowEdge edge{"node:g:1", "node:g:2", AirFlowEdgeRole::True, std::nullopt};
  EXPECT_EQ(pretty(edge),
            "{\n  \"from_node_id\": \"node:g:1\",\n  \"to_node_id\": \"node:g:2\",\n"
            "  \"role\": \"true\"\n}");

  // A trace point whose last two optionals are absent writes only anchor_kind, id and owner_ref.
  const AirTracePoint entry{"trace:g:1", "g", AirTraceAnchorKind::ScopeEntry, std::nullopt,
                            std::nullopt};
  EXPECT_EQ(keys_of(value(entry)), (std::vector<std::string>{"anchor_kind", "id", "owner_ref"}));

  // A type with no fields and no variants still writes "fields" as [], but leaves out the key for
  // its empty variant list.
  const AirType no_fields{"type:m/T", "T", {}, {}, span(0, 1)};
  EXPECT_EQ(keys_of(value(no_fields)),
            (std::vector<std::string>{"fields", "id", "name", "source_ref"}));
}

TEST(AirWriter, StrategyKeyOrder) {
  // Designated initialisers in member order set every member of the strategy, so every key
  // appears.
  AirStrategy strategy{.id = "strategy:m/S",
                       .name = "S",
                       .description = "d",
                       .uses = {"A"},
                       .use_refs = {AirUseRef{"agent:m/A", span(1, 2)}},
                       .memory_scopes = {AirMemoryScope{"memory:m/M", "read", span(3, 4)}},
                       .flow_graph_ref = "graph:strategy:m/S",
                       .signature = AirSignature{},
                       .source_ref = span(0, 9)};
  const std::string text = pretty(strategy);
  // Collects the keys that start a line at two-space indent, which are the top-level keys. Deeper
  // keys have more indent and are skipped.
  std::vector<std::string> top_keys;
  for (std::size_t at = text.find("\n  \""); at != std::string::npos;
       at = text.find("\n  \"", at + 1)) {
    // at points at the newline. Adding 4 skips the newline, the two spaces and the opening quote,
    // and the key runs up to the next quote.
    top_keys.push_back(text.substr(at + 4, text.find('"', at + 4) - at - 4));
  }
  // The pretty text follows the declared member order, while the value rendering lists the same
  // keys sorted.
  EXPECT_EQ(top_keys, (std::vector<std::string>{"id", "name", "description", "uses", "use_refs",
                                                "memory_scopes", "flow_graph_ref", "signature",
                                                "source_ref"}));
  EXPECT_EQ(keys_of(value(strategy)),
            (std::vector<std::string>{"description", "flow_graph_ref", "id", "memory_scopes",
                                      "name", "signature", "source_ref", "use_refs", "uses"}));
}

TEST(AirWriter, JsonValuesKeepKeyOrderAndNumberKinds) {
  // Inserted as b then a; both renderings write them sorted.
  Json object = Json::object();
  object["b"] = 1;
  object["a"] = -2;
  AirTypeField field{
      "limit", "builtin:Int", {{"min", Json(0.0)}, {"max", Json(1e16)}}, object, span(0, 5)};
  EXPECT_EQ(pretty(field), R"({
  "name": "limit",
  "type_ref": "builtin:Int",
  "constraints": {
    "max": 1e+16,
    "min": 0.0
  },
  "default": {
    "a": -2,
    "b": 1
  },
  "source_ref": {
    "source_id": "/src/billing.kv",
    "start_byte": 0,
    "end_byte": 5,
    "start_line": 0,
    "start_column": 0,
    "end_line": 0,
    "end_column": 5
  }
})");
  const Json written = value(field);
  EXPECT_EQ(keys_of(written["default"]), (std::vector<std::string>{"a", "b"}));
  // In the value rendering the non-negative 1 becomes unsigned, while -2 stays signed.
  EXPECT_TRUE(written["default"]["b"].is_number_unsigned());
  EXPECT_TRUE(written["default"]["a"].is_number_integer());
  EXPECT_TRUE(written["constraints"]["min"].is_number_float());

  // A present default that is null is written, not left out.
  field.default_ = Json(nullptr);
  // A present default holding JSON null is still written as a key with the value null.
  EXPECT_TRUE(value(field).contains("default"));
}

TEST(AirWriter, LargestUnsigned) {
  // The largest 64-bit limit must pass through both renderings intact, text and value alike.
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  const AirTriggerLimits limits{max, 1, span(0, 1)};
  EXPECT_NE(pretty(limits).find("\"max_runs_per_day\": 18446744073709551615,"), std::string::npos);
  EXPECT_EQ(value(limits)["max_runs_per_day"].get<std::uint64_t>(), max);
}

TEST(AirWriter, Diagnostics) {
  // A diagnostic without a span writes source_ref as null rather than leaving it out.
  const Diagnostic without{DiagnosticCode::ProjectEntryModuleNotFound, "no entry", std::nullopt};
  const Diagnostic with = make_diagnostic(DiagnosticCode::MissingTriggerLimit, "limit", span(2, 3));
  const auto one = write_diagnostic_value(without);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(
      *one,
      Json::parse(
          R"({"code": "ProjectEntryModuleNotFound", "message": "no entry", "source_ref": null})"));
  const auto two = write_diagnostic_value(with);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ((*two)["code"], "MissingTriggerLimit");
  // The span is written exactly as a SourceRef record on its own is written.
  EXPECT_EQ((*two)["source_ref"], value(span(2, 3)));

  // The list keeps its order and its duplicates: the same diagnostic appears at places 0 and 2.
  const std::vector<Diagnostic> list{with, without, with};
  const auto array = write_diagnostic_list_value(list);
  ASSERT_TRUE(array.has_value());
  ASSERT_EQ(array->size(), 3u);
  EXPECT_EQ((*array)[1]["code"], "ProjectEntryModuleNotFound");
  EXPECT_EQ((*array)[2]["code"], "MissingTriggerLimit");
  // An empty list is written as an empty array.
  EXPECT_EQ(*write_diagnostic_list_value({}), Json::array());
}

// A document with every optional field present and every list filled.
AirDocument full_document() {
  // Starts from the smallest document and fills every list and optional member.
  AirDocument document = empty_document();
  document.imports.push_back(
      {"tool", "Fetch", "billing.core", "tool:billing.core/Fetch", span(15, 40)});
  // Two named run budgets, each with a limit and a span. The check below finds them under
  // budgets.run, in sorted key order.
  document.budgets =
      AirBudgets{{{"max_steps", {50, span(41, 55)}}, {"max_cost", {7, span(56, 70)}}}};
  auto& definitions = document.definitions;
  definitions.types.push_back(
      AirType{"type:billing/Invoice",
              "Invoice",
              {AirTypeField{"total", "builtin:Float", {{"min", 0.0}}, Json(12.25), span(80, 90)}},
              {AirEnumVariant{"Open", span(91, 95)}},
              span(71, 96)});
  definitions.memories.push_back({"memory:billing/Ledger", "Ledger", span(97, 110)});
  definitions.constants.push_back(
      {"constant:billing/Rate", "Rate", "builtin:Float", "x", true, "3", "0.5", span(111, 130)});
  const AirSignature signature{{AirParameter{"id", "builtin:Text", span(131, 140)}},
                               "type:billing/Invoice"};
  definitions.functions.push_back(
      {"function:billing/F", "F", "does f", signature, "graph:function:billing/F", span(131, 200)});
  definitions.tools.push_back({"tool:billing/T",
                               "T",
                               "tool",
                               signature,
                               "http:get",
                               {"network", "memory_read"},
                               {"token"},
                               {AirMemoryAccess{"memory:billing/Ledger", "read", span(201, 210)}},
                               {"failure:1"},
                               span(201, 260)});
  definitions.skills.push_back({"skill:billing/K",
                                "K",
                                "skill",
                                signature,
                                {"T"},
                                {AirUseRef{"tool:billing/T", span(261, 262)}},
                                {AirMemoryScope{"memory:billing/Ledger", "write", span(263, 270)}},
                                "graph:skill:billing/K",
                                {"failure:2"},
                                span(261, 300)});
  definitions.agents.push_back({"agent:billing/A",
                                "A",
                                "agent",
                                "collects",
                                signature,
                                {"K"},
                                {AirUseRef{"skill:billing/K", span(301, 302)}},
                                {AirCallableBy{"strategy:billing/S", "strategy", span(303, 310)}},
                                {AirMemoryScope{"memory:billing/Ledger", "read", span(311, 320)}},
                                span(301, 330)});
  definitions.strategies.push_back({"strategy:billing/S",
                                    "S",
                                    "strategy",
                                    {"A"},
                                    {AirUseRef{"agent:billing/A", span(331, 332)}},
                                    {},
                                    "graph:strategy:billing/S",
                                    signature,
                                    span(331, 360)});
  definitions.triggers.push_back(
      {"trigger:billing/Daily",
       "Daily",
       AirTriggerEvent{"schedule", "0 6 * * *", span(361, 370)},
       "strategy:billing/S",
       "strategy",
       {AirTriggerArgument{"id", "literal:string:x", span(371, 380)}},
       AirTriggerPayloadContract{
           "json", {"application/json"}, 4096, {{"id", "$.id"}}, span(381, 390)},
       AirTriggerLimits{10, 60000, span(391, 400)},
       span(361, 400)});

  // Graph owned by the skill. Its entry is the node added next.
  AirFlowGraph graph{.id = "graph:skill:billing/K",
                     .owner_ref = "skill:billing/K",
                     .entry_node_id = "node:graph:skill:billing/K:1",
                     .source_ref = span(261, 300)};
  AirFlowNode node{.id = "node:graph:skill:billing/K:1",
                   .kind = AirFlowNodeKind::HumanApproval,
                   .target_ref = "tool:billing/T",
                   .arguments = {"id=value:x"},
                   .result_binding = "r",
                   .condition_ref = "value:c",
                   .trace_point_refs = {"trace:graph:skill:billing/K:3"},
                   .source_ref = span(270, 280)};
  // Every details member is set, including those that belong to other node kinds, so every key the
  // node can write appears.
  node.details.edit() =
      AirFlowNodeDetails{.approval_ref = "approval:1",
                         .approval_mode = AirHumanApprovalMode::AgentReview,
                         .approval_policy = AirApprovalPolicy{"lead", 1000, "requester", "bots"},
                         .context_refs = {"value:x"},
                         .interaction_ref = "interaction:1",
                         .interaction_mode = AirUserInteractionMode::Ask,
                         .collection_ref = "value:items",
                         .item_binding = "item",
                         .max_concurrency = 4,
                         .max_items = 100};
  graph.nodes.push_back(node);
  // A self-loop from the node to itself is enough to fill the edge list.
  graph.edges.push_back({node.id, node.id, AirFlowEdgeRole::LoopNext, span(281, 282)});
  AirExpression expression{.id = "expression:graph:skill:billing/K:1",
                           .kind = AirExpressionKind::BinaryOp,
                           .operator_ = AirExpressionOperator::TextConcat,
                           .operands = {"value:a", "value:b"},
                           .field_name = "total",
                           .type_ref = "builtin:Text",
                           .source_ref = span(283, 290)};
  // The literal text holds a UTF-8 é and quotes, so escaping is exercised in both renderings.
  expression.details.edit() =
      AirExpressionDetails{.value_ref = "value:x",
                           .literal_text = "t\u00e9\"x\"",
                           .literal_boolean = false,
                           .literal_int = "42",
                           .literal_float = "1.5",
                           .record_fields = {AirRecordField{"total", "value:t"}}};
  graph.expressions.push_back(std::move(expression));
  // The failure path names the node twice, as its start and again later, and uses the Stop mode
  // with the Provider family.
  graph.failure_paths.push_back({"failure:2", "skill:billing/K", node.id, AirFailureMode::Stop,
                                 AirFailureFamily::Provider, node.id, span(291, 299)});
  graph.failure_path_refs = {"failure:2"};
  document.execution_graphs.push_back(graph);
  document.trace_points.push_back({"trace:graph:skill:billing/K:3", graph.id,
                                   AirTraceAnchorKind::Completion, node.id, span(270, 280)});
  return document;
}

TEST(AirWriter, BothRenderingsCarryTheSameMembers) {
  const AirDocument document = full_document();
  const auto text = write_air_document_pretty(document);
  const auto json = write_air_document_value(document);
  ASSERT_TRUE(text.has_value());
  ASSERT_TRUE(json.has_value());
  // Parsing the pretty text must give exactly the value rendering.
  const Json reparsed = Json::parse(*text);
  EXPECT_EQ(reparsed, *json);
  // Number kinds agree too: the float forms would differ otherwise.
  EXPECT_EQ(*write_json_text(reparsed), *write_json_text(*json));
  // Every optional field is present, so every key of every record is written.
  EXPECT_EQ((*json)["execution_graphs"][0]["nodes"][0].size(), 18u);
  // The expression writes 13 keys and the approval policy 4, because every member of each is set.
  EXPECT_EQ((*json)["execution_graphs"][0]["expressions"][0].size(), 13u);
  EXPECT_EQ((*json)["execution_graphs"][0]["nodes"][0]["approval_policy"].size(), 4u);
  EXPECT_EQ((*json)["definitions"]["tools"][0].size(), 10u);
  EXPECT_EQ((*json)["definitions"]["agents"][0].size(), 10u);
  EXPECT_EQ((*json)["definitions"]["constants"][0].size(), 8u);
  EXPECT_EQ(keys_of((*json)["budgets"]["run"]),
            (std::vector<std::string>{"max_cost", "max_steps"}));
  // Nine top-level keys: the seven of the empty document plus imports and budgets.
  EXPECT_EQ(json->size(), 9u);
  // The document is only read: rendering again gives the same text.
  EXPECT_EQ(*write_air_document_pretty(document), *text);
}

// Keeps everything a buffer hands over.
class KeptText final : public TextDrain {
 public:
  // Appends each piece handed over, so the whole stream can be read after flushing.
  void drain(std::string_view text) override { text_ += text; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Streams the sorted-key rendering through a buffer into a KeptText and returns all of it.
std::string sorted_text(const AirDocument& document) {
  KeptText drain;
  TextBuffer buffer(drain);
  JsonTextWriter writer(buffer);
  EXPECT_TRUE(write_air_document_sorted(document, writer).has_value());
  // Flushed before reading; any bytes still held in the buffer would otherwise be missing.
  buffer.flush();
  return drain.text();
}

TEST(AirWriter, SortedTextIsTheTextOfTheValueRendering) {
  AirDocument long_text = full_document();
  // A module name three buffers long plus seven bytes, ending in a newline and a quote, so escaped
  // text runs across several drains.
  long_text.module.name = std::string(3 * TextBuffer::capacity + 7, 'n') + "\n\"";
  for (const AirDocument& document : {empty_document(), full_document(), long_text}) {
    const auto value = write_air_document_value(document);
    ASSERT_TRUE(value.has_value());
    // Streaming in sorted key order gives the same bytes as writing the value rendering with
    // write_json_text.
    EXPECT_EQ(sorted_text(document), *write_json_text(*value));
    // The streamed text rendering is the one built as a string.
    KeptText drain;
    TextBuffer buffer(drain);
    // The streaming pretty writer must equal the one that builds a string.
    ASSERT_TRUE(write_air_document_pretty(document, buffer).has_value());
    buffer.flush();
    EXPECT_EQ(drain.text(), *write_air_document_pretty(document));
  }
}

// Each case makes one value impossible to write. Every writer must then fail with that case's
// message and must not have sent any text.
TEST(AirWriter, StreamedDocumentsFailBeforeTheirFirstByte) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    Json constraint;
    Json default_value;
    std::string_view message;
  } cases[] = {
      {Json(1), Json(nan), "JSON cannot hold a non-finite number"},
      {Json::array({1, Json::binary({1, 2})}), Json(1), "JSON text cannot hold binary data"},
      // The constraints come before the default in both key orders.
      {Json::binary({1}), Json(nan), "JSON text cannot hold binary data"},
  };
  for (const auto& c : cases) {
    AirDocument document = full_document();
    // More text than the buffer holds comes before the failing value in either order.
    AirType first{.id = "type:billing/Long",
                  .name = std::string(2 * TextBuffer::capacity, 'n'),
                  .source_ref = span(0, 1)};
    // The bad type follows one whose name is twice the buffer's capacity. A writer that streamed
    // as it went would have drained that text before reaching the failing value.
    AirType second{.id = "type:billing/Bad", .name = "Bad", .source_ref = span(1, 2)};
    second.fields.push_back(AirTypeField{.name = "x",
                                         .type_ref = "builtin:Float",
                                         .constraints = {{"min", c.constraint}},
                                         .default_ = c.default_value,
                                         .source_ref = span(1, 2)});
    // The long type goes first, so its name comes before the bad field in both the declared and
    // the sorted key order.
    document.definitions.types = {first, second};

    KeptText drain;
    TextBuffer buffer(drain);
    // The pretty text is streamed into the buffer.
    const auto written = write_air_document_pretty(document, buffer);
    buffer.flush();
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message, c.message);
    // Nothing reached the drain, even after flushing, so the whole document is checked before any
    // byte goes out.
    EXPECT_EQ(drain.text(), "");

    // check_air_document_sorted reports the same error without writing anything.
    const auto checked = check_air_document_sorted(document);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message, c.message);
    KeptText sorted_drain;
    TextBuffer sorted_buffer(sorted_drain);
    JsonTextWriter writer(sorted_buffer);
    // The sorted writer fails as well and leaves its drain empty.
    EXPECT_FALSE(write_air_document_sorted(document, writer).has_value());
    sorted_buffer.flush();
    EXPECT_EQ(sorted_drain.text(), "");
  }
}

}  // namespace
}  // namespace kavor::air
