// The graph test driver: lowers every executable body of one module the way module
// lowering will, and renders the graphs, their trace points and all diagnostics as text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "graph/graph_lowering.hpp"

namespace kavor::graph::testing {

// Parses `source_text`, builds the module's declaration index and, for every function,
// skill and strategy with a `do` block (in source order), opens a graph context with
// the parameters as inputs and the declared output type, lowers the body and finishes
// the graph. The text holds, per body, the graph and its trace points in AIR text form
// (each source_ref on one line) and then the diagnostics, one per line.
std::string render_module_graphs(std::string_view source_id, std::string_view source_text);

// The finished graph of the module's first executable body, or nothing when the source
// does not parse or has no body.
std::optional<FinishedGraph> lower_first_body(std::string_view source_id,
                                              std::string_view source_text);

// Pretty AIR text with every "source_ref" object written on one line.
std::string collapse_source_refs(std::string_view text);

}  // namespace kavor::graph::testing
