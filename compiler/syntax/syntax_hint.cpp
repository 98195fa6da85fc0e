// Hints for a syntax error that looks like a common mistake: inline show/ask, misplaced clauses.

#include "syntax/syntax_hint.hpp"

#include <string>
#include <vector>

#include "syntax/utf8.hpp"

namespace kavor::syntax {
namespace {

constexpr std::string_view kShowHint =
    "`show` is a block interaction, not an inline print call. Use `show` inside a `strategy` or "
    "`skill` `do` "
    "block with `with message as \"...\"`; a `.kv` file also requires a `module` declaration.";
constexpr std::string_view kAskHint =
    "`ask` is a block interaction, not an inline input call. Use `ask` inside a `strategy` or "
    "`skill` `do` "
    "block with `with prompt as \"...\"` and `into <binding>`; a `.kv` file also requires a "
    "`module` "
    "declaration.";
constexpr std::string_view kUsesListHint =
    "`uses` takes one capability per line. Repeat `uses <Name>` instead of a comma-separated list.";
constexpr std::string_view kCallableByInSkillHint =
    "`callable_by` declares agent invocation authority and belongs to an `agent`, not a `skill`.";
constexpr std::string_view kUsesInFunctionHint =
    "`function` is pure and does not accept a `uses` clause. Call pure functions directly in its "
    "`do` block; "
    "use a `skill` or `strategy` to compose governed capabilities.";
constexpr std::string_view kOnFailureInStrategyHint =
    "`on failure` belongs to a `skill`, not a `strategy`. Put the recoverable operation and its "
    "explicit "
    "failure-family handler in a skill.";

// Lines of the text without their LF and one CR before it.
std::vector<std::string_view> split_lines(std::string_view text) {
  // An empty text gives no lines, and a text that ends in LF gives no empty last line, because the
  // loop stops once start reaches the size.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t feed = text.find('\n', start);
    std::string_view line =
        feed == std::string_view::npos ? text.substr(start) : text.substr(start, feed - start);
    // Only a CR right before an LF is dropped; a CR at the very end of the text, with no LF after
    // it, stays in the line.
    if (feed != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    lines.push_back(line);
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
  return lines;
}

bool begins_with_white_space(std::string_view text) {
  // Judged by whether trimming shortens the text, so any Unicode white space counts, not only
  // ASCII; an empty text gives false.
  return !text.empty() && trim_white_space_start(text).size() != text.size();
}

// Characters up to the first white-space character.
std::string_view first_word(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Stops at the first position where the rest of the text starts with white space, which
    // trimming that suffix reveals by shortening it.
    if (trim_white_space_start(text.substr(pos)).size() != text.size() - pos) break;
    ++pos;
  }
  return text.substr(0, pos);
}

bool interaction_hint_applies(const std::vector<std::string_view>& lines, std::string_view text,
                              std::string_view word) {
  // Matches an interaction written like a call with a string argument, such as `show "hi"`, on any
  // line; the text as a whole also matches when it starts with the word and a space, so a source
  // of just `ask name` gets the hint.
  const std::string quoted = std::string(word) + " \"";
  for (std::string_view line : lines) {
    if (trim_white_space_start(line).starts_with(quoted)) return true;
  }
  return trim_white_space_start(text).starts_with(std::string(word) + " ");
}

}  // namespace

std::string_view syntax_error_hint(std::string_view source_text) {
  const std::vector<std::string_view> lines = split_lines(source_text);
  // The show and ask checks come first, so they win over every clause hint found further down.
  if (interaction_hint_applies(lines, source_text, "show")) return kShowHint;
  if (interaction_hint_applies(lines, source_text, "ask")) return kAskHint;
  std::string_view top_level_word;
  for (std::string_view line : lines) {
    const std::string_view trimmed = trim_white_space_start(line);
    if (trimmed.starts_with("uses ") && trimmed.find(',') != std::string_view::npos)
      return kUsesListHint;
    // An unindented line that is not a comment opens a new top-level declaration; its first word
    // stays in force for the indented lines after it, so `skill Foo` followed by `    callable_by
    // x` gives the callable_by hint.
    if (!line.empty() && !begins_with_white_space(line) && !line.starts_with("#"))
      top_level_word = first_word(line);
    if (top_level_word == "skill" && trimmed.starts_with("callable_by "))
      return kCallableByInSkillHint;
    if (top_level_word == "function" && trimmed.starts_with("uses ")) return kUsesInFunctionHint;
    if (top_level_word == "strategy" && trimmed.starts_with("on failure"))
      return kOnFailureInStrategyHint;
  }
  // Reached only when no line matched; the checks above return on the first matching line in text
  // order.
  return kGenericSyntaxHint;
}

}  // namespace kavor::syntax
