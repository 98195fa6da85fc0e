// Lowering a trigger: its event, target strategy, limits, arguments and payload contract.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "index/static_literal.hpp"
#include "lowering/lower_callables.hpp"
#include "syntax/utf8.hpp"

namespace kavor::lowering {

namespace {

using E = syntax::ExpressionAst;
using air::DiagnosticCode;

// Methods are held in upper case; the clause detail is upper-cased before lookup, so `post`
// matches "POST".
constexpr std::array<std::string_view, 5> http_methods = {"GET", "POST", "PUT", "PATCH", "DELETE"};

// Only bytes a–z change. Every other byte, including each byte of a multi-byte UTF-8 sequence, is
// kept as is.
std::string ascii_upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

// At each code point start, the function tests whether trimming leading whitespace from there
// would shorten the rest. Continuation bytes (10xxxxxx) are skipped so trimming never starts
// inside a character. For "/a b", the suffix " b" at index 2 trims to "b", so the result is true.
bool contains_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0U) == 0x80U) continue;  // not the first byte of a code point
    if (syntax::trim_white_space_start(text.substr(i)).size() != text.size() - i) return true;
  }
  return false;
}

// The event of the `on` clause, or nothing after its diagnostic.
std::optional<air::AirTriggerEvent> lower_trigger_event(index::ModuleDeclarationIndex& index,
                                                        const syntax::TriggerDecl& trigger,
                                                        const syntax::SourceFile& source_id) {
  // Every rejected case reports exactly one diagnostic and returns nothing.
  if (!trigger.on) {
    index::report(
        index, DiagnosticCode::MissingTriggerEvent,
        fmt::format("trigger `{}` requires an `on schedule <Text>` or `on request <METHOD> "
                    "<Path>` clause",
                    trigger.name),
        syntax::to_source_ref(trigger.source_ref, source_id));
    return std::nullopt;
  }
  const auto& on = *trigger.on;
  air::SourceRef where = syntax::to_source_ref(on.source_ref, source_id);
  // The pointer is null both when the clause has no value and when the value is not a Text
  // literal.
  const E::Text* text = on.value ? on.value->as<E::Text>() : nullptr;
  // The lambda returns std::nullopt_t, which converts to the empty optional at each `return
  // invalid(...)`.
  auto invalid = [&](std::string_view message, air::SourceRef at) {
    index::report(index, DiagnosticCode::InvalidTriggerEventValue, std::string(message),
                  std::move(at));
    return std::nullopt;
  };
  if (on.kind == "schedule") {
    // The emptiness test trims the text, but the event keeps the untrimmed schedule text.
    if (on.detail) return invalid("`on schedule` accepts exactly one Text literal value", where);
    if (text == nullptr) return invalid("`on schedule` requires a non-empty Text literal", where);
    if (syntax::trim_white_space(text->value).empty()) {
      return invalid("`on schedule` requires a non-empty Text literal",
                     syntax::to_source_ref(on.value->source_ref, source_id));
    }
    return air::AirTriggerEvent{on.kind, text->value, std::move(where)};
  }
  if (on.kind == "request") {
    // Both the method and the path are trimmed before they are checked. A detail " post" with path
    // " /hooks " yields the event value "POST /hooks".
    if (!on.detail) return invalid("`on request` requires an HTTP method before the path", where);
    std::string method = ascii_upper(syntax::trim_white_space(*on.detail));
    if (std::ranges::find(http_methods, method) == http_methods.end()) {
      return invalid("`on request` supports GET, POST, PUT, PATCH and DELETE", where);
    }
    if (text == nullptr) return invalid("`on request` requires a non-empty path literal", where);
    std::string_view path = syntax::trim_white_space(text->value);
    if (path.empty() || path.front() != '/' || contains_white_space(path)) {
      return invalid("`on request` path must start with `/` and contain no whitespace",
                     syntax::to_source_ref(on.value->source_ref, source_id));
    }
    return air::AirTriggerEvent{on.kind, fmt::format("{} {}", method, path), std::move(where)};
  }
  // Any kind other than `schedule` or `request` ends up here.
  index::report(
      index, DiagnosticCode::UnsupportedTriggerEventKind,
      fmt::format("trigger event family `{}` is outside V1; expected `schedule` or `request`",
                  on.kind),
      std::move(where));
  return std::nullopt;
}

// The target strategy's table entry, or nothing after its diagnostic.
std::optional<index::DeclarationEntry> find_trigger_target(index::ModuleDeclarationIndex& index,
                                                           const syntax::TriggerDecl& trigger,
                                                           const syntax::SourceFile& source_id) {
  if (!trigger.runs) {
    index::report(index, DiagnosticCode::MissingTriggerTarget,
                  fmt::format("trigger `{}` requires `runs strategy <Name>`", trigger.name),
                  syntax::to_source_ref(trigger.source_ref, source_id));
    return std::nullopt;
  }
  const auto& runs = *trigger.runs;
  air::SourceRef where = syntax::to_source_ref(runs.source_ref, source_id);
  if (runs.target_kind != "strategy") {
    index::report(index, DiagnosticCode::UnsupportedTriggerTargetKind,
                  fmt::format("trigger target kind `{}` is outside tranche 1; expected `strategy`",
                              runs.target_kind),
                  std::move(where));
    return std::nullopt;
  }
  auto entry = index.declaration_table.find(runs.target);
  // A name that is declared but is not a strategy gets the same diagnostic as a name that is not
  // declared at all.
  if (entry == index.declaration_table.end() ||
      entry->second.kind != index::DeclarationKind::strategy) {
    index::report(index, DiagnosticCode::UnknownTriggerTarget,
                  fmt::format("trigger target strategy `{}` is not declared", runs.target),
                  std::move(where));
    return std::nullopt;
  }
  return entry->second;
}

// `met` records that the clause appeared even when its value was rejected. That keeps "missing
// limit" diagnostics apart from "invalid limit" ones. `value` is set only for a strictly positive
// Int literal.
struct LimitValue {
  bool met = false;
  std::optional<std::uint64_t> value{};
};

// The two limits, or nothing when either is missing or invalid.
std::optional<air::AirTriggerLimits> lower_trigger_limits(index::ModuleDeclarationIndex& index,
                                                          const syntax::TriggerDecl& trigger,
                                                          const syntax::SourceFile& source_id) {
  if (!trigger.limits) {
    index::report(index, DiagnosticCode::MissingTriggerLimits,
                  fmt::format("trigger `{}` requires a `limits` block with `max_runs_per_day` and "
                              "`timeout_ms`",
                              trigger.name),
                  syntax::to_source_ref(trigger.source_ref, source_id));
    return std::nullopt;
  }
  LimitValue max_runs;
  LimitValue timeout;
  index::TextSet seen;
  // A repeated clause is skipped, so the first one wins. The value is checked before the name is
  // recognised, so an unsupported name with a bad value gets two diagnostics.
  for (const auto& clause : trigger.limits->limits) {
    air::SourceRef where = syntax::to_source_ref(clause.source_ref, source_id);
    if (!seen.insert(clause.name).second) {
      index::report(index, DiagnosticCode::DuplicateTriggerLimit,
                    fmt::format("trigger limit `{}` is declared more than once", clause.name),
                    std::move(where));
      continue;
    }
    std::optional<std::uint64_t> value;
    air::SourceRef value_where = syntax::to_source_ref(clause.value.source_ref, source_id);
    if (const auto* literal = clause.value.as<E::Int>()) {
      // When the literal check yields nothing, no further diagnostic is added here and the value
      // stays empty.
      if (auto checked = index::check_int_literal(index, literal->text, value_where)) {
        // Zero and negative values are rejected; `timeout_ms 0` reports InvalidTriggerLimit. The
        // cast below only ever sees values of 1 or more.
        if (*checked < 1) {
          index::report(index, DiagnosticCode::InvalidTriggerLimit,
                        fmt::format("trigger limit `{}` must be strictly positive", clause.name),
                        std::move(value_where));
        } else {
          value = static_cast<std::uint64_t>(*checked);
        }
      }
    } else {
      index::report(index, DiagnosticCode::InvalidTriggerLimit,
                    fmt::format("trigger limit `{}` requires an Int literal", clause.name),
                    std::move(value_where));
    }
    if (clause.name == "max_runs_per_day") {
      max_runs = LimitValue{true, value};
    } else if (clause.name == "timeout_ms") {
      timeout = LimitValue{true, value};
    } else {
      index::report(
          index, DiagnosticCode::InvalidTriggerLimit,
          fmt::format("trigger limit `{}` is not supported; expected `max_runs_per_day` or "
                      "`timeout_ms`",
                      clause.name),
          std::move(where));
    }
  }
  air::SourceRef block = syntax::to_source_ref(trigger.limits->source_ref, source_id);
  if (!max_runs.met) {
    index::report(index, DiagnosticCode::MissingTriggerLimit,
                  "trigger limits require `max_runs_per_day`", block);
  }
  if (!timeout.met) {
    index::report(index, DiagnosticCode::MissingTriggerLimit, "trigger limits require `timeout_ms`",
                  block);
  }
  // Both missing-limit checks run first. Then a present but invalid limit also yields nothing, so
  // the trigger is dropped.
  if (!max_runs.value || !timeout.value) return std::nullopt;
  return air::AirTriggerLimits{*max_runs.value, *timeout.value, std::move(block)};
}

// In TriggerArgumentValue, monostate marks an argument that was rejected after its diagnostic.
struct PayloadField {
  std::string path{};
};
struct BoundValue {
  std::string value_ref{};
  std::optional<std::string> type_ref{};
};
using TriggerArgumentValue = std::variant<std::monostate, PayloadField, BoundValue>;

// The payload form is tried first. When it is rejected, control falls through to the visit below,
// whose final branch reports again for field accesses, parentheses and plain names. A rejected
// payload mapping therefore carries two diagnostics.
TriggerArgumentValue lower_trigger_argument(index::ModuleDeclarationIndex& index,
                                            const syntax::NamedValueAst& argument,
                                            std::string_view event_kind,
                                            const syntax::SourceFile& source_id) {
  const E& value = argument.value;
  air::SourceRef value_where = syntax::to_source_ref(value.source_ref, source_id);
  if (auto fields = payload_field_path(value)) {
    if (event_kind != "request") {
      index::report(
          index, DiagnosticCode::InvalidTriggerArgument,
          fmt::format("trigger argument `{}` can map `payload.<field>` only on `on request` "
                      "triggers",
                      argument.name),
          value_where);
    } else if (!fields->empty()) {
      // `payload.user.id` gives fields ["user", "id"] and the path "$.user.id". A bare `payload`
      // gives no fields and is rejected below.
      return PayloadField{fmt::format("$.{}", fmt::join(*fields, "."))};
    } else {
      index::report(index, DiagnosticCode::InvalidTriggerArgument,
                    fmt::format("trigger argument `{}` must map a JSON field as `payload.<field>`",
                                argument.name),
                    value_where);
    }
  }
  return value.visit([&](const auto& node) -> TriggerArgumentValue {
    using N = std::remove_cvref_t<decltype(node)>;
    if constexpr (std::is_same_v<N, E::Text>) {
      // Literals are bound with their builtin type. The Int and Float checks report bad literals,
      // but their result is ignored and the value is still bound.
      return BoundValue{index::expression_value_ref(value), "builtin:Text"};
    } else if constexpr (std::is_same_v<N, E::Int>) {
      index::check_int_literal(index, node.text, value_where);
      return BoundValue{index::expression_value_ref(value), "builtin:Int"};
    } else if constexpr (std::is_same_v<N, E::Float>) {
      index::check_float_literal(index, node.text, value_where);
      return BoundValue{index::expression_value_ref(value), "builtin:Float"};
    } else if constexpr (std::is_same_v<N, E::Boolean>) {
      return BoundValue{index::expression_value_ref(value), "builtin:Boolean"};
    } else if constexpr (std::is_same_v<N, E::Symbol>) {
      // A symbol is accepted only when it names a module constant. Its type then comes from the
      // table entry's output type.
      auto entry = index.declaration_table.find(node.text);
      if (entry != index.declaration_table.end() &&
          entry->second.kind == index::DeclarationKind::constant) {
        return BoundValue{entry->second.id, entry->second.output_type};
      }
      index::report(
          index, DiagnosticCode::InvalidTriggerArgument,
          fmt::format("trigger argument `{}` must use a literal or module `define`, got `{}`",
                      argument.name, node.text),
          value_where);
      return std::monostate{};
    } else {
      index::report(
          index, DiagnosticCode::InvalidTriggerArgument,
          fmt::format("trigger argument `{}` accepts only a literal or module `define`; host or "
                      "graph values are not allowed",
                      argument.name),
          value_where);
      return std::monostate{};
    }
  });
}

struct BoundArguments {
  std::vector<air::AirTriggerArgument> arguments{};
  air::AirMap<std::string> payload_map{};
  std::optional<air::SourceRef> payload_span{};
};

// Adds one lowered value; gives the bound value when it is one.
const BoundValue* take_argument_value(BoundArguments& bound, const syntax::NamedValueAst& argument,
                                      const TriggerArgumentValue& value,
                                      const syntax::SourceFile& source_id) {
  // A payload field goes into the payload map under the argument name, not into the argument list.
  // The span comes from the first payload argument. Payload fields and rejected values both return
  // null.
  if (const auto* field = std::get_if<PayloadField>(&value)) {
    bound.payload_map.insert_or_assign(argument.name, field->path);
    if (!bound.payload_span) {
      bound.payload_span = syntax::to_source_ref(argument.source_ref, source_id);
    }
    return nullptr;
  }
  const auto* bound_value = std::get_if<BoundValue>(&value);
  if (bound_value != nullptr) {
    bound.arguments.push_back(
        air::AirTriggerArgument{argument.name, bound_value->value_ref,
                                syntax::to_source_ref(argument.source_ref, source_id)});
  }
  return bound_value;
}

// When the target's signature is unresolved, only duplicate names are checked, with the first
// occurrence winning. No name or type matching is done against the target. When it is resolved,
// arguments are matched to the target inputs.
BoundArguments bind_trigger_arguments(index::ModuleDeclarationIndex& index,
                                      const syntax::TriggerDecl& trigger,
                                      const index::DeclarationEntry& target,
                                      std::string_view event_kind,
                                      const syntax::SourceFile& source_id) {
  BoundArguments bound;
  if (!target.signature_resolved) {
    index::TextSet met;
    for (const auto& argument : trigger.arguments) {
      if (!met.insert(argument.name).second) {
        index::report(
            index, DiagnosticCode::DuplicateTriggerArgument,
            fmt::format("trigger argument `{}` is provided more than once", argument.name),
            syntax::to_source_ref(argument.source_ref, source_id));
        continue;
      }
      take_argument_value(bound, argument,
                          lower_trigger_argument(index, argument, event_kind, source_id),
                          source_id);
    }
    return bound;
  }

  index::TextSet input_names;
  for (const auto& input : target.inputs) input_names.insert(input.name);
  index::TextMap<const syntax::NamedValueAst*> recorded;
  for (const auto& argument : trigger.arguments) {
    if (!input_names.contains(argument.name)) {
      index::report(index, DiagnosticCode::UnknownTriggerArgument,
                    fmt::format("trigger argument `{}` does not match target strategy `{}`",
                                argument.name, target.id),
                    syntax::to_source_ref(argument.source_ref, source_id));
      continue;
    }
    // insert_or_assign overwrites the earlier entry, so here the last duplicate is the one
    // lowered. The unresolved branch above keeps the first instead.
    auto [slot, inserted] = recorded.insert_or_assign(argument.name, &argument);
    if (!inserted) {
      index::report(index, DiagnosticCode::DuplicateTriggerArgument,
                    fmt::format("trigger argument `{}` is provided more than once", argument.name),
                    syntax::to_source_ref(argument.source_ref, source_id));
    }
  }
  // Walking the inputs lowers each accepted argument once and emits the arguments in the target's
  // input order, not in source order.
  for (const auto& input : target.inputs) {
    auto found = recorded.find(input.name);
    if (found == recorded.end()) {
      index::report(
          index, DiagnosticCode::MissingTriggerArgument,
          fmt::format("trigger `{}` must provide strategy argument `{}`", trigger.name, input.name),
          syntax::to_source_ref(trigger.source_ref, source_id));
      continue;
    }
    const syntax::NamedValueAst& argument = *found->second;
    auto value = lower_trigger_argument(index, argument, event_kind, source_id);
    const BoundValue* bound_value = take_argument_value(bound, argument, value, source_id);
    // The type check is skipped for payload fields, rejected values, and inputs or values that
    // carry no type.
    if (bound_value == nullptr || !input.type_ref || !bound_value->type_ref) continue;
    const std::string& expected = *input.type_ref;
    const std::string& actual = *bound_value->type_ref;
    // Only Int widens, and only to Float: an Int literal for a Float input passes, while a Float
    // literal for an Int input is reported.
    if (expected != actual && !(actual == "builtin:Int" && expected == "builtin:Float")) {
      index::report(index, DiagnosticCode::IncompatibleExpressionType,
                    fmt::format("trigger argument `{}` expects `{}`, got `{}`", argument.name,
                                expected, actual),
                    syntax::to_source_ref(argument.source_ref, source_id));
    }
  }
  return bound;
}

std::optional<air::AirTriggerPayloadContract> build_payload_contract(
    air::AirMap<std::string> map, std::optional<air::SourceRef> span) {
  // A contract exists only when at least one payload field was mapped. In that case a span was
  // always recorded, so the default SourceRef is not used by bind_trigger_arguments' output.
  if (map.empty()) return std::nullopt;
  return air::AirTriggerPayloadContract{
      "json", {"application/json"}, 65536, std::move(map), span.value_or(air::SourceRef{})};
}

}  // namespace

// The walk strips fields from the outside in and unwraps parentheses at any depth. The root must
// be a plain value named `payload`. For `(payload.a).b`, the collected ["b", "a"] is reversed to
// ["a", "b"]. A bare `payload` gives an empty list, and any other root gives nothing.
std::optional<std::vector<std::string>> payload_field_path(
    const syntax::ExpressionAst& expression) {
  std::vector<std::string> reversed;
  const E* current = &expression;
  while (true) {
    if (const auto* inner = current->as<E::Parenthesized>()) {
      current = &*inner->value;
    } else if (const auto* access = current->as<E::FieldAccess>()) {
      reversed.push_back(access->field.text);
      current = &*access->target;
    } else {
      break;
    }
  }
  const auto* name = current->as<E::Value>();
  if (name == nullptr || name->text != "payload") return std::nullopt;
  std::ranges::reverse(reversed);
  return reversed;
}

// Event, target and limits are lowered in that order, and the first failure returns at once, so
// later clauses go unchecked. Argument diagnostics never stop the trigger from being returned.
std::optional<air::AirTrigger> lower_trigger(index::ModuleDeclarationIndex& index,
                                             const syntax::TriggerDecl& trigger,
                                             const syntax::SourceFile& source_id) {
  std::string id =
      index::make_declaration_id(index::DeclarationKind::trigger, index.module_name, trigger.name);
  auto event = lower_trigger_event(index, trigger, source_id);
  if (!event) return std::nullopt;
  auto target = find_trigger_target(index, trigger, source_id);
  if (!target) return std::nullopt;
  auto limits = lower_trigger_limits(index, trigger, source_id);
  if (!limits) return std::nullopt;
  auto bound = bind_trigger_arguments(index, trigger, *target, event->kind, source_id);

  air::AirTrigger lowered;
  lowered.id = std::move(id);
  lowered.name = trigger.name;
  lowered.event = std::move(*event);
  lowered.target_ref = target->id;
  // The kind is fixed because the target lookup accepts only the `strategy` kind.
  lowered.target_kind = "strategy";
  lowered.arguments = std::move(bound.arguments);
  lowered.payload =
      build_payload_contract(std::move(bound.payload_map), std::move(bound.payload_span));
  lowered.limits = std::move(*limits);
  lowered.source_ref = syntax::to_source_ref(trigger.source_ref, source_id);
  return lowered;
}

}  // namespace kavor::lowering
