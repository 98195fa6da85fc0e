// Destroying expression trees of any depth: deep ones through a work list.

#include "syntax/expression_ast.hpp"

#include <cstdint>
#include <type_traits>

namespace kavor::syntax {
namespace {

// Shallow trees are destroyed by plain recursion; below this many nested
// destructors the rest of a tree goes through a work list instead.
constexpr std::uint32_t kRecursiveDestroyDepth = 64;
thread_local std::uint32_t destroy_depth = 0;

// Either collects nested expressions on a work list or, without one, destroys
// them on the spot.
using WorkList = std::vector<ExpressionAst>;

// Nodes of the arena are left to the arena; only owned ones are released here.
void take_box(ExpressionBox& box, WorkList* work) {
  if (!box.owns()) return;
  if (work != nullptr) {
    work->push_back(std::move(*box));
  } else {
    box = ExpressionBox{};
  }
}

void take_value(ExpressionAst& value, WorkList* work) {
  if (work != nullptr) work->push_back(std::move(value));
}

template <class T>
constexpr bool kIsBox = false;
template <class T>
constexpr bool kIsBox<NodeBox<T>> = true;

// Moves every nested expression of one alternative onto the work list (or
// destroys it when there is none).
template <class T>
void release_fields(T& n, WorkList* work) {
  if constexpr (std::is_same_v<T, ExpressionAst::ListComprehension>) {
    take_box(n.element, work);
    take_box(n.collection, work);
    if (n.condition) take_box(*n.condition, work);
  } else if constexpr (std::is_same_v<T, ExpressionAst::ListConcat> ||
                       std::is_same_v<T, ExpressionAst::Binary>) {
    take_box(n.left, work);
    take_box(n.right, work);
  } else if constexpr (std::is_same_v<T, ExpressionAst::TextJoin>) {
    take_box(n.values, work);
    take_box(n.separator, work);
  } else if constexpr (std::is_same_v<T, ExpressionAst::List>) {
    for (auto& e : n.elements) take_value(e, work);
    n.elements.clear();
  } else if constexpr (std::is_same_v<T, ExpressionAst::Record>) {
    for (auto& f : n.fields) take_value(f.value, work);
    n.fields.clear();
  } else if constexpr (std::is_same_v<T, ExpressionAst::RecordCopy>) {
    take_box(n.base, work);
    for (auto& f : n.fields) take_value(f.value, work);
    n.fields.clear();
  } else if constexpr (std::is_same_v<T, ExpressionAst::OptionalSome> ||
                       std::is_same_v<T, ExpressionAst::TextConversion> ||
                       std::is_same_v<T, ExpressionAst::DateConversion> ||
                       std::is_same_v<T, ExpressionAst::Parenthesized>) {
    take_box(n.value, work);
  } else if constexpr (std::is_same_v<T, ExpressionAst::FieldAccess>) {
    take_box(n.target, work);
  } else if constexpr (std::is_same_v<T, ExpressionAst::Not>) {
    take_box(n.operand, work);
  }
}

// Moves every nested expression of `expr` onto the work list (or destroys it
// when there is none), so that `expr` is left without children. A boxed
// alternative in the arena is left to the arena.
void release_children(ExpressionAst& expr, WorkList* work) {
  std::visit(
      [&work](auto& held) {
        if constexpr (kIsBox<std::decay_t<decltype(held)>>) {
          if (held.owns()) release_fields(*held, work);
        } else {
          release_fields(held, work);
        }
      },
      expr.node);
}

}  // namespace

ExpressionAst::~ExpressionAst() {
  if (destroy_depth < kRecursiveDestroyDepth) {
    ++destroy_depth;
    release_children(*this, nullptr);
    --destroy_depth;
    return;
  }
  WorkList work;
  release_children(*this, &work);
  while (!work.empty()) {
    ExpressionAst item = std::move(work.back());
    work.pop_back();
    release_children(item, &work);
    // `item` is left without children, so its own destructor does not descend.
  }
}

}  // namespace kavor::syntax
