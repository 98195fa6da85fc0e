// The graph golden rig's driver: lowers every executable body of one module as module
// lowering does, also a body whose signature module lowering refuses (a function or tool
// without `gives`), so that graph lowering is seen on its own.
#pragma once

#include <string_view>
#include <vector>

#include "air/diagnostic.hpp"
#include "air/model.hpp"
#include "graph/graph_lowering.hpp"

namespace kavor::graph::testing {

// What the driver made of one module: the graphs and trace points in body order, and the
// findings of parsing (as AstError), indexing and every body in the order found.
struct ModuleGraphs {
  std::vector<air::AirFlowGraph> graphs;
  std::vector<air::AirTracePoint> trace_points;
  std::vector<air::Diagnostic> diagnostics;
};

// Parses the source, builds its declaration index and, for every function, skill and
// strategy with a `do` block (in source order), opens a graph context with the
// parameters as inputs (typed through the index's type references) and the declared
// output type, lowers the body and finishes the graph.
ModuleGraphs lower_module_bodies(std::string_view source_id, std::string_view source_text);

}  // namespace kavor::graph::testing
