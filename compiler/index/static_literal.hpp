#pragma once

// Literal values known at compile time, the language's numeric domains, civil dates
// and the value refs that name literals in AIR.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "air/source_ref.hpp"
#include "index/declaration_index.hpp"
#include "syntax/expression_ast.hpp"

namespace kavor::index {

// Largest magnitude of a language integer (2^53 - 1).
inline constexpr std::int64_t safe_integer_max = 9007199254740991;

// A literal's value: type_ref is a builtin ("builtin:Int", ...); value keeps its JSON kind.
struct TypedValue {
  std::string type_ref{};
  nlohmann::json value{};
  friend bool operator==(const TypedValue&, const TypedValue&) = default;
};

// The value of a Text, Int, Float or Boolean literal or of date("YYYY-MM-DD"),
// parentheses unwrapped; nothing for anything else. Records nothing.
std::optional<TypedValue> static_literal_value(const syntax::ExpressionAst& expression);

// Optional sign, then decimal digits only; nothing on any other text or on overflow.
std::optional<std::int64_t> read_int64_text(std::string_view text) noexcept;
// Optional "+", then decimal digits only; nothing on any other text or on overflow.
std::optional<std::uint64_t> read_uint64_text(std::string_view text) noexcept;
// A decimal number rounded to the nearest double (infinite beyond the finite range,
// zero on underflow); nothing when the text is not a decimal number. Locale-independent.
std::optional<double> read_double_text(std::string_view text) noexcept;

// The Int literal's value when it is a safe integer; otherwise InvalidNumericLiteral.
std::optional<std::int64_t> check_int_literal(ModuleDeclarationIndex& index, std::string_view text,
                                              const air::SourceRef& source_ref);
// InvalidNumericLiteral when the Float literal is not a finite double.
void check_float_literal(ModuleDeclarationIndex& index, std::string_view text,
                         const air::SourceRef& source_ref);

// True for "YYYY-MM-DD" naming a Gregorian date in the years 0001 to 9999.
bool is_valid_civil_date(std::string_view text) noexcept;

// The AIR value ref of an expression: "literal:int:7", "value:x", "symbol:S",
// "unsupported:expression:<start byte>", ...
std::string expression_value_ref(const syntax::ExpressionAst& expression);

}  // namespace kavor::index
