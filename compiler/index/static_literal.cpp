// Literal values known statically: number texts read without overflow, checked literals, dates.

#include "index/static_literal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>
#include <type_traits>

namespace kavor::index {

namespace {

bool is_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}

// Digits only, at least one, accumulated without overflow.
template <class T>
std::optional<T> read_digits(std::string_view digits, bool negative) noexcept {
  // An empty digit run fails, so a lone sign such as "-" reads as nothing.
  if (digits.empty()) return std::nullopt;
  T value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    if constexpr (std::is_signed_v<T>) {
      // Accumulate towards the sign so the most negative value reads too.
      if (negative) {
        // Overflow is tested before each step; C++ division truncates toward zero, giving the
        // smallest value that can still take the digit. For an 8-bit type reading -128: after "12"
        // value is -12, (-128 + 8) / 10 is -12, so -12 * 10 - 8 = -128 is accepted.
        if (value < (std::numeric_limits<T>::min() + digit) / 10) return std::nullopt;
        value = static_cast<T>(value * 10 - digit);
      } else {
        // For an 8-bit type reading 128: (127 - 8) / 10 is 11 and value 12 exceeds it, so the text
        // fails.
        if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
        value = static_cast<T>(value * 10 + digit);
      }
    } else {
      if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
      value = static_cast<T>(value * 10 + digit);
    }
  }
  return value;
}

// Whether a decimal text whose value is out of the double range is too large
// (otherwise too small). `text` is digits, an optional fraction and an optional exponent.
bool decimal_is_large(std::string_view text) noexcept {
  constexpr long long exponent_limit = 1LL << 40;  // far beyond either end of the range
  // Called here only after from_chars reported out of range, which does not say in which
  // direction.
  std::size_t exponent_at = text.find_first_of("eE");
  std::string_view mantissa = text.substr(0, exponent_at);
  long long exponent = 0;
  if (exponent_at != std::string_view::npos) {
    std::string_view e = text.substr(exponent_at + 1);
    bool negative = false;
    if (!e.empty() && (e[0] == '+' || e[0] == '-')) {
      negative = e[0] == '-';
      e.remove_prefix(1);
    }
    auto read = read_digits<long long>(e, negative);
    // Clamping keeps leading + exponent from overflowing; an exponent too long to read takes the
    // limit with its own sign.
    exponent = read ? std::clamp(*read, -exponent_limit, exponent_limit)
                    : (negative ? -exponent_limit : exponent_limit);
  }
  // The power of ten of the leading nonzero digit.
  std::size_t point = mantissa.find('.');
  std::string_view integer = mantissa.substr(0, point);
  std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
  long long leading = 0;
  if (std::size_t first = integer.find_first_not_of('0'); first != std::string_view::npos) {
    // For "123.4" the leading digit is at 10^2, so leading is 2.
    leading = static_cast<long long>(integer.size() - first) - 1;
  } else if (std::size_t digit = fraction.find_first_not_of('0'); digit != std::string_view::npos) {
    // For "0.004" the first nonzero fraction digit is at index 2, so leading is -3.
    leading = -static_cast<long long>(digit) - 1;
  } else {
    // An all-zero mantissa is zero, never large.
    return false;
  }
  // Worked: "1e400" gives 0 + 400 >= 0, large, so infinity; "0.01e-400" gives -2 - 400, small, so
  // zero.
  return leading + exponent >= 0;
}

}  // namespace

std::optional<std::int64_t> read_int64_text(std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  return read_digits<std::int64_t>(text, negative);
}

std::optional<std::uint64_t> read_uint64_text(std::string_view text) noexcept {
  // Only '+' is stripped; a '-' reaches read_digits as a non-digit and fails.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  return read_digits<std::uint64_t>(text, false);
}

std::optional<double> read_double_text(std::string_view text) noexcept {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // A decimal number starts with a digit; this also keeps out "inf", "nan" and hex.
  if (body.empty() || !is_digit(body[0])) return std::nullopt;
  double value = 0.0;
  // general accepts fixed and scientific forms; the sign was removed above, so from_chars sees
  // only the unsigned body.
  auto [end, error] =
      std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // Trailing text, as in "1.5x", makes the whole text invalid.
  if (end != body.data() + body.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    // from_chars leaves value unmodified on result_out_of_range, so the direction is decided from
    // the text.
    value = decimal_is_large(body) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (error != std::errc{}) {
    return std::nullopt;
  }
  // The sign is applied last, so "-1e400" is negative infinity and "-1e-400" is negative zero.
  return negative ? -value : value;
}

std::optional<TypedValue> static_literal_value(const syntax::ExpressionAst& expression) {
  const syntax::ExpressionAst* current = &expression;
  // Any depth of parentheses is removed, so ((7)) reads as Int 7.
  while (const auto* parenthesized = current->as<syntax::ExpressionAst::Parenthesized>()) {
    current = &*parenthesized->value;
  }
  using E = syntax::ExpressionAst;
  if (const auto* text = current->as<E::Text>()) {
    return TypedValue{"builtin:Text", nlohmann::json(text->value)};
  }
  if (const auto* integer = current->as<E::Int>()) {
    auto value = read_int64_text(integer->text);
    // Int literals outside ±safe_integer_max give nothing here without a diagnostic;
    // check_int_literal is the function that reports them.
    if (!value || *value > safe_integer_max || *value < -safe_integer_max) return std::nullopt;
    return TypedValue{"builtin:Int", nlohmann::json(*value)};
  }
  if (const auto* floating = current->as<E::Float>()) {
    auto value = read_double_text(floating->text);
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return TypedValue{"builtin:Float", nlohmann::json(*value)};
  }
  if (const auto* boolean = current->as<E::Boolean>()) {
    return TypedValue{"builtin:Boolean", nlohmann::json(boolean->value)};
  }
  if (const auto* date = current->as<E::DateConversion>()) {
    const auto* text = date->value->as<E::Text>();
    // The argument must itself be a Text literal, not parenthesized, and a valid civil date; the
    // value stays the text.
    if (text == nullptr || !is_valid_civil_date(text->value)) return std::nullopt;
    return TypedValue{"builtin:Date", nlohmann::json(text->value)};
  }
  return std::nullopt;
}

std::optional<std::int64_t> check_int_literal(ModuleDeclarationIndex& index, std::string_view text,
                                              const air::SourceRef& source_ref) {
  // Any text that overflows 64 bits is outside the domain as well.
  auto value = read_int64_text(text);
  // The accepted range is symmetric, so -9007199254740991 passes while -9007199254740992 does not.
  if (value && *value <= safe_integer_max && *value >= -safe_integer_max) return value;
  report(index, air::DiagnosticCode::InvalidNumericLiteral,
         fmt::format("Int literal `{}` is outside the supported V1 domain [-{}, {}]", text,
                     safe_integer_max, safe_integer_max),
         source_ref);
  return std::nullopt;
}

void check_float_literal(ModuleDeclarationIndex& index, std::string_view text,
                         const air::SourceRef& source_ref) {
  auto value = read_double_text(text);
  if (value && std::isfinite(*value)) return;
  report(index, air::DiagnosticCode::InvalidNumericLiteral,
         fmt::format("Float literal `{}` is not finite or not representable", text), source_ref);
}

bool is_valid_civil_date(std::string_view text) noexcept {
  // Fixed shape: exactly ten characters with '-' at indices 4 and 7 and digits elsewhere, so the
  // number lambda below only sees digits.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i != 4 && i != 7 && !is_digit(text[i])) return false;
  }
  auto number = [&](std::size_t at, std::size_t count) {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  const int year = number(0, 4);
  const int month = number(5, 2);
  const int day = number(8, 2);
  // Year 0000 and month 00 or 13 fail; four digits cap the year at 9999.
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  constexpr int days_in_month[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: a year divisible by 100 is leap only when it is also divisible by 400.
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  const int length = month == 2 && leap ? 29 : days_in_month[month - 1];
  return day <= length;
}

std::string expression_value_ref(const syntax::ExpressionAst& expression) {
  using E = syntax::ExpressionAst;
  // Parenthesized expressions are not unwrapped here and fall to the unsupported branch.
  return expression.visit([&](const auto& node) -> std::string {
    using N = std::remove_cvref_t<decltype(node)>;
    if constexpr (std::is_same_v<N, E::Text>) {
      return "literal:string:" + node.value;
    } else if constexpr (std::is_same_v<N, E::Int>) {
      return "literal:int:" + node.text;
    } else if constexpr (std::is_same_v<N, E::Float>) {
      return "literal:float:" + node.text;
    } else if constexpr (std::is_same_v<N, E::Boolean>) {
      return node.value ? "literal:bool:true" : "literal:bool:false";
    } else if constexpr (std::is_same_v<N, E::Symbol>) {
      return "symbol:" + node.text;
    } else if constexpr (std::is_same_v<N, E::Value>) {
      return "value:" + node.text;
    } else if constexpr (std::is_same_v<N, E::Record>) {
      // Unsupported refs carry the expression's start byte, e.g. "unsupported:expression:42" for
      // one starting at byte 42.
      return fmt::format("unsupported:record:expression:{}", expression.source_ref.start_byte);
    } else {
      return fmt::format("unsupported:expression:{}", expression.source_ref.start_byte);
    }
  });
}

}  // namespace kavor::index
