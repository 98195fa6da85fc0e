#pragma once

// Lowering of one executable body (the `do` block of a function, skill or strategy)
// into one AIR flow graph. All state of a body lives in its GraphLoweringContext.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "air/diagnostic.hpp"
#include "air/model.hpp"
#include "index/declaration_index.hpp"
#include "syntax/ast.hpp"

namespace kavor::graph {

// One local name made visible: whether it was new to the scope, and the type it replaced.
struct ScopeChange {
  std::string name{};
  bool added_name = false;
  std::optional<std::string> replaced_type{};  // when it had a type before
  bool typed = false;                          // whether a type was set
};

// The working state of one body. Lists only grow; counters are incremented before
// the id that uses them is formatted, so the first id of each kind ends in ":1".
struct GraphLoweringContext {
  air::SourceRef source_ref{};        // the do block's
  std::string owner_ref{};            // the owner's declaration id
  std::string graph_id{};             // "graph:" + owner_ref
  air::SharedText shared_graph_id{};  // graph_id, held once by the ids the graph numbers
  std::optional<std::string> output_type{};
  const index::ModuleDeclarationIndex* tables = nullptr;  // read-only module tables
  syntax::SourceFile source_id{};                         // source of every span of the body
  index::MemoryScopeSet memory_scopes{};
  // tool id -> positions of the tool's memory accesses memory_scopes leave out, once called
  index::TextMap<std::vector<std::size_t>> uncovered_accesses{};

  index::TextSet visible_names{};
  index::TextMap<std::string> binding_types{};
  // What each name made visible in a nested scope changed, undone when the scope closes.
  std::vector<ScopeChange> scope_changes{};

  std::vector<air::AirFlowNode> nodes{};
  std::vector<air::AirFlowEdge> edges{};
  std::vector<air::AirExpression> expressions{};
  std::vector<air::AirFailurePath> failure_paths{};
  std::vector<air::AirTracePoint> trace_points{};
  std::vector<air::Diagnostic> diagnostics{};

  std::uint64_t node_counter = 0;
  std::uint64_t expression_counter = 0;
  std::uint64_t trace_counter = 0;

  // The first node made for a call statement; a skill's failure paths hang off it.
  std::optional<air::AirId> first_call_node_id{};
};

// An outgoing edge that still lacks its target.
struct OpenEnd {
  air::AirId node_id{};
  air::AirFlowEdgeRole role = air::AirFlowEdgeRole::Next;
  friend bool operator==(const OpenEnd&, const OpenEnd&) = default;
};

// Where control leaves a block, and the keyword of the statement that ended every path
// ("stop", "give", "if" or "match"), if one did.
struct BlockOutcome {
  std::vector<OpenEnd> open_ends{};
  std::optional<std::string_view> terminator{};
};

// What finish_execution_graph hands back.
struct FinishedGraph {
  air::AirFlowGraph graph{};
  std::vector<air::AirTracePoint> trace_points{};
  std::vector<air::Diagnostic> diagnostics{};
};

// Opens the context of one body: the inputs become visible typed names, and the
// scope-entry and scope-exit trace points (ids ":1" and ":2") are recorded.
GraphLoweringContext open_graph_context(const index::ModuleDeclarationIndex& tables,
                                        std::string owner_ref, std::string graph_id,
                                        const syntax::DoBlockAst& body,
                                        const syntax::SourceFile& source_id,
                                        std::span<const air::AirParameter> inputs,
                                        std::optional<std::string> output_type,
                                        std::span<const air::AirMemoryScope> memory_scopes);

// Lowers a list of statements into nodes and edges of the context.
BlockOutcome lower_statement_block(GraphLoweringContext& context,
                                   std::span<const syntax::StatementAst> statements);

// Records a trace point and returns its id.
air::AirId add_trace_point(GraphLoweringContext& context, air::AirTraceAnchorKind anchor_kind,
                           std::optional<air::AirId> node_id,
                           std::optional<air::SourceRef> source_ref);

// Takes the next node number and formats "node:<graph id>:<n>".
air::AirId next_node_id(GraphLoweringContext& context);

// Closes the context into its graph, trace points and diagnostics.
FinishedGraph finish_execution_graph(GraphLoweringContext&& context);

// The display name of a node kind ("CallTool", ...).
std::string_view flow_node_kind_display_name(air::AirFlowNodeKind kind) noexcept;
// Appends the display name of a node kind to `sink`.
void fmt_flow_node_kind(air::AirFlowNodeKind kind, std::string& sink);

}  // namespace kavor::graph
