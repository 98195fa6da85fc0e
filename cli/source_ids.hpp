#pragma once

#include <nlohmann/json.hpp>

#include "air/model.hpp"
#include "cli/paths.hpp"

namespace kavor::cli {

// Rewrites, at any depth, every "source_ref" object's text "source_id" that starts with root
// into the names after the root joined with "/". Other values stay as they are.
void relativize_source_ids(nlohmann::json& value, const SourcePath& root);

// The same rewrite on the document itself, with the result of writing it as a JSON value,
// rewriting that and reading it back: every record's "source_ref", and inside the free JSON
// values it holds every object of that shape.
void relativize_document_source_ids(air::AirDocument& document, const SourcePath& root);

}  // namespace kavor::cli
