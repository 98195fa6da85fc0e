#pragma once

#include <nlohmann/json.hpp>

#include "cli/paths.hpp"

namespace kavor::cli {

// Rewrites, at any depth, every "source_ref" object's text "source_id" that starts with root
// into the names after the root joined with "/". Other values stay as they are.
void relativize_source_ids(nlohmann::json& value, const SourcePath& root);

}  // namespace kavor::cli
