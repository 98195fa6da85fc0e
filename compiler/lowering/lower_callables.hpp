#pragma once

// Lowering of the callables (functions, tools, skills, agents, strategies) and of
// triggers, with the signature, `uses` and memory-scope rules they share.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "air/model.hpp"
#include "index/declaration_index.hpp"
#include "syntax/ast.hpp"

namespace kavor::lowering {

// A finished body: its graph and the graph's trace points in creation order.
struct LoweredBody {
  air::AirFlowGraph graph{};
  std::vector<air::AirTracePoint> trace_points{};
};

template <class Record>
struct LoweredExecutable {
  Record record{};
  LoweredBody body{};
};

air::AirParameter lower_parameter(index::ModuleDeclarationIndex& index,
                                  const syntax::ParameterDecl& parameter,
                                  const syntax::SourceFile& source_id);

// `gives` is mandatory: output type first, then the inputs. Nothing after
// MissingSignatureOutput.
std::optional<air::AirSignature> lower_required_signature(
    index::ModuleDeclarationIndex& index, std::string_view kind_word, std::string_view name,
    std::span<const syntax::ParameterDecl> parameters,
    const std::optional<syntax::TextSpan>& output_type, const syntax::SourceSpan& declaration,
    const syntax::SourceFile& source_id);

// The interface may be absent: inputs first, then the output type.
std::optional<air::AirSignature> lower_optional_signature(
    index::ModuleDeclarationIndex& index, std::span<const syntax::ParameterDecl> parameters,
    const std::optional<syntax::TextSpan>& output_type, const syntax::SourceFile& source_id);

struct ResolvedUses {
  std::vector<std::string> uses{};
  std::vector<air::AirUseRef> use_refs{};
};
ResolvedUses resolve_use_refs(index::ModuleDeclarationIndex& index,
                              std::span<const syntax::UseDecl> uses,
                              const syntax::SourceFile& source_id);

std::vector<air::AirMemoryScope> lower_memory_scopes(
    index::ModuleDeclarationIndex& index, std::span<const syntax::MemoryAccessDecl> scopes,
    const syntax::SourceFile& source_id);

LoweredBody lower_callable_body(index::ModuleDeclarationIndex& index, const std::string& owner_id,
                                const std::string& graph_id, const syntax::DoBlockAst& body,
                                const syntax::SourceFile& source_id,
                                const std::optional<air::AirSignature>& signature,
                                std::span<const air::AirMemoryScope> memory_scopes);

std::optional<LoweredExecutable<air::AirFunction>> lower_function(
    index::ModuleDeclarationIndex& index, const syntax::CallableDecl& function,
    const syntax::SourceFile& source_id);

std::optional<LoweredExecutable<air::AirStrategy>> lower_strategy(
    index::ModuleDeclarationIndex& index, const syntax::StrategyDecl& strategy,
    const syntax::SourceFile& source_id);

bool is_known_capability(std::string_view name) noexcept;

std::optional<air::AirTool> lower_tool(index::ModuleDeclarationIndex& index,
                                       const syntax::CallableDecl& tool,
                                       const syntax::SourceFile& source_id);

// The failure family of an `on failure` clause; the syntax admits only the four words.
air::AirFailureFamily parse_failure_family(std::string_view word) noexcept;

std::optional<LoweredExecutable<air::AirSkill>> lower_skill(index::ModuleDeclarationIndex& index,
                                                            const syntax::SkillDecl& skill,
                                                            const syntax::SourceFile& source_id);

air::AirAgent lower_agent(index::ModuleDeclarationIndex& index, const syntax::AgentDecl& agent,
                          const syntax::SourceFile& source_id);

std::optional<air::AirTrigger> lower_trigger(index::ModuleDeclarationIndex& index,
                                             const syntax::TriggerDecl& trigger,
                                             const syntax::SourceFile& source_id);

// The field names of `payload.a.b` (parentheses unwrapped); empty for bare `payload`;
// nothing for any other expression.
std::optional<std::vector<std::string>> payload_field_path(const syntax::ExpressionAst& expression);

}  // namespace kavor::lowering
