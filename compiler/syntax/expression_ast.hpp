// Expression syntax tree: ExpressionAst with its twenty variants, BinaryOperator,
// and the two small records shared by every syntax-tree header (TextSpan, NamedValueAst).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "syntax/ast_common.hpp"
#include "syntax/node_box.hpp"
#include "syntax/text_view.hpp"

namespace kavor::syntax {

// A piece of source text with its place.
struct TextSpan {
  TextView text;
  SourceSpan source_ref;
};

struct ExpressionAst;
struct NamedValueAst;

// Pointer to one nested expression: held by the tree's arena, or owned when
// built or copied outside a conversion. Never null once built by the converter.
using ExpressionBox = NodeBox<ExpressionAst>;

// Binary operators in the order of the AIR expression operators after `not`.
// `and` and `or` are reserved words in C++, hence the trailing underscore.
#define KAVOR_BINARY_OPERATORS(X) \
  X(add, "+")                     \
  X(subtract, "-")                \
  X(multiply, "*")                \
  X(divide, "/")                  \
  X(integer_divide, "//")         \
  X(modulo, "%")                  \
  X(text_concat, "++")            \
  X(equal, "==")                  \
  X(not_equal, "!=")              \
  X(less_than, "<")               \
  X(greater_than, ">")            \
  X(less_than_or_equal, "<=")     \
  X(greater_than_or_equal, ">=")  \
  X(and_, "and")                  \
  X(or_, "or")

enum class BinaryOperator : std::uint8_t {
#define KAVOR_X(name, text) name,
  KAVOR_BINARY_OPERATORS(KAVOR_X)
#undef KAVOR_X
};

inline constexpr std::array<std::string_view, 15> kBinaryOperatorTexts = {
#define KAVOR_X(name, text) std::string_view{text},
    KAVOR_BINARY_OPERATORS(KAVOR_X)
#undef KAVOR_X
};

// The operator's source text, such as "++" for text_concat.
constexpr std::string_view binary_operator_text(BinaryOperator op) noexcept {
  return kBinaryOperatorTexts[static_cast<std::size_t>(op)];
}

// The operator read from its exact (already trimmed) text, if any.
constexpr std::optional<BinaryOperator> binary_operator_from_text(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kBinaryOperatorTexts.size(); ++i) {
    if (kBinaryOperatorTexts[i] == text) return static_cast<BinaryOperator>(i);
  }
  return std::nullopt;
}

// One expression. The variant order is fixed (index() is the variant number).
// Destroying an expression never recurses: nested expressions that it owns are
// released through a work list, however deep the tree is.
struct ExpressionAst {
  struct ListComprehension {
    ExpressionBox element;
    TextView item;
    ExpressionBox collection;
    std::optional<ExpressionBox> condition;
  };
  struct ListConcat {
    ExpressionBox left;
    ExpressionBox right;
  };
  struct TextJoin {
    ExpressionBox values;
    ExpressionBox separator;
  };
  struct List {
    std::vector<ExpressionAst> elements;
  };
  struct OptionalSome {
    ExpressionBox value;
  };
  struct OptionalNone {
    TextSpan type;
  };
  struct Record {
    TextView type;
    std::vector<NamedValueAst> fields;
  };
  struct RecordCopy {
    ExpressionBox base;
    std::vector<NamedValueAst> fields;
  };
  struct Symbol {
    TextView text;
  };
  struct Value {
    TextView text;
  };
  struct Text {
    TextView value;
  };
  struct Int {
    TextView text;
  };
  struct Float {
    TextView text;
  };
  struct Boolean {
    bool value = false;
  };
  struct TextConversion {
    ExpressionBox value;
  };
  struct DateConversion {
    ExpressionBox value;
  };
  struct FieldAccess {
    ExpressionBox target;
    TextSpan field;
  };
  struct Not {
    ExpressionBox operand;
  };
  struct Binary {
    BinaryOperator op = BinaryOperator::add;
    ExpressionBox left;
    ExpressionBox right;
  };
  struct Parenthesized {
    ExpressionBox value;
  };

  // ListComprehension, OptionalNone, Record, RecordCopy and FieldAccess are the
  // largest alternatives: they sit behind a box, which visit, is and as unwrap,
  // so that every other expression stays small.
  template <class T>
  static constexpr bool kBoxed =
      std::is_same_v<T, ListComprehension> || std::is_same_v<T, OptionalNone> ||
      std::is_same_v<T, Record> || std::is_same_v<T, RecordCopy> || std::is_same_v<T, FieldAccess>;
  template <class T>
  using Stored = std::conditional_t<kBoxed<T>, NodeBox<T>, T>;

  using Node = std::variant<NodeBox<ListComprehension>, ListConcat, TextJoin, List, OptionalSome,
                            NodeBox<OptionalNone>, NodeBox<Record>, NodeBox<RecordCopy>, Symbol,
                            Value, Text, Int, Float, Boolean, TextConversion, DateConversion,
                            NodeBox<FieldAccess>, Not, Binary, Parenthesized>;

  Node node;
  SourceSpan source_ref;

  // Special members are defined below, once NamedValueAst is complete.
  ExpressionAst(Node n, SourceSpan ref);
  // A boxed alternative built outside a conversion: the expression owns it.
  template <class T>
  requires kBoxed<T> ExpressionAst(T value, SourceSpan ref)
      : node(NodeBox<T>(std::move(value))), source_ref(ref) {}
  ExpressionAst(const ExpressionAst&);
  ExpressionAst& operator=(const ExpressionAst&);
  ExpressionAst(ExpressionAst&&) noexcept;
  ExpressionAst& operator=(ExpressionAst&&) noexcept;
  ~ExpressionAst();

  // Calls f with the alternative held (`const FieldAccess&` and so on, never the
  // box); lowering dispatches through this, so the storage of an alternative may
  // change without touching its callers.
  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit([&f](const auto& held) -> decltype(auto) { return f(unbox(held)); }, node);
  }

  template <class T>
  [[nodiscard]] bool is() const noexcept {
    return std::holds_alternative<Stored<T>>(node);
  }
  template <class T>
  [[nodiscard]] const T* as() const noexcept {
    const auto* held = std::get_if<Stored<T>>(&node);
    if constexpr (kBoxed<T>) {
      return held != nullptr ? held->get() : nullptr;
    } else {
      return held;
    }
  }
  template <class T>
  [[nodiscard]] T* as() noexcept {
    auto* held = std::get_if<Stored<T>>(&node);
    if constexpr (kBoxed<T>) {
      return held != nullptr ? held->get() : nullptr;
    } else {
      return held;
    }
  }
};

// A name bound to an expression: run limits, call, parallel, approval,
// interaction and trigger arguments, trigger limits, record fields.
struct NamedValueAst {
  TextView name;
  ExpressionAst value;
  SourceSpan source_ref;
};

inline ExpressionAst::ExpressionAst(Node n, SourceSpan ref) : node(std::move(n)), source_ref(ref) {}
inline ExpressionAst::ExpressionAst(const ExpressionAst&) = default;
inline ExpressionAst& ExpressionAst::operator=(const ExpressionAst&) = default;
inline ExpressionAst::ExpressionAst(ExpressionAst&&) noexcept = default;
inline ExpressionAst& ExpressionAst::operator=(ExpressionAst&&) noexcept = default;

}  // namespace kavor::syntax
