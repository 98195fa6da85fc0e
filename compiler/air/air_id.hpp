#pragma once

#include <compare>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "air/shared_text.hpp"

namespace kavor::air {

// How an AirId holds its text: whole, or as a numbered id of one graph whose text is
// "<prefix><graph id>:<number>".
enum class AirIdForm : std::uint8_t {
  Text,
  Node,             // "node:<graph>:<n>"
  Expression,       // "expression:<graph>:<n>"
  ExpressionValue,  // "expr:expression:<graph>:<n>", a reference to an expression's value
  Trace,            // "trace:<graph>:<n>"
};

// An id or reference of AIR. The ids a graph numbers are held as the graph's shared id and
// a number, and their text is built when it is needed; any other text is held whole. Ids are
// equal and ordered by the texts they denote, whatever their form.
class AirId {
 public:
  AirId() noexcept = default;
  AirId(SharedText text) noexcept : text_(std::move(text)) {}
  AirId(std::string_view text) : text_(text) {}
  AirId(const std::string& text) : text_(text) {}
  AirId(std::string&& text) : text_(std::move(text)) {}
  AirId(const char* text) : text_(text) {}

  // The id numbered `number` of the given form in the graph `graph_id`.
  static AirId numbered(AirIdForm form, const SharedText& graph_id, std::uint64_t number) {
    if (form == AirIdForm::Text || number > UINT32_MAX) {
      std::string text(prefix(form));
      text += graph_id.view();
      text += ':';
      text += std::to_string(number);
      return AirId(std::move(text));
    }
    AirId id;
    id.text_ = graph_id;
    id.number_ = static_cast<std::uint32_t>(number);
    id.form_ = form;
    return id;
  }

  // The reference to the value of the expression with id `expression_id` ("expr:" + its id).
  static AirId value_of_expression(const AirId& expression_id) {
    if (expression_id.form_ == AirIdForm::Expression) {
      AirId reference = expression_id;
      reference.form_ = AirIdForm::ExpressionValue;
      return reference;
    }
    std::string text = "expr:";
    expression_id.append_to(text);
    return AirId(std::move(text));
  }

  AirIdForm form() const noexcept { return form_; }
  bool empty() const noexcept { return form_ == AirIdForm::Text && text_.empty(); }

  // The whole text, when the id holds it whole.
  const SharedText* whole_text() const noexcept {
    return form_ == AirIdForm::Text ? &text_ : nullptr;
  }

  // Calls piece(text) for each piece of the text in order.
  template <class F>
  void for_each_piece(F&& piece) const {
    if (form_ == AirIdForm::Text) {
      piece(text_.view());
      return;
    }
    char digits[10];
    piece(prefix(form_));
    piece(text_.view());
    piece(std::string_view(":"));
    piece(std::string_view(digits, write_number(digits, number_)));
  }

  void append_to(std::string& out) const {
    for_each_piece([&](std::string_view piece) { out += piece; });
  }

  std::string text() const {
    std::string out;
    if (form_ != AirIdForm::Text) out.reserve(prefix(form_).size() + text_.size() + 11);
    append_to(out);
    return out;
  }

  // True when the id denotes exactly `text`.
  bool denotes(std::string_view text) const noexcept {
    if (form_ == AirIdForm::Text) return text_.view() == text;
    const std::string_view head = prefix(form_);
    const std::string_view graph = text_.view();
    if (!text.starts_with(head)) return false;
    text.remove_prefix(head.size());
    if (!text.starts_with(graph)) return false;
    text.remove_prefix(graph.size());
    if (!text.starts_with(':')) return false;
    text.remove_prefix(1);
    char digits[10];
    return text == std::string_view(digits, write_number(digits, number_));
  }

  friend bool operator==(const AirId& a, const AirId& b) {
    if (a.form_ == b.form_) return a.number_ == b.number_ && a.text_ == b.text_;
    if (a.form_ == AirIdForm::Text) return b.denotes(a.text_.view());
    if (b.form_ == AirIdForm::Text) return a.denotes(b.text_.view());
    return a.denotes(b.text());
  }
  friend std::strong_ordering operator<=>(const AirId& a, const AirId& b) {
    if (a.form_ == AirIdForm::Text && b.form_ == AirIdForm::Text) return a.text_ <=> b.text_;
    return a.text() <=> b.text();
  }
  template <class T>
  requires(!std::same_as<T, AirId> && std::convertible_to<const T&, std::string_view>) friend bool
  operator==(const AirId& a, const T& b) {
    return a.denotes(std::string_view(b));
  }
  template <class T>
  requires(!std::same_as<T, AirId> &&
           std::convertible_to<const T&, std::string_view>) friend std::strong_ordering
  operator<=>(const AirId& a, const T& b) {
    if (a.form_ == AirIdForm::Text) return a.text_.view() <=> std::string_view(b);
    return std::string_view(a.text()) <=> std::string_view(b);
  }

 private:
  static constexpr std::string_view prefix(AirIdForm form) noexcept {
    switch (form) {
      case AirIdForm::Node:
        return "node:";
      case AirIdForm::Expression:
        return "expression:";
      case AirIdForm::ExpressionValue:
        return "expr:expression:";
      case AirIdForm::Trace:
        return "trace:";
      case AirIdForm::Text:
        break;
    }
    return {};
  }

  // Writes the decimal digits of `number` to `digits`; returns their count.
  static std::size_t write_number(char (&digits)[10], std::uint32_t number) noexcept {
    std::size_t count = 0;
    do {
      digits[count++] = static_cast<char>('0' + number % 10);
      number /= 10;
    } while (number != 0);
    for (std::size_t i = 0; i < count / 2; ++i) std::swap(digits[i], digits[count - 1 - i]);
    return count;
  }

  SharedText text_{};  // the whole text, or the graph id of a numbered form
  std::uint32_t number_ = 0;
  AirIdForm form_ = AirIdForm::Text;
};

// Hashes the text an id denotes, whatever its form.
struct AirIdHash {
  std::size_t operator()(const AirId& id) const noexcept {
    std::uint64_t hash = 14695981039346656037ull;
    id.for_each_piece([&](std::string_view piece) {
      for (const char c : piece) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
      }
    });
    return static_cast<std::size_t>(hash);
  }
};

}  // namespace kavor::air
