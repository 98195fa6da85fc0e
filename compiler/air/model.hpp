/*
 * Declares the AIR document as plain records: AirDocument holds the three profile strings, the
 * module, the imports, optional budgets, the definitions grouped by kind, the execution graphs and
 * the trace points. Definitions point at graphs through string members such as body_graph_ref and
 * flow_graph_ref, while nodes and expressions inside a graph name each other through AirId members
 * such as arguments, operands and condition_ref. Every record gets defaulted member-wise equality,
 * so two documents are equal only when every nested member is. Optional members keep "absent"
 * apart from empty or zero values.
 */
#pragma once

// The AIR document and its records. Each record declares its members in the
// field order of its JSON form; "air/fields.hpp" describes how each is written.
// Members that few records of a kind set are held out of line, in `details`.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "air/air_id.hpp"
#include "air/enums.hpp"
#include "air/out_of_line.hpp"
#include "air/source_ref.hpp"

namespace kavor::air {

// The values a default-constructed AirDocument carries in its three profile members.
inline constexpr std::string_view air_schema_version_text = "kavor-air-v1";
inline constexpr std::string_view air_capability_profile_text = "kavor-air-capabilities-v1";
inline constexpr std::string_view air_json_profile_text = "kavor-air-json-canonical-v1";

// Maps of AIR order their keys byte by byte, as std::less<std::string> does.
template <class T>
using AirMap = std::map<std::string, T>;

// Defaulted equality compares members in declaration order, so each member type, nested records
// included, needs its own ==; the macro is undefined at the end of the file.
#define KAVOR_AIR_EQ(R) friend bool operator==(const R&, const R&) = default;

// ---- declarations -------------------------------------------------------

struct AirModule {
  std::string id{};
  std::string name{};
  SourceRef source_ref{};
  KAVOR_AIR_EQ(AirModule)
};

struct AirImport {
  std::string kind{};
  std::string name{};
  std::string from_module{};
  std::string target_ref{};
  SourceRef source_ref{};
  KAVOR_AIR_EQ(AirImport)
};

struct AirRunLimit {
  std::uint64_t value = 0;
  SourceRef source_ref{};
  KAVOR_AIR_EQ(AirRunLimit)
};

struct AirBudgets {
  // Run limits keyed by name, in byte order.
  AirMap<AirRunLimit> run{};
  KAVOR_AIR_EQ(AirBudgets)
};

struct AirTypeField {
  std::string name{};
  std::string type_ref{};
  // Constraint values are kept as JSON, keyed by name in byte order.
  AirMap<nlohmann::json> constraints{};
  // An empty optional means no default, while a present JSON null is a default of null, so the two
  // stay apart.
  std::optional<nlohmann::json> default_{};  // key "default"
  SourceRef source_ref{};
  KAVOR_AIR_EQ(AirTypeField)
};

struct AirEnumVariant {
  std::string name{};
  SourceRef source_ref{};
  KAVOR_AIR_EQ(AirEnumVariant)
};

struct AirType {
  std::string id{};
  std::string name{};
  // A type can carry both fields and variants; nothing here keeps either of them empty.
  std::vector<AirTypeField> fields{};
  std::vector<AirEnumVariant> variants{};
  SourceRef source_ref{};
  KAVOR_AIR_EQ(AirType)
};

struct AirMemory {
  std::string id{};
  std::string name{};
  SourceRef source_ref{};
  KAVOR_AIR_EQ(AirMemory)
};

struct AirConstant {
  std::string id{};
  std::string name{};
  std::string type_ref{};
  // Four optional literal members; the integer and float literals stay text, so their digits are
  // kept as given and no range or rounding applies in this record.
  std::optional<std::string> literal_text{};
  std::optional<bool> literal_boolean{};
  std::optional<std::string> literal_int{};
  std::optional<std::string> literal_float{};
  SourceRef source_ref{};
  KAVOR_AIR_EQ(AirConstant)
};

struct AirParameter {
  std::string name{};
  std::string type_ref{};
  SourceRef source_ref{};
  KAVOR_AIR_EQ(AirParameter)
};

struct AirSignature {
  std::vector<AirParameter> inputs{};
  std::optional<std::string> output_type{};  // written as null when absent
  KAVOR_AIR_EQ(AirSignature)
};

struct AirFunction {
  std::string id{};
  std::string name{};
  std::optional<std::string> description{};
  AirSignature signature{};
  std::string body_graph_ref{};
  SourceRef source_ref{};
  KAVOR_AIR_EQ(AirFunction)
};

struct AirMemoryAccess {
  std::string memory_ref{};
  std::string access{};
  SourceRef source_ref{};
  KAVOR_AIR_EQ(AirMemoryAccess)
};

struct AirMemoryScope {
  std::string memory_ref{};
  std::string access{};
  SourceRef source_ref{};
  KAVOR_AIR_EQ(AirMemoryScope)
};

struct AirTool {
  std::string id{};
  std::string name{};
  std::optional<std::string> description{};
  AirSignature signature{};
  // Optional, unlike body_graph_ref of a function, which is always a string.
  std::optional<std::string> binding_ref{};
  std::vector<std::string> required_capabilities{};
  std::vector<std::string> required_secrets{};
  std::vector<AirMemoryAccess> memory_accesses{};
  std::vector<std::string> failure_path_refs{};
  SourceRef source_ref{};
  KAVOR_AIR_EQ(AirTool)
};

struct AirUseRef {
  std::string target_ref{};
  SourceRef source_ref{};
  KAVOR_AIR_EQ(AirUseRef)
};

struct AirSkill {
  std::string id{};
  std::string name{};
  std::optional<std::string> description{};
  AirSignature signature{};
  // uses holds the plain target names, while use_refs carries each target with its source
  // position.
  std::vector<std::string> uses{};
  std::vector<AirUseRef> use_refs{};
  std::vector<AirMemoryScope> memory_scopes{};
  std::string flow_graph_ref{};
  std::vector<std::string> failure_path_refs{};
  SourceRef source_ref{};
  KAVOR_AIR_EQ(AirSkill)
};

struct AirCallableBy {
  std::string caller_ref{};
  std::string caller_kind{};
  SourceRef source_ref{};
  KAVOR_AIR_EQ(AirCallableBy)
};

struct AirAgent {
  std::string id{};
  std::string name{};
  std::optional<std::string> description{};
  std::string responsibility{};
  // Unlike functions, tools and skills, an agent may have no signature.
  std::optional<AirSignature> signature{};
  std::vector<std::string> uses{};
  std::vector<AirUseRef> use_refs{};
  std::vector<AirCallableBy> callable_by{};
  std::vector<AirMemoryScope> memory_scopes{};
  SourceRef source_ref{};
  KAVOR_AIR_EQ(AirAgent)
};

struct AirStrategy {
  std::string id{};
  std::string name{};
  std::optional<std::string> description{};
  std::vector<std::string> uses{};
  std::vector<AirUseRef> use_refs{};
  std::vector<AirMemoryScope> memory_scopes{};
  std::string flow_graph_ref{};
  std::optional<AirSignature> signature{};  // after flow_graph_ref
  SourceRef source_ref{};
  KAVOR_AIR_EQ(AirStrategy)
};

struct AirTriggerEvent {
  std::string kind{};
  std::string value{};
  SourceRef source_ref{};
  KAVOR_AIR_EQ(AirTriggerEvent)
};

struct AirTriggerArgument {
  std::string input{};
  std::string value_ref{};
  SourceRef source_ref{};
  KAVOR_AIR_EQ(AirTriggerArgument)
};

struct AirTriggerPayloadContract {
  std::string format{};
  std::vector<std::string> content_types{};
  // 0 by default, as are both limits of AirTriggerLimits.
  std::uint64_t max_bytes = 0;
  // A string-to-string map, in byte order of its keys.
  AirMap<std::string> map{};
  SourceRef source_ref{};
  KAVOR_AIR_EQ(AirTriggerPayloadContract)
};

struct AirTriggerLimits {
  std::uint64_t max_runs_per_day = 0;
  std::uint64_t timeout_ms = 0;
  SourceRef source_ref{};
  KAVOR_AIR_EQ(AirTriggerLimits)
};

struct AirTrigger {
  std::string id{};
  std::string name{};
  AirTriggerEvent event{};
  std::string target_ref{};
  std::string target_kind{};
  std::vector<AirTriggerArgument> arguments{};
  // A trigger may have no payload contract, while its limits are always present.
  std::optional<AirTriggerPayloadContract> payload{};
  AirTriggerLimits limits{};
  SourceRef source_ref{};
  KAVOR_AIR_EQ(AirTrigger)
};

struct AirDefinitions {
  std::vector<AirType> types{};
  std::vector<AirMemory> memories{};
  std::vector<AirConstant> constants{};
  std::vector<AirFunction> functions{};
  std::vector<AirTool> tools{};
  std::vector<AirSkill> skills{};
  std::vector<AirAgent> agents{};
  std::vector<AirStrategy> strategies{};
  std::vector<AirTrigger> triggers{};
  KAVOR_AIR_EQ(AirDefinitions)
};

// ---- execution graphs ---------------------------------------------------

struct AirApprovalPolicy {
  // Every policy member is optional, so a default policy sets none of them.
  std::optional<std::string> role{};
  std::optional<std::uint64_t> timeout_ms{};
  std::optional<std::string> distinct_from{};
  std::optional<std::string> exclude_signers{};
  KAVOR_AIR_EQ(AirApprovalPolicy)
};

// The members of a flow node that only approvals, interactions and parallel calls set.
struct AirFlowNodeDetails {
  // Every member is optional or a vector, so a default record sets nothing.
  std::optional<std::string> approval_ref{};
  std::optional<AirHumanApprovalMode> approval_mode{};
  std::optional<AirApprovalPolicy> approval_policy{};
  std::vector<AirId> context_refs{};
  std::optional<std::string> interaction_ref{};
  std::optional<AirUserInteractionMode> interaction_mode{};
  std::optional<AirId> collection_ref{};
  std::optional<std::string> item_binding{};
  std::optional<std::uint64_t> max_concurrency{};
  std::optional<std::uint64_t> max_items{};
  KAVOR_AIR_EQ(AirFlowNodeDetails)
};

struct AirFlowNode {
  AirId id{};
  // A default node is a function call with no target, no arguments and default details.
  AirFlowNodeKind kind = AirFlowNodeKind::CallFunction;
  std::optional<std::string> target_ref{};
  std::vector<AirId> arguments{};
  std::optional<std::string> result_binding{};
  std::optional<AirId> condition_ref{};
  std::vector<AirId> trace_point_refs{};
  SourceRef source_ref{};
  OutOfLine<AirFlowNodeDetails> details{};
  KAVOR_AIR_EQ(AirFlowNode)
};

struct AirFlowEdge {
  AirId from_node_id{};
  AirId to_node_id{};
  // Edges default to the Next role; unlike nodes, their source position is optional.
  AirFlowEdgeRole role = AirFlowEdgeRole::Next;
  std::optional<SourceRef> source_ref{};
  KAVOR_AIR_EQ(AirFlowEdge)
};

struct AirRecordField {
  std::string name{};
  AirId value_ref{};
  KAVOR_AIR_EQ(AirRecordField)
};

// The members of an expression that only literals, enum values, records and comprehensions
// set.
struct AirExpressionDetails {
  // value_ref is an AirId, literals stay text, and each record field pairs a name with the AirId
  // of its value.
  std::optional<AirId> value_ref{};
  std::optional<std::string> literal_text{};
  std::optional<bool> literal_boolean{};
  std::optional<std::string> literal_int{};
  std::optional<std::string> literal_float{};
  std::vector<AirRecordField> record_fields{};
  KAVOR_AIR_EQ(AirExpressionDetails)
};

struct AirExpression {
  AirId id{};
  // A default expression has kind OptionalSome and no operator.
  AirExpressionKind kind = AirExpressionKind::OptionalSome;
  std::optional<AirExpressionOperator> operator_{};  // key "operator"
  std::vector<AirId> operands{};
  std::optional<std::string> field_name{};
  std::optional<std::string> type_ref{};
  SourceRef source_ref{};
  OutOfLine<AirExpressionDetails> details{};
  KAVOR_AIR_EQ(AirExpression)
};

struct AirFailurePath {
  std::string id{};
  std::string scope_ref{};
  AirId trigger_node_id{};
  // A default failure path is a Business fallback; trigger_node_id and target_node_id name nodes
  // by AirId, while scope_ref is a string.
  AirFailureMode mode = AirFailureMode::Fallback;
  AirFailureFamily failure_family = AirFailureFamily::Business;
  AirId target_node_id{};
  SourceRef source_ref{};
  KAVOR_AIR_EQ(AirFailurePath)
};

struct AirFlowGraph {
  std::string id{};
  std::string owner_ref{};
  // The first node is named by AirId; failure_path_refs holds string ids beside the failure_paths
  // records themselves.
  AirId entry_node_id{};
  std::vector<AirFlowNode> nodes{};
  std::vector<AirFlowEdge> edges{};
  std::vector<AirExpression> expressions{};
  std::vector<AirFailurePath> failure_paths{};
  std::vector<std::string> failure_path_refs{};
  SourceRef source_ref{};
  KAVOR_AIR_EQ(AirFlowGraph)
};

struct AirTracePoint {
  AirId id{};
  SharedText owner_ref{};
  // ScopeEntry is the default anchor, and both node_id and source_ref may be absent.
  AirTraceAnchorKind anchor_kind = AirTraceAnchorKind::ScopeEntry;
  std::optional<AirId> node_id{};
  std::optional<SourceRef> source_ref{};
  KAVOR_AIR_EQ(AirTracePoint)
};

// ---- document -----------------------------------------------------------

struct AirDocument {
  // Initialized from the constants above, so a new document already carries them.
  std::string air_schema_version{air_schema_version_text};
  std::string air_capability_profile{air_capability_profile_text};
  std::string air_json_profile{air_json_profile_text};
  AirModule module{};
  std::vector<AirImport> imports{};
  // Absent budgets are kept apart from budgets with an empty run map.
  std::optional<AirBudgets> budgets{};
  AirDefinitions definitions{};
  // Graphs and trace points are held at document level, beside the definitions.
  std::vector<AirFlowGraph> execution_graphs{};
  std::vector<AirTracePoint> trace_points{};
  KAVOR_AIR_EQ(AirDocument)
};

#undef KAVOR_AIR_EQ

}  // namespace kavor::air
