// Converting expression nodes of the concrete tree, f-strings included, into expressions.

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "syntax/arena.hpp"
#include "syntax/convert_body.hpp"
#include "syntax/text_literal.hpp"
#include "syntax/utf8.hpp"

namespace kavor::syntax {
namespace {

using Expr = ExpressionAst;

// Used for plain Text literals through decode_text_literal.
constexpr std::string_view kTextMessage =
    "Text requires valid JSON escapes and no raw control characters; "
    "use \\n for a newline and \\\\ for a literal backslash";
// Used for the literal chunks of an f-string once doubled braces are collapsed.
constexpr std::string_view kInterpolatedTextMessage =
    "interpolated Text requires valid JSON escapes and no raw control characters";

void push_depth_finding(ParseContext& context, TSNode node) {
  push_nesting_finding(context, node, "expression", kMaxExpressionDepth, "expressions");
}

// Looks up fields in order; the first missing one is reported on `node`.
template <std::size_t N>
std::optional<std::array<TSNode, N>> required_fields(ParseContext& context, TSNode node,
                                                     const std::array<Field, N>& fields) {
  // The lookups run in order and stop at the first missing field, so only that one is reported.
  std::array<TSNode, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    auto child = required_child_by_field(context, node, fields[i]);
    if (!child) return std::nullopt;
    out[i] = *child;
  }
  return out;
}

// Internally every converter gives a box (empty on failure): the recursion then
// keeps only pointers in its frames, which keeps deep nesting cheap on the stack.
using Box = ExpressionBox;

template <class T>
Box make(ParseContext& context, T value, SourceSpan ref) {
  // Variants marked as boxed get their own arena node, which the expression borrows. Other
  // variants are stored inside the expression. Either way the expression itself is made in the
  // arena and returned as a borrowed box.
  if constexpr (Expr::kBoxed<T>) {
    auto held = NodeBox<T>::borrowed(context.arena->make<T>(std::move(value)));
    return Box::borrowed(context.arena->make<Expr>(std::move(held), ref));
  } else {
    return Box::borrowed(context.arena->make<Expr>(std::move(value), ref));
  }
}

// Moves a converted expression out of its arena node, which is given back when
// it is the last one made (it always is for the expression just converted).
ExpressionAst take(ParseContext& context, Box& box) {
  // Callers call this right after converting, so the node given back is the most recently made
  // one.
  ExpressionAst value = std::move(*box);
  context.arena->give_back(box.get());
  return value;
}

// Declared ahead because the per-kind converters and the f-string converter recurse through each
// other.
Box convert_at(ParseContext& context, TSNode node);
Box convert_interpolated_at(ParseContext& context, TSNode node);

// --- one converter per node kind ---

Box convert_integer(ParseContext& context, TSNode node) {
  // Numbers and identifiers keep their raw source text; nothing is parsed numerically here.
  return make(context, Expr::Int{kept_node_text(context, node)}, span_for_node(node));
}

Box convert_float(ParseContext& context, TSNode node) {
  return make(context, Expr::Float{kept_node_text(context, node)}, span_for_node(node));
}

Box convert_symbol(ParseContext& context, TSNode node) {
  return make(context, Expr::Symbol{kept_node_text(context, node)}, span_for_node(node));
}

Box convert_value(ParseContext& context, TSNode node) {
  return make(context, Expr::Value{kept_node_text(context, node)}, span_for_node(node));
}

Box convert_boolean(ParseContext& context, TSNode node) {
  // Only the exact text "true" gives true; any other text gives false.
  return make(context, Expr::Boolean{node_text(context, node) == "true"}, span_for_node(node));
}

Box convert_string(ParseContext& context, TSNode node) {
  auto text = decode_text_literal(context, node);
  // The failure was already reported by decode_text_literal.
  if (!text) return {};
  return make(context, Expr::Text{keep_text(context, *text)}, span_for_node(node));
}

Box convert_binary(ParseContext& context, TSNode node) {
  // The five binary node kinds share this converter, and the operator text picks the
  // BinaryOperator. The left side is converted before the operator is checked, so a bad operator
  // is reported only after the left side succeeded.
  auto f = required_fields<3>(context, node, {Field::left, Field::operator_, Field::right});
  if (!f) return {};
  Box left = convert_at(context, (*f)[0]);
  if (!left.has_value()) return {};
  auto op = convert_binary_operator(context, (*f)[1]);
  if (!op) return {};
  Box right = convert_at(context, (*f)[2]);
  if (!right.has_value()) return {};
  return make(context, Expr::Binary{*op, std::move(left), std::move(right)}, span_for_node(node));
}

Box convert_unary(ParseContext& context, TSNode node) {
  auto f = required_fields<2>(context, node, {Field::operator_, Field::operand});
  if (!f) return {};
  // Any operator other than `not` is rejected, so every unary expression becomes a Not.
  if (!convert_unary_operator(context, (*f)[0])) return {};
  Box operand = convert_at(context, (*f)[1]);
  if (!operand.has_value()) return {};
  return make(context, Expr::Not{std::move(operand)}, span_for_node(node));
}

Box convert_field_access(ParseContext& context, TSNode node) {
  auto f = required_fields<2>(context, node, {Field::target, Field::field});
  if (!f) return {};
  Box target = convert_at(context, (*f)[0]);
  if (!target.has_value()) return {};
  // The field name is kept as text with its location, not converted as an expression.
  return make(context,
              Expr::FieldAccess{std::move(target), node_text_with_source_ref(context, (*f)[1])},
              span_for_node(node));
}

// parenthesized, some(...), text(...), date(...): one `value` field.
template <class Variant>
Box convert_wrapped_value(ParseContext& context, TSNode node) {
  // Shared by the parenthesized, some, text and date conversion kinds, each stored as its own
  // variant wrapping one converted value.
  auto value_node = required_child_by_field(context, node, Field::value);
  if (!value_node) return {};
  Box value = convert_at(context, *value_node);
  if (!value.has_value()) return {};
  return make(context, Variant{std::move(value)}, span_for_node(node));
}

Box convert_optional_none(ParseContext& context, TSNode node) {
  auto type = required_child_by_field(context, node, Field::type);
  if (!type) return {};
  return make(context, Expr::OptionalNone{node_text_with_source_ref(context, *type)},
              span_for_node(node));
}

Box convert_list_concat(ParseContext& context, TSNode node) {
  auto f = required_fields<2>(context, node, {Field::left, Field::right});
  if (!f) return {};
  Box left = convert_at(context, (*f)[0]);
  if (!left.has_value()) return {};
  Box right = convert_at(context, (*f)[1]);
  if (!right.has_value()) return {};
  return make(context, Expr::ListConcat{std::move(left), std::move(right)}, span_for_node(node));
}

Box convert_text_join(ParseContext& context, TSNode node) {
  auto f = required_fields<2>(context, node, {Field::values, Field::separator});
  if (!f) return {};
  Box values = convert_at(context, (*f)[0]);
  if (!values.has_value()) return {};
  Box separator = convert_at(context, (*f)[1]);
  if (!separator.has_value()) return {};
  return make(context, Expr::TextJoin{std::move(values), std::move(separator)},
              span_for_node(node));
}

Box convert_list_comprehension(ParseContext& context, TSNode node) {
  auto f = required_fields<3>(context, node, {Field::element, Field::item, Field::collection});
  if (!f) return {};
  // The condition is optional and looked up separately, so its absence is not reported.
  const auto condition_node = child_by_field(node, Field::condition);
  Box element = convert_at(context, (*f)[0]);
  if (!element.has_value()) return {};
  TextView item = kept_node_text(context, (*f)[1]);
  Box collection = convert_at(context, (*f)[2]);
  if (!collection.has_value()) return {};
  std::optional<Box> condition;
  if (condition_node) {
    condition = convert_at(context, *condition_node);
    // A condition that is present but fails makes the whole comprehension fail, unlike a missing
    // condition.
    if (!condition->has_value()) return {};
  }
  return make(context,
              Expr::ListComprehension{std::move(element), std::move(item), std::move(collection),
                                      std::move(condition)},
              span_for_node(node));
}

Box convert_list(ParseContext& context, TSNode node) {
  Expr::List list;
  // The named child count bounds the number of elements.
  list.elements.reserve(ts_node_named_child_count(node));
  for (TSNode child : ChildWalk(context, node, true)) {
    Box element = convert_at(context, child);
    if (!element.has_value()) return {};
    // Any failed element fails the list. Each element is moved into the list right after
    // conversion, which also gives its arena node back.
    list.elements.push_back(take(context, element));
  }
  trim(list.elements);
  return make(context, std::move(list), span_for_node(node));
}

// A field of a record construction (lenient: a failed field is left out).
std::optional<NamedValueAst> convert_record_field_at(ParseContext& context, TSNode field) {
  // Name and value are both required. A field with either missing, or with a failing value, yields
  // nothing.
  auto f = required_fields<2>(context, field, {Field::name, Field::value});
  if (!f) return std::nullopt;
  TextView name = kept_node_text(context, (*f)[0]);
  Box value = convert_at(context, (*f)[1]);
  if (!value.has_value()) return std::nullopt;
  return NamedValueAst{std::move(name), take(context, value), span_for_node(field)};
}

Box convert_record(ParseContext& context, TSNode node) {
  // The type is required, but a failing field is only left out and the record is still produced.
  auto type = required_child_by_field(context, node, Field::type);
  if (!type) return {};
  Expr::Record record;
  for (TSNode child : children(context, node)) {
    if (!node_is(child, Sym::record_field)) continue;
    if (auto field = convert_record_field_at(context, child))
      record.fields.push_back(std::move(*field));
  }
  trim(record.fields);
  record.type = kept_node_text(context, *type);
  return make(context, std::move(record), span_for_node(node));
}

Box convert_record_copy(ParseContext& context, TSNode node) {
  auto base_node = required_child_by_field(context, node, Field::base);
  if (!base_node) return {};
  Box base = convert_at(context, *base_node);
  if (!base.has_value()) return {};
  Expr::RecordCopy copy{std::move(base), {}};
  for (TSNode child : children(context, node)) {
    if (!node_is(child, Sym::record_field)) continue;
    // Strict: a failed field fails the copy.
    auto field = convert_argument(context, child);
    // Fields go through convert_argument, and any failure fails the whole copy.
    if (!field) return {};
    copy.fields.push_back(std::move(*field));
  }
  trim(copy.fields);
  return make(context, std::move(copy), span_for_node(node));
}

Box convert_unsupported(ParseContext& context, TSNode node) {
  // Fallback for every grammar symbol that has no entry in the kind table.
  push_diagnostic(context, ParseDiagnosticKind::UnsupportedSyntax, node,
                  fmt::format("unsupported expression CST node `{}`", node_kind(node)));
  return {};
}

using Converter = Box (*)(ParseContext&, TSNode);

struct KindEntry {
  Sym kind;
  Converter convert;
};

// Twenty-five node kinds are listed, with the five binary expression kinds all sharing
// convert_binary.
constexpr std::array<KindEntry, 25> kKinds = {{
    {Sym::integer, convert_integer},
    {Sym::float_, convert_float},
    {Sym::symbol_identifier, convert_symbol},
    {Sym::value_identifier, convert_value},
    {Sym::boolean, convert_boolean},
    {Sym::string, convert_string},
    {Sym::interpolated_string, convert_interpolated_at},
    {Sym::or_expression, convert_binary},
    {Sym::and_expression, convert_binary},
    {Sym::comparison_expression, convert_binary},
    {Sym::additive_expression, convert_binary},
    {Sym::multiplicative_expression, convert_binary},
    {Sym::unary_expression, convert_unary},
    {Sym::field_expression, convert_field_access},
    {Sym::parenthesized_expression, convert_wrapped_value<Expr::Parenthesized>},
    {Sym::optional_some_expression, convert_wrapped_value<Expr::OptionalSome>},
    {Sym::optional_none_expression, convert_optional_none},
    {Sym::text_conversion_expression, convert_wrapped_value<Expr::TextConversion>},
    {Sym::date_conversion_expression, convert_wrapped_value<Expr::DateConversion>},
    {Sym::list_concat_expression, convert_list_concat},
    {Sym::text_join_expression, convert_text_join},
    {Sym::list_comprehension_expression, convert_list_comprehension},
    {Sym::list_expression, convert_list},
    {Sym::record_expression, convert_record},
    {Sym::record_copy_expression, convert_record_copy},
}};

// The converter of each grammar symbol, built once.
Converter converter_for(TSSymbol symbol) {
  // Indexed directly by symbol id and built on first call. Every slot starts as
  // convert_unsupported, and a kind whose id comes back as 0 is not installed.
  static const std::vector<Converter> table = [] {
    std::vector<Converter> out(grammar_ids().symbol_count, convert_unsupported);
    for (const auto& entry : kKinds) {
      const TSSymbol id = symbol_id(entry.kind);
      if (id != 0) out[id] = entry.convert;
    }
    return out;
  }();
  // An id beyond the table also falls back to convert_unsupported.
  return symbol < table.size() ? table[symbol] : convert_unsupported;
}

Box convert_at(ParseContext& context, TSNode node) {
  // The `expression` wrapper is never kept: its first named child stands for it.
  while (node_is(node, Sym::expression)) {
    // A wrapper with no named child is reported as a missing field rather than as unsupported
    // syntax.
    if (ts_node_named_child_count(node) == 0) {
      push_diagnostic_str(context, ParseDiagnosticKind::MissingCstField, node,
                          "expression requires a named child");
      return {};
    }
    // Wrappers are unwrapped before depth is counted, so they never add to the nesting depth.
    node = ts_node_named_child(node, 0);
  }
  // Each converted node adds one level. With a limit of N, the node at level N+1 is reported and
  // its conversion gives an empty box.
  const std::uint32_t depth = context.expression_depth + 1;
  if (depth > kMaxExpressionDepth) {
    push_depth_finding(context, node);
    return {};
  }
  // The converter runs with the raised depth recorded through this scope.
  LevelScope scope(context.expression_depth, depth);
  return converter_for(ts_node_symbol(node))(context, node);
}

// "{{" -> "{" then "}}" -> "}", each scanning left to right without overlap.
std::string replace_pairs(std::string_view text, std::string_view pair, char single) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // `compare` clamps to the remaining text, so a single brace at the end never matches. Example:
    // "{{{" yields "{{", because the first pair collapses and the third brace is copied as is.
    if (text.compare(i, pair.size(), pair) == 0) {
      out.push_back(single);
      i += pair.size();
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

Box convert_interpolated_at(ParseContext& context, TSNode node) {
  // The parts are siblings one level below the f-string, however many there are; only
  // what an interpolation nests goes deeper.
  const std::uint32_t level = std::max<std::uint32_t>(context.expression_depth, 1);
  LevelScope scope(context.expression_depth, level);
  // The result starts as empty Text, and each part is joined onto the left. For f"x{y}" this gives
  // concat(concat(Text "", Text "x"), y); an f-string with no parts stays the empty Text.
  Box result = make(context, Expr::Text{}, span_for_node(node));
  for (TSNode child : children(context, node)) {
    Box part;
    if (node_is(child, Sym::interpolation)) {
      auto value_node = required_child_by_field(context, child, Field::value);
      if (!value_node) return {};
      part = convert_at(context, *value_node);
      if (!part.has_value()) return {};
    } else {
      const std::string chunk = node_text(context, child);
      // The chunk is quoted and decoded as a JSON string after doubled braces collapse, so its
      // escapes follow the same rules as plain Text.
      std::string json = "\"";
      json += replace_pairs(replace_pairs(chunk, "{{", '{'), "}}", '}');
      json += '"';
      auto decoded = decode_json_string(json);
      if (!decoded) {
        push_diagnostic_str(context, ParseDiagnosticKind::InvalidTextEscape, child,
                            kInterpolatedTextMessage);
        return {};
      }
      part = make(context, Expr::Text{keep_text(context, *decoded)}, span_for_node(child));
    }
    result =
        make(context, Expr::Binary{BinaryOperator::text_concat, std::move(result), std::move(part)},
             span_for_node(child));
  }
  return result;
}

}  // namespace

std::optional<ExpressionAst> convert_expression(ParseContext& context, TSNode node) {
  Box box = convert_at(context, node);
  if (!box.has_value()) return std::nullopt;
  // The public result is a value moved out of the arena node, which is then given back.
  return take(context, box);
}

std::optional<std::string> decode_text_literal(ParseContext& context, TSNode string_node) {
  // The node text, quotes included, is decoded as a JSON string. On failure the diagnostic is
  // pushed here and nothing is returned.
  auto decoded = decode_json_string(node_text(context, string_node));
  if (!decoded)
    push_diagnostic_str(context, ParseDiagnosticKind::InvalidTextEscape, string_node, kTextMessage);
  return decoded;
}

std::optional<ExpressionAst> convert_interpolated_string(ParseContext& context, TSNode node) {
  // Entry for f-strings reached outside convert_at; the depth then starts at the floor of 1 set
  // inside.
  Box box = convert_interpolated_at(context, node);
  if (!box.has_value()) return std::nullopt;
  return take(context, box);
}

bool convert_unary_operator(ParseContext& context, TSNode operator_node) {
  const std::string text = node_text(context, operator_node);
  // Surrounding white space is trimmed before matching, and the trimmed text is what the
  // diagnostic shows.
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed == "not") return true;
  push_diagnostic(context, ParseDiagnosticKind::UnsupportedSyntax, operator_node,
                  fmt::format("unsupported unary operator `{}`", trimmed));
  return false;
}

std::optional<BinaryOperator> convert_binary_operator(ParseContext& context, TSNode operator_node) {
  const std::string text = node_text(context, operator_node);
  const std::string_view trimmed = trim_white_space(text);
  // An unknown operator is reported with its trimmed text, and the empty result is passed on to
  // the caller.
  auto op = binary_operator_from_text(trimmed);
  if (!op) {
    push_diagnostic(context, ParseDiagnosticKind::UnsupportedSyntax, operator_node,
                    fmt::format("unsupported binary operator `{}`", trimmed));
  }
  return op;
}

std::optional<NamedValueAst> convert_record_field(ParseContext& context, TSNode record_field) {
  // Exposes the lenient record-field conversion used inside record expressions.
  return convert_record_field_at(context, record_field);
}

}  // namespace kavor::syntax
