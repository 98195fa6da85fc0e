// The reader tests' documents: one filling every record, field and enum value, its minimal twin.

#include "fixture.hpp"

#include <limits>

#include "air/enums.hpp"

namespace kavor::reader::testing {

namespace {

using namespace kavor::air;

// Builds a distinct SourceRef for each n. For example, span(3) gives src/main.kv, 30, 35, 3, 4, 5,
// 6, so a position read into the wrong field shows up as a mismatch.
SourceRef span(std::uint64_t n) {
  return SourceRef{"src/main.kv", n * 10, n * 10 + 5, n, n + 1, n + 2, n + 3};
}

// The minimal form has one Int input and no output type. The full form adds an optional Text input
// at span(n + 1) and a Boolean output, so callers space their n by at least two.
AirSignature signature(bool full, std::uint64_t n) {
  AirSignature result;
  result.inputs.push_back(AirParameter{"amount", "builtin:Int", span(n)});
  if (full) {
    result.inputs.push_back(AirParameter{"note", "optional:builtin:Text", span(n + 1)});
    result.output_type = "builtin:Boolean";
  }
  return result;
}

// Wraps i into the enum's range. With three values, i = 4 gives the value at index 1, so loops
// longer than an enum reuse its values from the start.
template <class E>
E enum_at(std::size_t i) {
  return static_cast<E>(i % enum_count<E>);
}

// The minimal graph has one node and one edge. The full graph has one node per node kind, one edge
// per edge role, one expression per expression kind and one failure path per failure family.
AirFlowGraph graph(bool full) {
  AirFlowGraph g;
  g.id = "graph:skill:billing/Charge";
  g.owner_ref = "skill:billing/Charge";
  g.entry_node_id = "node:0";
  g.source_ref = span(40);
  const std::size_t node_count = full ? enum_count<AirFlowNodeKind> : 1;
  for (std::size_t i = 0; i < node_count; ++i) {
    AirFlowNode node;
    node.id = "node:" + std::to_string(i);
    node.kind = enum_at<AirFlowNodeKind>(i);
    node.source_ref = span(50 + i);
    if (full) {
      AirFlowNodeDetails& details = node.details.edit();
      details.approval_ref = "approval:" + std::to_string(i);
      details.approval_mode = enum_at<AirHumanApprovalMode>(i);
      // Three approval policy shapes rotate by i % 3: every field set, nothing set, and only the
      // numeric field at the largest uint64 value.
      if (i % 3 == 0) {
        details.approval_policy =
            AirApprovalPolicy{"finance", 30000, "value:requester", "value:signers"};
      } else if (i % 3 == 1) {
        details.approval_policy = AirApprovalPolicy{};  // written as {}
      } else {
        details.approval_policy = AirApprovalPolicy{
            std::nullopt, std::numeric_limits<std::uint64_t>::max(), std::nullopt, std::nullopt};
      }
      details.context_refs = {"value:order", "expr:3"};
      details.interaction_ref = "interaction:" + std::to_string(i);
      details.interaction_mode = enum_at<AirUserInteractionMode>(i);
      node.target_ref = "tool:billing/Pay";
      // The empty entry checks that an empty argument string is read back as-is.
      node.arguments = {"amount=value:amount", ""};
      node.result_binding = "paid";
      node.condition_ref = "expr:1";
      details.collection_ref = "value:items";
      details.item_binding = "item";
      details.max_concurrency = 4;
      details.max_items = 0;
      node.trace_point_refs = {"trace:" + std::to_string(i)};
    }
    g.nodes.push_back(std::move(node));
  }
  const std::size_t edge_count = full ? enum_count<AirFlowEdgeRole> : 1;
  for (std::size_t i = 0; i < edge_count; ++i) {
    AirFlowEdge edge{"node:" + std::to_string(i), "node:" + std::to_string(i + 1),
                     enum_at<AirFlowEdgeRole>(i), std::nullopt};
    // Only even edges get a source_ref, so edges both with and without one are read.
    if (full && i % 2 == 0) {
      edge.source_ref = span(70 + i);
    }
    g.edges.push_back(std::move(edge));
  }
  if (full) {
    for (std::size_t i = 0; i < enum_count<AirExpressionKind>; ++i) {
      AirExpression e;
      e.id = "expr:" + std::to_string(i);
      e.kind = enum_at<AirExpressionKind>(i);
      AirExpressionDetails& details = e.details.edit();
      details.value_ref = "value:x";
      // The quote and newline make the writer escape the string, and the reader must undo that.
      details.literal_text = "say \"hi\"\n";
      details.literal_boolean = i % 2 == 0;
      // Numeric literals stay text, so "-12" and the trailing zero of "2.50" must survive
      // unchanged.
      details.literal_int = "-12";
      details.literal_float = "2.50";
      // Only the first enum_count<AirExpressionOperator> expressions get an operator; the rest
      // leave operator_ untouched.
      if (i < enum_count<AirExpressionOperator>) {
        e.operator_ = enum_at<AirExpressionOperator>(i);
      }
      e.operands = {"expr:0", "literal:int:1"};
      e.field_name = "total";
      details.record_fields = {AirRecordField{"total", "expr:1"},
                               AirRecordField{"note", "literal:string:"}};
      e.type_ref = "type:billing/Money";
      e.source_ref = span(90 + i);
      g.expressions.push_back(std::move(e));
    }
    // Failure modes are taken through enum_at, so they wrap if there are fewer modes than
    // families.
    for (std::size_t i = 0; i < enum_count<AirFailureFamily>; ++i) {
      g.failure_paths.push_back(AirFailurePath{
          "failure:" + std::to_string(i), "skill:billing/Charge", "node:1",
          enum_at<AirFailureMode>(i), enum_at<AirFailureFamily>(i), "node:2", span(120 + i)});
    }
    g.failure_path_refs = {"failure:0", "failure:3"};
  }
  return g;
}

}  // namespace

namespace {
// Builds both shared documents. The minimal one stops after one type, function, tool, skill, agent
// and strategy, one graph and one trace point; the full one adds imports, budgets, memories,
// constants, triggers and every optional field.
AirDocument document(bool full) {
  AirDocument d;
  d.module = AirModule{"module:billing", "billing", span(1)};
  AirDefinitions& defs = d.definitions;

  AirType record_type{"type:billing/Money", "Money", {}, {}, span(2)};
  record_type.fields.push_back(AirTypeField{"amount", "builtin:Int", {}, std::nullopt, span(3)});
  if (full) {
    AirTypeField& field = record_type.fields.front();
    // The constraints cover each JSON scalar kind: unsigned, negative, string, null and floating
    // point.
    field.constraints = {{"min", nlohmann::json(0U)},
                         {"max", nlohmann::json(-5)},
                         {"pattern", nlohmann::json("^[a-z]+$")},
                         {"none", nlohmann::json(nullptr)},
                         {"ratio", nlohmann::json(0.25)}};
    // The default is an object holding a nested mixed array.
    field.default_ = nlohmann::json{{"b", 1U}, {"a", nlohmann::json::array({true, "x", 1.5})}};
    record_type.fields.push_back(
        AirTypeField{"flag", "builtin:Boolean", {}, nlohmann::json(false), span(4)});
    record_type.variants.push_back(AirEnumVariant{"Open", span(5)});
    record_type.variants.push_back(AirEnumVariant{"Closed", span(6)});
    // Empty is pushed first, then Money is inserted at the front, so Money ends up first and Empty
    // second.
    defs.types.push_back(AirType{"type:billing/Empty", "Empty", {}, {}, span(7)});
  }
  defs.types.insert(defs.types.begin(), std::move(record_type));

  defs.functions.push_back(AirFunction{"function:billing/Total", "Total", std::nullopt,
                                       signature(full, 10), "graph:function:billing/Total",
                                       span(11)});
  defs.tools.push_back(AirTool{"tool:billing/Pay",
                               "Pay",
                               std::nullopt,
                               signature(full, 12),
                               std::nullopt,
                               {},
                               {},
                               {},
                               {},
                               span(13)});
  defs.skills.push_back(AirSkill{"skill:billing/Charge",
                                 "Charge",
                                 std::nullopt,
                                 signature(full, 14),
                                 {},
                                 {},
                                 {},
                                 "graph:skill:billing/Charge",
                                 {},
                                 span(15)});
  defs.agents.push_back(AirAgent{"agent:billing/Clerk",
                                 "Clerk",
                                 std::nullopt,
                                 "handles payments",
                                 std::nullopt,
                                 {},
                                 {},
                                 {},
                                 {},
                                 span(16)});
  defs.strategies.push_back(AirStrategy{"strategy:billing/Run",
                                        "Run",
                                        std::nullopt,
                                        {"Clerk"},
                                        {},
                                        {},
                                        "graph:strategy:billing/Run",
                                        std::nullopt,
                                        span(17)});
  d.execution_graphs.push_back(graph(full));
  // trace:0 uses ScopeEntry with neither a node nor a source_ref.
  d.trace_points.push_back(AirTracePoint{"trace:0", "graph:skill:billing/Charge",
                                         AirTraceAnchorKind::ScopeEntry, std::nullopt,
                                         std::nullopt});

  // The minimal document ends here.
  if (!full) {
    return d;
  }

  d.imports.push_back(AirImport{"type", "Money", "shared", "type:shared/Money", span(20)});
  d.imports.push_back(AirImport{"tool", "Pay", "shared", "tool:shared/Pay", span(21)});
  AirBudgets budgets;
  budgets.run.emplace("max_steps", AirRunLimit{100, span(22)});
  // These run limits cover the largest uint64 value, and an empty key with a zero limit.
  budgets.run.emplace("Max", AirRunLimit{std::numeric_limits<std::uint64_t>::max(), span(23)});
  budgets.run.emplace("", AirRunLimit{0, span(24)});
  d.budgets = std::move(budgets);

  defs.memories.push_back(AirMemory{"memory:billing/Ledger", "Ledger", span(25)});
  // The first constant fills every optional field, and the second leaves them absent with the flag
  // false.
  defs.constants.push_back(AirConstant{"constant:billing/Limit", "Limit", "builtin:Int", "text",
                                       true, "42", "4.2", span(26)});
  defs.constants.push_back(AirConstant{"constant:billing/Off", "Off", "builtin:Boolean",
                                       std::nullopt, false, std::nullopt, std::nullopt, span(27)});
  defs.functions.front().description = "adds things up";

  AirTool& tool = defs.tools.front();
  tool.description = "pays";
  tool.binding_ref = "binding:pay";
  tool.required_capabilities = {"network", "filesystem_read"};
  tool.required_secrets = {"PAY_KEY"};
  tool.memory_accesses = {AirMemoryAccess{"memory:billing/Ledger", "read_write", span(28)}};
  tool.failure_path_refs = {"failure:1"};

  AirSkill& skill = defs.skills.front();
  skill.description = "charges";
  skill.uses = {"Pay", "Total"};
  skill.use_refs = {AirUseRef{"tool:billing/Pay", span(29)},
                    AirUseRef{"function:billing/Total", span(30)}};
  skill.memory_scopes = {AirMemoryScope{"memory:billing/Ledger", "read", span(31)}};
  skill.failure_path_refs = {"failure:0"};

  AirAgent& agent = defs.agents.front();
  agent.description = "a clerk";
  agent.signature = signature(true, 32);
  agent.uses = {"Charge"};
  agent.use_refs = {AirUseRef{"skill:billing/Charge", span(33)}};
  agent.callable_by = {AirCallableBy{"strategy:billing/Run", "strategy", span(34)}};
  agent.memory_scopes = {AirMemoryScope{"memory:billing/Ledger", "read", span(35)}};
  // Quiet has an empty responsibility and no optional fields.
  defs.agents.push_back(AirAgent{
      "agent:billing/Quiet", "Quiet", std::nullopt, "", std::nullopt, {}, {}, {}, {}, span(36)});

  AirStrategy& strategy = defs.strategies.front();
  strategy.description = "runs";
  strategy.use_refs = {AirUseRef{"agent:billing/Clerk", span(37)}};
  strategy.memory_scopes = {AirMemoryScope{"memory:billing/Ledger", "write", span(38)}};
  // The strategy gets the one-input signature.
  strategy.signature = signature(false, 39);

  // There are two triggers: a schedule trigger into the strategy with an argument and a full
  // payload contract, and a request trigger into the skill with an empty payload contract and zero
  // limits.
  AirTrigger trigger{"trigger:billing/Nightly",
                     "Nightly",
                     AirTriggerEvent{"schedule", "0 2 * * *", span(140)},
                     "strategy:billing/Run",
                     "strategy",
                     {},
                     std::nullopt,
                     AirTriggerLimits{3, 60000, span(141)},
                     span(142)};
  trigger.arguments = {AirTriggerArgument{"amount", "literal:int:5", span(143)}};
  trigger.payload = AirTriggerPayloadContract{"json",
                                              {"application/json", "text/plain"},
                                              65536,
                                              {{"amount", "$.amount"}, {"note", "$.note"}},
                                              span(144)};
  defs.triggers.push_back(std::move(trigger));
  defs.triggers.push_back(AirTrigger{"trigger:billing/Hook",
                                     "Hook",
                                     AirTriggerEvent{"request", "/hook", span(145)},
                                     "skill:billing/Charge",
                                     "skill",
                                     {},
                                     AirTriggerPayloadContract{"form", {}, 0, {}, span(146)},
                                     AirTriggerLimits{0, 0, span(147)},
                                     span(148)});

  // The loop starts at 1 because trace:0 already covers the first anchor kind; each further kind
  // gets a trace point at node:i.
  for (std::size_t i = 1; i < enum_count<AirTraceAnchorKind>; ++i) {
    d.trace_points.push_back(AirTracePoint{
        "trace:" + std::to_string(i), "graph:skill:billing/Charge",
        static_cast<AirTraceAnchorKind>(i), "node:" + std::to_string(i), span(150 + i)});
  }
  // trace:x has a source_ref but no node, the reverse case of trace:0.
  d.trace_points.push_back(AirTracePoint{"trace:x", "graph:skill:billing/Charge",
                                         AirTraceAnchorKind::Call, std::nullopt, span(170)});
  // In the full document only, a minimal-shaped graph under the function's id gives Total's graph
  // ref a graph to name.
  AirFlowGraph second = graph(false);
  second.id = "graph:function:billing/Total";
  d.execution_graphs.push_back(std::move(second));
  return d;
}

}  // namespace

// Calls the shared builder with full set to true.
AirDocument full_document() {
  return document(true);
}

// Calls the same builder with full set to false, so both documents share the same ids and names.
AirDocument minimal_document() {
  return document(false);
}

}  // namespace kavor::reader::testing
