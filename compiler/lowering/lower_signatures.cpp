// Signatures, uses, memory scopes and bodies of callables; lowering functions and strategies.

#include <fmt/format.h>

#include <set>
#include <utility>

#include "graph/graph_lowering.hpp"
#include "index/type_reference.hpp"
#include "lowering/lower_callables.hpp"

namespace kavor::lowering {

namespace {

// Node kinds a function's graph may hold: call_function, bind, branch, loop, give, stop.
constexpr unsigned pure_function_node_kinds = 0x1e41;

// Tests bit k of the mask, where k is the kind's numeric value.
bool is_pure_node_kind(air::AirFlowNodeKind kind) noexcept {
  return ((pure_function_node_kinds >> static_cast<unsigned>(kind)) & 1U) != 0;
}

// The finding carries no source location, since only the kind word and the name are passed in.
void report_missing_body(index::ModuleDeclarationIndex& index, std::string_view kind_word,
                         std::string_view name) {
  index::report(index, air::DiagnosticCode::MissingExecutableBody,
                fmt::format("{} `{}` requires an explicit `do` block for AIR", kind_word, name),
                std::nullopt);
}

}  // namespace

air::AirParameter lower_parameter(index::ModuleDeclarationIndex& index,
                                  const syntax::ParameterDecl& parameter,
                                  const syntax::SourceFile& source_id) {
  air::AirParameter lowered;
  lowered.name = parameter.name;
  // An unknown parameter type is reported at the type's own span, not at the parameter's.
  lowered.type_ref = index::lower_type_reference(
      index, parameter.type.text, syntax::to_source_ref(parameter.type.source_ref, source_id));
  lowered.source_ref = syntax::to_source_ref(parameter.source_ref, source_id);
  return lowered;
}

std::optional<air::AirSignature> lower_required_signature(
    index::ModuleDeclarationIndex& index, std::string_view kind_word, std::string_view name,
    std::span<const syntax::ParameterDecl> parameters,
    const std::optional<syntax::TextSpan>& output_type, const syntax::SourceSpan& declaration,
    const syntax::SourceFile& source_id) {
  // Without `gives` the inputs are never lowered, so unknown parameter types in them go
  // unreported.
  if (!output_type) {
    index::report(index, air::DiagnosticCode::MissingSignatureOutput,
                  fmt::format("{} `{}` requires an explicit `gives` type for AIR", kind_word, name),
                  syntax::to_source_ref(declaration, source_id));
    return std::nullopt;
  }
  air::AirSignature signature;
  // The output is lowered before the inputs, so its finding comes first.
  signature.output_type = index::lower_type_reference(
      index, output_type->text, syntax::to_source_ref(output_type->source_ref, source_id));
  for (const auto& parameter : parameters) {
    signature.inputs.push_back(lower_parameter(index, parameter, source_id));
  }
  return signature;
}

std::optional<air::AirSignature> lower_optional_signature(
    index::ModuleDeclarationIndex& index, std::span<const syntax::ParameterDecl> parameters,
    const std::optional<syntax::TextSpan>& output_type, const syntax::SourceFile& source_id) {
  // Only a declaration with neither inputs nor an output has no signature. Inputs without an
  // output give a signature whose output_type keeps its default.
  if (parameters.empty() && !output_type) return std::nullopt;
  air::AirSignature signature;
  for (const auto& parameter : parameters) {
    signature.inputs.push_back(lower_parameter(index, parameter, source_id));
  }
  if (output_type) {
    signature.output_type = index::lower_type_reference(
        index, output_type->text, syntax::to_source_ref(output_type->source_ref, source_id));
  }
  return signature;
}

ResolvedUses resolve_use_refs(index::ModuleDeclarationIndex& index,
                              std::span<const syntax::UseDecl> uses,
                              const syntax::SourceFile& source_id) {
  ResolvedUses resolved;
  for (const auto& use : uses) {
    air::SourceRef where = syntax::to_source_ref(use.source_ref, source_id);
    // The lookup is by written name in the module's table, so a declaration of any kind resolves.
    // Each resolved id goes into both `uses` and `use_refs`.
    auto entry = index.declaration_table.find(use.target);
    if (entry == index.declaration_table.end()) {
      index::report(index, air::DiagnosticCode::UnknownReference,
                    fmt::format("unknown Kavor reference `{}`", use.target), std::move(where));
      // Unknown targets are dropped after reporting, so `uses` and `use_refs` keep the same length
      // and order.
      continue;
    }
    resolved.uses.push_back(entry->second.id);
    resolved.use_refs.push_back(air::AirUseRef{entry->second.id, std::move(where)});
  }
  return resolved;
}

std::vector<air::AirMemoryScope> lower_memory_scopes(
    index::ModuleDeclarationIndex& index, std::span<const syntax::MemoryAccessDecl> scopes,
    const syntax::SourceFile& source_id) {
  std::vector<air::AirMemoryScope> lowered;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& scope : scopes) {
    air::SourceRef where = syntax::to_source_ref(scope.source_ref, source_id);
    // A scope whose memory does not resolve is skipped here and is never checked for its access
    // word.
    auto memory_ref = index::resolve_memory_reference(index, scope.memory, where);
    if (!memory_ref) continue;
    if (scope.access != "read" && scope.access != "write") {
      index::report(index, air::DiagnosticCode::InvalidMemoryAccess,
                    fmt::format("memory scope `{}` is not supported; expected `read` or `write`",
                                scope.access),
                    std::move(where));
      continue;
    }
    // Duplicates are keyed on the resolved memory id and the access word. A read and a write of
    // one memory are both kept; two reads of it give one finding.
    if (!seen.emplace(*memory_ref, scope.access).second) {
      index::report(index, air::DiagnosticCode::DuplicateMemoryScope,
                    fmt::format("memory `{}` scope `{}` is declared more than once", scope.memory,
                                scope.access),
                    std::move(where));
      continue;
    }
    lowered.push_back(air::AirMemoryScope{std::move(*memory_ref), scope.access, std::move(where)});
  }
  return lowered;
}

LoweredBody lower_callable_body(index::ModuleDeclarationIndex& index, const std::string& owner_id,
                                const std::string& graph_id, const syntax::DoBlockAst& body,
                                const syntax::SourceFile& source_id,
                                const std::optional<air::AirSignature>& signature,
                                std::span<const air::AirMemoryScope> memory_scopes) {
  std::span<const air::AirParameter> inputs;
  std::optional<std::string> output_type;
  // With no signature the body sees no inputs and no output type.
  if (signature) {
    inputs = signature->inputs;
    output_type = signature->output_type;
  }
  // The context takes ownership of output_type. Statements are lowered into it, and finishing
  // consumes it.
  auto context = graph::open_graph_context(index, owner_id, graph_id, body, source_id, inputs,
                                           std::move(output_type), memory_scopes);
  graph::lower_statement_block(context, body.statements);
  auto finished = graph::finish_execution_graph(std::move(context));
  // Findings from graph building reach index.diagnostics only here, after all of the body's
  // statements have been lowered.
  for (auto& diagnostic : finished.diagnostics) index.diagnostics.push_back(std::move(diagnostic));
  return LoweredBody{std::move(finished.graph), std::move(finished.trace_points)};
}

std::optional<LoweredExecutable<air::AirFunction>> lower_function(
    index::ModuleDeclarationIndex& index, const syntax::CallableDecl& function,
    const syntax::SourceFile& source_id) {
  // The id is built before the body check, so the purity findings and the record use the same id.
  std::string id = index::make_declaration_id(index::DeclarationKind::function, index.module_name,
                                              function.name);
  if (!function.do_block) {
    report_missing_body(index, "function", function.name);
    return std::nullopt;
  }
  auto signature = lower_required_signature(index, "function", function.name, function.parameters,
                                            function.output_type, function.source_ref, source_id);
  // No signature means no body is lowered, so a missing `gives` hides any errors in the body.
  if (!signature) return std::nullopt;
  std::string graph_id = index::owner_graph_id(id);
  // A function is given no memory scopes, so its body sees an empty scope list.
  auto body =
      lower_callable_body(index, id, graph_id, *function.do_block, source_id, signature, {});
  // Each non-pure node gets its own finding, but the function is still returned. The document is
  // then dropped by lower_module only because of these findings.
  for (const auto& node : body.graph.nodes) {
    if (is_pure_node_kind(node.kind)) continue;
    std::string kind;
    // fmt_flow_node_kind writes the kind's name into `kind` for the message.
    graph::fmt_flow_node_kind(node.kind, kind);
    index::report(index, air::DiagnosticCode::FunctionNotPure,
                  fmt::format("function `{}` must be pure; {} is not permitted", id, kind),
                  node.source_ref);
  }
  LoweredExecutable<air::AirFunction> lowered;
  lowered.record = air::AirFunction{id,
                                    function.name,
                                    function.description,
                                    std::move(*signature),
                                    std::move(graph_id),
                                    syntax::to_source_ref(function.source_ref, source_id)};
  lowered.body = std::move(body);
  return lowered;
}

std::optional<LoweredExecutable<air::AirStrategy>> lower_strategy(
    index::ModuleDeclarationIndex& index, const syntax::StrategyDecl& strategy,
    const syntax::SourceFile& source_id) {
  std::string id = index::make_declaration_id(index::DeclarationKind::strategy, index.module_name,
                                              strategy.name);
  if (!strategy.do_block) {
    report_missing_body(index, "strategy", strategy.name);
    return std::nullopt;
  }
  // A strategy may lack a signature entirely. Its missing body was reported above, before any
  // signature finding could be made.
  auto signature =
      lower_optional_signature(index, strategy.parameters, strategy.output_type, source_id);
  std::string graph_id = index::owner_graph_id(id);
  // The scopes are lowered before the body so that they can be passed into the body's graph
  // context.
  auto memory_scopes = lower_memory_scopes(index, strategy.memory_scopes, source_id);
  auto body = lower_callable_body(index, id, graph_id, *strategy.do_block, source_id, signature,
                                  memory_scopes);
  // Uses are resolved after the body, so their findings follow the body's in index.diagnostics.
  auto uses = resolve_use_refs(index, strategy.uses, source_id);
  LoweredExecutable<air::AirStrategy> lowered;
  auto& record = lowered.record;
  record.id = std::move(id);
  record.name = strategy.name;
  record.description = strategy.description;
  record.uses = std::move(uses.uses);
  record.use_refs = std::move(uses.use_refs);
  record.memory_scopes = std::move(memory_scopes);
  record.flow_graph_ref = std::move(graph_id);
  record.signature = std::move(signature);
  record.source_ref = syntax::to_source_ref(strategy.source_ref, source_id);
  lowered.body = std::move(body);
  return lowered;
}

}  // namespace kavor::lowering
