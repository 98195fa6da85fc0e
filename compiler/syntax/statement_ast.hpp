// Statement syntax tree: StatementAst with its eleven variants and MatchCaseAst.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "syntax/expression_ast.hpp"
#include "syntax/node_box.hpp"
#include "syntax/text_view.hpp"

namespace kavor::syntax {

enum class HumanApprovalKind : std::uint8_t { Approve = 0, Review = 1 };

enum class UserInteractionKind : std::uint8_t { Show = 0, Ask = 1 };

struct MatchCaseAst;

// One statement of a `do` block. The variant order is fixed (index() is the
// variant number). Every statement owns its nested statements and expressions.
struct StatementAst {
  struct Bind {
    TextView name;
    TextSpan type;
    ExpressionAst value;
  };
  struct Call {
    TextView target;
    std::vector<NamedValueAst> arguments;
    std::optional<TextSpan> into;
  };
  struct Parallel {
    TextView target;
    std::vector<NamedValueAst> arguments;
    TextSpan into;
    TextView item;
    ExpressionAst collection;
    std::uint64_t max_concurrency = 0;
    std::uint64_t max_items = 0;
  };
  struct HumanApproval {
    TextView target;
    HumanApprovalKind mode = HumanApprovalKind::Approve;
    std::vector<NamedValueAst> arguments;
    std::optional<TextSpan> into;
    std::optional<std::vector<StatementAst>> on_expired;
    std::optional<std::vector<StatementAst>> on_rejected;
  };
  struct UserInteraction {
    TextView target;
    UserInteractionKind mode = UserInteractionKind::Show;
    std::vector<NamedValueAst> arguments;
    std::optional<TextSpan> into;
  };
  struct Give {
    std::optional<ExpressionAst> value;
  };
  struct Stop {};
  struct If {
    ExpressionAst condition;
    std::optional<TextSpan> binding;
    std::vector<StatementAst> then_body;
    std::vector<StatementAst> else_body;
  };
  struct Match {
    ExpressionAst value;
    std::vector<MatchCaseAst> cases;
  };
  struct For {
    TextView item;
    ExpressionAst collection;
    std::vector<StatementAst> body;
  };
  struct While {
    ExpressionAst condition;
    std::vector<StatementAst> body;
  };

  // Parallel, HumanApproval and If are large and rare: they sit behind a box,
  // which visit, is and as unwrap.
  template <class T>
  static constexpr bool kBoxed =
      std::is_same_v<T, Parallel> || std::is_same_v<T, HumanApproval> || std::is_same_v<T, If>;
  template <class T>
  using Stored = std::conditional_t<kBoxed<T>, NodeBox<T>, T>;

  using Node = std::variant<Bind, Call, NodeBox<Parallel>, NodeBox<HumanApproval>, UserInteraction,
                            Give, Stop, NodeBox<If>, Match, For, While>;

  Node node;
  SourceSpan source_ref;

  // Calls f with the alternative held (`const Parallel&` and so on, never the box).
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

// One `case Type.variant` of a match statement.
struct MatchCaseAst {
  TextView type;
  TextView variant;
  std::vector<StatementAst> body;
  SourceSpan source_ref;
};

}  // namespace kavor::syntax
