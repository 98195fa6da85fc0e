#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "syntax/parse.hpp"

namespace kavor::index::test {

// Parses a source that must convert cleanly.
inline syntax::ModuleAst parse_module(std::string_view source) {
  auto outcome = syntax::parse_source("m.kv", source);
  EXPECT_TRUE(outcome.diagnostics.empty())
      << (outcome.diagnostics.empty() ? std::string() : outcome.diagnostics[0].message);
  if (!outcome.module) return syntax::ModuleAst{};
  return std::move(*outcome.module);
}

// The value expression of "define X as <type> = <expression>", kept with its module.
struct ParsedExpression {
  syntax::ModuleAst module;
  const syntax::ExpressionAst& expression() const {
    return module.declarations.at(0).as<syntax::DefineDecl>()->value;
  }
};

inline ParsedExpression parse_expression(std::string_view expression) {
  return ParsedExpression{
      parse_module("module m\ndefine X as Int = " + std::string(expression) + "\n")};
}

}  // namespace kavor::index::test
