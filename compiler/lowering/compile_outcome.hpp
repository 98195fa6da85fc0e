#pragma once

#include <optional>
#include <vector>

#include "air/diagnostic.hpp"
#include "air/model.hpp"

namespace kavor::lowering {

// The result of lowering one module, of project assembly and of a whole compile:
// the document only on success, and every finding in the order found.
struct CompileOutcome {
  std::optional<air::AirDocument> document;
  std::vector<air::Diagnostic> diagnostics;
};

}  // namespace kavor::lowering
