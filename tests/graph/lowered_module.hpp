// Graph tests run their sources through the compiler's module lowering, keeping the
// document it lowered even when findings were made.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "air/diagnostic.hpp"
#include "air/model.hpp"
#include "index/build_index.hpp"
#include "lowering/lower_module.hpp"
#include "syntax/parse.hpp"

namespace kavor::graph::testing {

struct LoweredModule {
  // The findings of parsing (as AstError), indexing and lowering, in the order found.
  std::vector<air::Diagnostic> diagnostics;
  // Every graph and trace point lowered, in body order; empty when the source did not parse.
  air::AirDocument document;
};

// The findings of a parse that made no module, each as an AstError.
inline std::vector<air::Diagnostic> parse_findings(syntax::ParseOutcome& parsed) {
  std::vector<air::Diagnostic> findings;
  for (auto& d : parsed.diagnostics) {
    findings.push_back(
        air::Diagnostic{air::DiagnosticCode::AstError, std::move(d.message), d.source_ref});
  }
  return findings;
}

inline LoweredModule lower_source(std::string_view source_id, std::string_view source_text) {
  LoweredModule out;
  syntax::ParseOutcome parsed = syntax::parse_source(std::string(source_id), source_text);
  if (!parsed.module) {
    out.diagnostics = parse_findings(parsed);
    return out;
  }
  index::ModuleDeclarationIndex index = index::build_module_declaration_index(*parsed.module);
  out.document = lowering::lower_module_document(index, *parsed.module);
  out.diagnostics = std::move(index.diagnostics);
  return out;
}

}  // namespace kavor::graph::testing
