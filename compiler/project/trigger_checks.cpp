// Checking a trigger's arguments and payload against its target strategy's inputs.

#include "project/trigger_checks.hpp"

#include <fmt/format.h>

#include <vector>

#include "project/module_index.hpp"

namespace kavor::project {

std::optional<std::string_view> literal_type_of(std::string_view value_ref) {
  // Only these four prefixes are typed. Any other value reference, such as a constant or an
  // expression id, yields nullopt and is not type-checked below.
  if (value_ref.starts_with("literal:string:")) return "builtin:Text";
  if (value_ref.starts_with("literal:bool:")) return "builtin:Boolean";
  if (value_ref.starts_with("literal:int:")) return "builtin:Int";
  if (value_ref.starts_with("literal:float:")) return "builtin:Float";
  return std::nullopt;
}

void check_trigger_arguments(DependencyResolutionContext& context, const air::AirTrigger& trigger) {
  const Located<air::AirStrategy> strategy =
      context.lookup.find<air::AirStrategy>(trigger.target_ref);
  // A target that is not a strategy in any module gets no report here, so the arguments go
  // unchecked.
  if (!strategy) return;
  // This static empty list gives the reference something to bind to when the strategy has no
  // signature, so every provided name is then unknown.
  static const std::vector<air::AirParameter> no_inputs;
  const std::vector<air::AirParameter>& inputs =
      strategy.record->signature ? strategy.record->signature->inputs : no_inputs;
  // This finding does not stop the other checks; the payload keys are still matched against the
  // inputs.
  if (trigger.payload && trigger.event.kind != "request") {
    report(context, air::DiagnosticCode::InvalidTriggerArgument,
           "trigger payload mappings are only valid for request triggers",
           trigger.payload->source_ref);
  }

  TextSet input_names;
  for (const air::AirParameter& input : inputs) input_names.insert(input.name);
  TextSet provided;
  // Argument names and payload keys share `provided`, so a name given both ways is reported as a
  // duplicate. One name can be reported as both duplicate and unknown.
  const auto supply = [&](const std::string& input, const air::SourceRef& at) {
    if (!provided.insert(input).second) {
      report(context, air::DiagnosticCode::DuplicateTriggerArgument,
             fmt::format("trigger argument `{}` is provided more than once", input), at);
    }
    if (!input_names.contains(input)) {
      report(context, air::DiagnosticCode::UnknownTriggerArgument,
             fmt::format("trigger argument `{}` does not match target strategy `{}`", input,
                         trigger.target_ref),
             at);
    }
  };
  for (const air::AirTriggerArgument& argument : trigger.arguments) {
    supply(argument.input, argument.source_ref);
  }
  if (trigger.payload) {
    // Payload keys carry no position of their own, so their findings point at the whole payload.
    for (const auto& [key, field] : trigger.payload->map) supply(key, trigger.payload->source_ref);
  }

  // The first argument of each name is the one checked.
  index::TextMap<const air::AirTriggerArgument*> first_arguments;
  for (const air::AirTriggerArgument& argument : trigger.arguments) {
    // emplace ignores a later argument with the same input name.
    first_arguments.emplace(argument.input, &argument);
  }
  for (const air::AirParameter& input : inputs) {
    // An input the payload maps is neither missing nor type-checked, even when an argument also
    // names it.
    if (trigger.payload && trigger.payload->map.contains(input.name)) continue;
    const auto found = first_arguments.find(input.name);
    if (found == first_arguments.end()) {
      report(
          context, air::DiagnosticCode::MissingTriggerArgument,
          fmt::format("trigger `{}` must provide strategy argument `{}`", trigger.name, input.name),
          trigger.source_ref);
      continue;
    }
    const air::AirTriggerArgument* argument = found->second;
    const auto literal_type = literal_type_of(argument->value_ref);
    // Int is accepted where Float is expected, but not the reverse. For example, literal:int:
    // passes for builtin:Float, while literal:float: for builtin:Int is reported.
    if (!literal_type || *literal_type == input.type_ref ||
        (*literal_type == "builtin:Int" && input.type_ref == "builtin:Float")) {
      continue;
    }
    report(context, air::DiagnosticCode::InvalidTriggerArgument,
           fmt::format("trigger argument `{}` has type `{}` but target strategy expects `{}`",
                       input.name, *literal_type, input.type_ref),
           argument->source_ref);
  }
}

}  // namespace kavor::project
