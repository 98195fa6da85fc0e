// Lowering a tool: its signature, checked capabilities and secrets, and its memory accesses.

#include <fmt/format.h>

#include <array>
#include <utility>

#include "lowering/lower_callables.hpp"

namespace kavor::lowering {

// Switching on the length first means each name is compared with at most two literals: "network"
// has 7 bytes and is tested only against "network" and "process". Matching is exact and
// case-sensitive.
bool is_known_capability(std::string_view name) noexcept {
  switch (name.size()) {
    case 7:
      return name == "network" || name == "process";
    case 11:
      return name == "secret_read" || name == "memory_read";
    case 12:
      return name == "external_api" || name == "memory_write";
    case 13:
      return name == "network_local";
    case 14:
      return name == "human_approval";
    case 15:
      return name == "filesystem_read";
    case 16:
      return name == "filesystem_write";
    default:
      return false;
  }
}

// Returns nothing only when the signature fails. Unknown or repeated capabilities, repeated
// secrets and a missing `secret_read` are reported, but the tool is still lowered.
std::optional<air::AirTool> lower_tool(index::ModuleDeclarationIndex& index,
                                       const syntax::CallableDecl& tool,
                                       const syntax::SourceFile& source_id) {
  auto signature = lower_required_signature(index, "tool", tool.name, tool.parameters,
                                            tool.output_type, tool.source_ref, source_id);
  if (!signature) return std::nullopt;

  air::AirTool lowered;
  index::TextSet seen_capabilities;
  // Unknown names are never added to the seen set, so an unknown capability written twice is
  // reported as unknown both times rather than as a duplicate. For known names, the first
  // occurrence is kept and later copies are dropped.
  for (const auto& capability : tool.required_capabilities) {
    if (!is_known_capability(capability.text)) {
      index::report(index, air::DiagnosticCode::UnknownToolCapability,
                    fmt::format("unknown Kavor tool capability `{}`", capability.text),
                    syntax::to_source_ref(capability.source_ref, source_id));
    } else if (!seen_capabilities.insert(capability.text).second) {
      index::report(index, air::DiagnosticCode::DuplicateToolCapability,
                    fmt::format("tool capability `{}` is required more than once", capability.text),
                    syntax::to_source_ref(capability.source_ref, source_id));
    } else {
      lowered.required_capabilities.push_back(capability.text);
    }
  }
  index::TextSet seen_secrets;
  for (const auto& secret : tool.required_secrets) {
    if (!seen_secrets.insert(secret.text).second) {
      index::report(index, air::DiagnosticCode::DuplicateToolSecret,
                    fmt::format("tool secret `{}` is required more than once", secret.text),
                    syntax::to_source_ref(secret.source_ref, source_id));
    } else {
      lowered.required_secrets.push_back(secret.text);
    }
  }
  // The check reads the seen set, which holds only known and accepted capabilities. The diagnostic
  // points at the first declared secret.
  if (!lowered.required_secrets.empty() && !seen_capabilities.contains("secret_read")) {
    index::report(index, air::DiagnosticCode::MissingToolSecretReadCapability,
                  "`secrets` requires explicit `requires secret_read` on the tool",
                  syntax::to_source_ref(tool.required_secrets.front().source_ref, source_id));
  }

  lowered.id =
      index::make_declaration_id(index::DeclarationKind::tool, index.module_name, tool.name);
  lowered.name = tool.name;
  lowered.description = tool.description;
  lowered.signature = std::move(*signature);
  // Memory accesses are copied from the cross-module record for this tool id. When no record
  // exists, the list stays empty.
  if (const auto* accesses = index.cross_module.tool_memory_accesses(lowered.id)) {
    lowered.memory_accesses = *accesses;
  }
  lowered.source_ref = syntax::to_source_ref(tool.source_ref, source_id);
  return lowered;
}

}  // namespace kavor::lowering
