#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "syntax/convert_body.hpp"
#include "syntax/text_literal.hpp"

namespace kavor::syntax {
namespace {

using Expr = ExpressionAst;

constexpr std::string_view kTextMessage =
    "Text requires valid JSON escapes and no raw control characters; "
    "use \\n for a newline and \\\\ for a literal backslash";
constexpr std::string_view kInterpolatedTextMessage =
    "interpolated Text requires valid JSON escapes and no raw control characters";

std::string quoted_message(std::string_view before, std::string_view value) {
  std::string message(before);
  message += '`';
  message += value;
  message += '`';
  return message;
}

// Sets the expression level for the nested conversions and restores it after.
class DepthScope {
 public:
  DepthScope(ParseContext& context, std::uint32_t depth)
      : context_(context), saved_(context.expression_depth) {
    context_.expression_depth = depth;
  }
  DepthScope(const DepthScope&) = delete;
  DepthScope& operator=(const DepthScope&) = delete;
  ~DepthScope() { context_.expression_depth = saved_; }

 private:
  ParseContext& context_;
  std::uint32_t saved_;
};

void push_depth_finding(ParseContext& context, TSNode node) {
  push_diagnostic(context, ParseDiagnosticKind::UnsupportedSyntax, node,
                  "expression nesting exceeds the limit of " + std::to_string(kMaxExpressionDepth) +
                      " levels; split it into smaller expressions");
}

// Looks up fields in order; the first missing one is reported on `node`.
template <std::size_t N>
std::optional<std::array<TSNode, N>> required_fields(
    ParseContext& context, TSNode node, const std::array<std::string_view, N>& fields) {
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

Box make(Expr::Node node, SourceSpan ref) {
  return Box(std::make_unique<Expr>(std::move(node), std::move(ref)));
}

Box convert_at(ParseContext& context, TSNode node);
Box convert_interpolated_at(ParseContext& context, TSNode node);

// --- one converter per node kind ---

Box convert_integer(ParseContext& context, TSNode node) {
  return make(Expr::Int{node_text(context, node)}, span_for_node(node));
}

Box convert_float(ParseContext& context, TSNode node) {
  return make(Expr::Float{node_text(context, node)}, span_for_node(node));
}

Box convert_symbol(ParseContext& context, TSNode node) {
  return make(Expr::Symbol{node_text(context, node)}, span_for_node(node));
}

Box convert_value(ParseContext& context, TSNode node) {
  return make(Expr::Value{node_text(context, node)}, span_for_node(node));
}

Box convert_boolean(ParseContext& context, TSNode node) {
  return make(Expr::Boolean{node_text(context, node) == "true"}, span_for_node(node));
}

Box convert_string(ParseContext& context, TSNode node) {
  auto text = decode_text_literal(context, node);
  if (!text) return {};
  return make(Expr::Text{std::move(*text)}, span_for_node(node));
}

Box convert_binary(ParseContext& context, TSNode node) {
  auto f = required_fields<3>(context, node, {"left", "operator", "right"});
  if (!f) return {};
  Box left = convert_at(context, (*f)[0]);
  if (!left.has_value()) return {};
  auto op = convert_binary_operator(context, (*f)[1]);
  if (!op) return {};
  Box right = convert_at(context, (*f)[2]);
  if (!right.has_value()) return {};
  return make(Expr::Binary{*op, std::move(left), std::move(right)}, span_for_node(node));
}

Box convert_unary(ParseContext& context, TSNode node) {
  auto f = required_fields<2>(context, node, {"operator", "operand"});
  if (!f) return {};
  if (!convert_unary_operator(context, (*f)[0])) return {};
  Box operand = convert_at(context, (*f)[1]);
  if (!operand.has_value()) return {};
  return make(Expr::Not{std::move(operand)}, span_for_node(node));
}

Box convert_field_access(ParseContext& context, TSNode node) {
  auto f = required_fields<2>(context, node, {"target", "field"});
  if (!f) return {};
  Box target = convert_at(context, (*f)[0]);
  if (!target.has_value()) return {};
  return make(Expr::FieldAccess{std::move(target), node_text_with_source_ref(context, (*f)[1])},
              span_for_node(node));
}

// parenthesized, some(...), text(...), date(...): one `value` field.
template <class Variant>
Box convert_wrapped_value(ParseContext& context, TSNode node) {
  auto value_node = required_child_by_field(context, node, "value");
  if (!value_node) return {};
  Box value = convert_at(context, *value_node);
  if (!value.has_value()) return {};
  return make(Variant{std::move(value)}, span_for_node(node));
}

Box convert_optional_none(ParseContext& context, TSNode node) {
  auto type = required_child_by_field(context, node, "type");
  if (!type) return {};
  return make(Expr::OptionalNone{node_text_with_source_ref(context, *type)}, span_for_node(node));
}

Box convert_list_concat(ParseContext& context, TSNode node) {
  auto f = required_fields<2>(context, node, {"left", "right"});
  if (!f) return {};
  Box left = convert_at(context, (*f)[0]);
  if (!left.has_value()) return {};
  Box right = convert_at(context, (*f)[1]);
  if (!right.has_value()) return {};
  return make(Expr::ListConcat{std::move(left), std::move(right)}, span_for_node(node));
}

Box convert_text_join(ParseContext& context, TSNode node) {
  auto f = required_fields<2>(context, node, {"values", "separator"});
  if (!f) return {};
  Box values = convert_at(context, (*f)[0]);
  if (!values.has_value()) return {};
  Box separator = convert_at(context, (*f)[1]);
  if (!separator.has_value()) return {};
  return make(Expr::TextJoin{std::move(values), std::move(separator)}, span_for_node(node));
}

Box convert_list_comprehension(ParseContext& context, TSNode node) {
  auto f = required_fields<3>(context, node, {"element", "item", "collection"});
  if (!f) return {};
  const auto condition_node = child_by_field(node, "condition");
  Box element = convert_at(context, (*f)[0]);
  if (!element.has_value()) return {};
  std::string item = node_text(context, (*f)[1]);
  Box collection = convert_at(context, (*f)[2]);
  if (!collection.has_value()) return {};
  std::optional<Box> condition;
  if (condition_node) {
    condition = convert_at(context, *condition_node);
    if (!condition->has_value()) return {};
  }
  return make(Expr::ListComprehension{std::move(element), std::move(item), std::move(collection),
                                      std::move(condition)},
              span_for_node(node));
}

Box convert_list(ParseContext& context, TSNode node) {
  Expr::List list;
  const auto children = named_children(node);
  list.elements.reserve(children.size());
  for (TSNode child : children) {
    Box element = convert_at(context, child);
    if (!element.has_value()) return {};
    list.elements.push_back(std::move(*element));
  }
  return make(std::move(list), span_for_node(node));
}

// A field of a record construction (lenient: a failed field is left out).
std::optional<NamedValueAst> convert_record_field_at(ParseContext& context, TSNode field) {
  auto f = required_fields<2>(context, field, {"name", "value"});
  if (!f) return std::nullopt;
  std::string name = node_text(context, (*f)[0]);
  Box value = convert_at(context, (*f)[1]);
  if (!value.has_value()) return std::nullopt;
  return NamedValueAst{std::move(name), std::move(*value), span_for_node(field)};
}

// A field of a record copy (strict: a failed field fails the copy).
std::optional<NamedValueAst> convert_copy_field(ParseContext& context, TSNode field) {
  auto value_node = required_child_by_field(context, field, "value");
  if (!value_node) return std::nullopt;
  auto name = required_field_text(context, field, "name");
  if (!name) return std::nullopt;
  Box value = convert_at(context, *value_node);
  if (!value.has_value()) return std::nullopt;
  return NamedValueAst{std::move(*name), std::move(*value), span_for_node(field)};
}

Box convert_record(ParseContext& context, TSNode node) {
  auto type = required_child_by_field(context, node, "type");
  if (!type) return {};
  Expr::Record record;
  for (TSNode child : named_children_without_comments(node)) {
    if (!node_is(child, "record_field")) continue;
    if (auto field = convert_record_field_at(context, child))
      record.fields.push_back(std::move(*field));
  }
  record.type = node_text(context, *type);
  return make(std::move(record), span_for_node(node));
}

Box convert_record_copy(ParseContext& context, TSNode node) {
  auto base_node = required_child_by_field(context, node, "base");
  if (!base_node) return {};
  Box base = convert_at(context, *base_node);
  if (!base.has_value()) return {};
  Expr::RecordCopy copy{std::move(base), {}};
  for (TSNode child : named_children_without_comments(node)) {
    if (!node_is(child, "record_field")) continue;
    auto field = convert_copy_field(context, child);
    if (!field) return {};
    copy.fields.push_back(std::move(*field));
  }
  return make(std::move(copy), span_for_node(node));
}

Box convert_unsupported(ParseContext& context, TSNode node) {
  push_diagnostic(context, ParseDiagnosticKind::UnsupportedSyntax, node,
                  quoted_message("unsupported expression CST node ", node_kind(node)));
  return {};
}

using Converter = Box (*)(ParseContext&, TSNode);

struct KindEntry {
  std::string_view name;
  Converter convert;
};

constexpr std::array<KindEntry, 25> kKinds = {{
    {"integer", convert_integer},
    {"float", convert_float},
    {"symbol_identifier", convert_symbol},
    {"value_identifier", convert_value},
    {"boolean", convert_boolean},
    {"string", convert_string},
    {"interpolated_string", convert_interpolated_at},
    {"or_expression", convert_binary},
    {"and_expression", convert_binary},
    {"comparison_expression", convert_binary},
    {"additive_expression", convert_binary},
    {"multiplicative_expression", convert_binary},
    {"unary_expression", convert_unary},
    {"field_expression", convert_field_access},
    {"parenthesized_expression", convert_wrapped_value<Expr::Parenthesized>},
    {"optional_some_expression", convert_wrapped_value<Expr::OptionalSome>},
    {"optional_none_expression", convert_optional_none},
    {"text_conversion_expression", convert_wrapped_value<Expr::TextConversion>},
    {"date_conversion_expression", convert_wrapped_value<Expr::DateConversion>},
    {"list_concat_expression", convert_list_concat},
    {"text_join_expression", convert_text_join},
    {"list_comprehension_expression", convert_list_comprehension},
    {"list_expression", convert_list},
    {"record_expression", convert_record},
    {"record_copy_expression", convert_record_copy},
}};

Converter converter_for(std::string_view kind) {
  for (const auto& entry : kKinds) {
    if (entry.name == kind) return entry.convert;
  }
  return convert_unsupported;
}

Box convert_at(ParseContext& context, TSNode node) {
  // The `expression` wrapper is never kept: its first named child stands for it.
  while (node_is(node, "expression")) {
    if (ts_node_named_child_count(node) == 0) {
      push_diagnostic_str(context, ParseDiagnosticKind::MissingCstField, node,
                          "expression requires a named child");
      return {};
    }
    node = ts_node_named_child(node, 0);
  }
  const std::uint32_t depth = context.expression_depth + 1;
  if (depth > kMaxExpressionDepth) {
    push_depth_finding(context, node);
    return {};
  }
  DepthScope scope(context, depth);
  return converter_for(node_kind(node))(context, node);
}

// "{{" -> "{" then "}}" -> "}", each scanning left to right without overlap.
std::string replace_pairs(std::string_view text, std::string_view pair, char single) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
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
  const auto children = named_children_without_comments(node);
  // The chain puts the empty Text one level below the top for every part.
  const std::uint32_t top = context.expression_depth == 0 ? 1 : context.expression_depth;
  const std::size_t parts = children.size();
  if (top + parts > kMaxExpressionDepth) {
    push_depth_finding(context, node);
    return {};
  }

  Box result = make(Expr::Text{}, span_for_node(node));
  for (std::size_t k = 0; k < parts; ++k) {
    const TSNode child = children[k];
    Box part;
    if (node_is(child, "interpolation")) {
      auto value_node = required_child_by_field(context, child, "value");
      if (!value_node) return {};
      // The link for part k sits at level top + (parts - 1 - k); its right operand one below.
      DepthScope scope(context, static_cast<std::uint32_t>(top + (parts - 1 - k)));
      part = convert_at(context, *value_node);
      if (!part.has_value()) return {};
    } else {
      const std::string chunk = node_text(context, child);
      std::string json = "\"";
      json += replace_pairs(replace_pairs(chunk, "{{", '{'), "}}", '}');
      json += '"';
      auto decoded = decode_json_string(json);
      if (!decoded) {
        push_diagnostic_str(context, ParseDiagnosticKind::InvalidTextEscape, child,
                            kInterpolatedTextMessage);
        return {};
      }
      part = make(Expr::Text{std::move(*decoded)}, span_for_node(child));
    }
    result = make(Expr::Binary{BinaryOperator::text_concat, std::move(result), std::move(part)},
                  span_for_node(child));
  }
  return result;
}

}  // namespace

std::optional<ExpressionAst> convert_expression(ParseContext& context, TSNode node) {
  Box box = convert_at(context, node);
  if (!box.has_value()) return std::nullopt;
  return std::move(*box);
}

std::optional<std::string> decode_text_literal(ParseContext& context, TSNode string_node) {
  auto decoded = decode_json_string(node_text(context, string_node));
  if (!decoded)
    push_diagnostic_str(context, ParseDiagnosticKind::InvalidTextEscape, string_node, kTextMessage);
  return decoded;
}

std::optional<ExpressionAst> convert_interpolated_string(ParseContext& context, TSNode node) {
  Box box = convert_interpolated_at(context, node);
  if (!box.has_value()) return std::nullopt;
  return std::move(*box);
}

bool convert_unary_operator(ParseContext& context, TSNode operator_node) {
  const std::string text = node_text(context, operator_node);
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed == "not") return true;
  push_diagnostic(context, ParseDiagnosticKind::UnsupportedSyntax, operator_node,
                  quoted_message("unsupported unary operator ", trimmed));
  return false;
}

std::optional<BinaryOperator> convert_binary_operator(ParseContext& context, TSNode operator_node) {
  const std::string text = node_text(context, operator_node);
  const std::string_view trimmed = trim_white_space(text);
  auto op = binary_operator_from_text(trimmed);
  if (!op) {
    push_diagnostic(context, ParseDiagnosticKind::UnsupportedSyntax, operator_node,
                    quoted_message("unsupported binary operator ", trimmed));
  }
  return op;
}

std::optional<NamedValueAst> convert_record_field(ParseContext& context, TSNode record_field) {
  return convert_record_field_at(context, record_field);
}

}  // namespace kavor::syntax
