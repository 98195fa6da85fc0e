#pragma once

// Trigger arguments and payload mappings against the target strategy's inputs.

#include <optional>
#include <string_view>

#include "air/model.hpp"
#include "project/resolution_context.hpp"

namespace kavor::project {

// Appends the trigger's argument findings to the context's diagnostics; a trigger whose
// target is no strategy of any module is not checked.
void check_trigger_arguments(DependencyResolutionContext& context, const air::AirTrigger& trigger);

// The builtin type of a literal value reference, if it is one.
std::optional<std::string_view> literal_type_of(std::string_view value_ref);

}  // namespace kavor::project
