/*
 * Parses whole sources under the fixed id "mem.kv" and turns the outcome's diagnostics into text
 * for failure messages, or into kind-and-message Finding values that compare with == and print
 * through gtest. parse_module expects a clean conversion and returns the module, or an empty one
 * after a failed expectation.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "syntax/parse.hpp"

namespace kavor::syntax::test {

inline ParseOutcome parse(std::string_view source) {
  return parse_source("mem.kv", source);
}

inline std::string describe(const ParseOutcome& outcome) {
  std::string out;
  for (const auto& d : outcome.diagnostics) {
    out += std::string(parse_diagnostic_kind_name(d.kind)) + ": " + d.message;
    // The " @line:column" suffix is added only when the diagnostic carries a source ref.
    if (d.source_ref)
      out += " @" + std::to_string(d.source_ref->start_line) + ":" +
             std::to_string(d.source_ref->start_column);
    out += "\n";
  }
  return out;
}

struct Finding {
  ParseDiagnosticKind kind;
  std::string message;
  // The defaulted equality compares kind and message, so a Finding matches whatever the
  // diagnostic's place.
  friend bool operator==(const Finding&, const Finding&) = default;
};

inline std::vector<Finding> findings(const ParseOutcome& outcome) {
  std::vector<Finding> out;
  for (const auto& d : outcome.diagnostics) out.push_back({d.kind, d.message});
  return out;
}

inline void PrintTo(const Finding& f, std::ostream* os) {
  *os << parse_diagnostic_kind_name(f.kind) << ": " << f.message;
}

// Parses a source that must convert cleanly and gives its module.
inline ModuleAst parse_module(std::string_view source) {
  ParseOutcome outcome = parse(source);
  EXPECT_TRUE(outcome.diagnostics.empty()) << describe(outcome);
  EXPECT_TRUE(outcome.module.has_value());
  // Returning an empty module avoids dereferencing an empty optional once the expectation above
  // has already failed.
  if (!outcome.module) return ModuleAst{};
  return std::move(*outcome.module);
}

template <class T>
const T& declaration_as(const ModuleAst& module, std::size_t index) {
  return *module.declarations.at(index).as<T>();
}

}  // namespace kavor::syntax::test
