// Hints for frequent misuses of the syntax, given with a syntax error.
#pragma once

#include <string_view>

namespace kavor::syntax {

// Hint for frequent misuses, from a scan of the source text alone.
std::string_view syntax_error_hint(std::string_view source_text);

// The generic hint text, given when no other hint applies.
inline constexpr std::string_view kGenericSyntaxHint = "Tree-sitter CST contains a syntax error";

}  // namespace kavor::syntax
