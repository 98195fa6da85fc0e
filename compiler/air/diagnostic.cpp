// Making diagnostics and finding a diagnostic code by its name.

#include "air/diagnostic.hpp"

#include <utility>

namespace kavor::air {

// These pin the list at 99 codes numbered 0 to 98, which matches the hand-written size of
// diagnostic_code_names.
static_assert(diagnostic_code_count == 99);
static_assert(static_cast<std::size_t>(DiagnosticCode::InvalidTriggerArgument) == 98);

Diagnostic make_diagnostic(DiagnosticCode code, std::string_view message, SourceRef source_ref) {
  return Diagnostic{code, std::string(message), std::move(source_ref)};
}

std::optional<DiagnosticCode> diagnostic_code_from_name(std::string_view name) noexcept {
  // The loop is a linear scan, and the index of a matching name is the code's number because the
  // table follows enum order.
  for (std::size_t i = 0; i < diagnostic_code_names.size(); ++i) {
    if (diagnostic_code_names[i] == name) {
      return static_cast<DiagnosticCode>(i);
    }
  }
  return std::nullopt;
}

}  // namespace kavor::air
