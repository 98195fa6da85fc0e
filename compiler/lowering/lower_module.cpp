// Lowering a whole module: imports, run limits and every declaration, placed into one document.

#include "lowering/lower_module.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "index/static_literal.hpp"
#include "lowering/lower_callables.hpp"
#include "lowering/lower_declarations.hpp"

namespace kavor::lowering {

namespace {

using syntax::DeclarationAst;

// Only these names are accepted; any other run limit name is reported as InvalidRunLimits.
constexpr std::array<std::string_view, 5> run_limit_names = {
    "max_steps", "max_run_ms", "max_tool_calls", "max_provider_calls", "max_agent_invocations"};

// Each import goes through its checks in turn: kind, local collision, then duplicate. The first
// failing check reports and drops the import, so each rejected import gives exactly one finding.
std::vector<air::AirImport> lower_imports(index::ModuleDeclarationIndex& index,
                                          const syntax::ModuleAst& module) {
  std::vector<air::AirImport> imports;
  index::TextSet accepted;
  for (const auto& import : module.imports) {
    air::SourceRef where = syntax::to_source_ref(import.source_ref, module.source_id);
    // import_declaration_kind gives nothing for an unsupported kind word.
    const auto kind = index::import_declaration_kind(import.kind);
    if (!kind) {
      index::report(
          index, air::DiagnosticCode::ImportKindUnsupported,
          fmt::format("import kind `{}` is outside the supported import kinds; expected `type`, "
                      "`define`, `function`, `tool`, `skill`, `agent`, `strategy` or `memory`",
                      import.kind),
          std::move(where));
      continue;
    }
    // The target id is built from the source module and the name, so it names the declaration in
    // that module, not in this one.
    std::string target_ref = index::make_declaration_id(*kind, import.from_module, import.name);
    // Only a table entry whose `imported` flag is false counts as a collision with a local
    // declaration.
    if (auto local = index.declaration_table.find(import.name);
        local != index.declaration_table.end() && !local->second.imported) {
      index::report(index, air::DiagnosticCode::ImportNameCollision,
                    fmt::format("import `{}` collides with a local declaration of the same name",
                                import.name),
                    std::move(where));
      continue;
    }
    // `accepted` holds only names that passed the earlier checks. The second of two same-named
    // imports is the duplicate, and a name rejected for collision is never inserted.
    if (!accepted.insert(import.name).second) {
      index::report(index, air::DiagnosticCode::DuplicateImport,
                    fmt::format("duplicate import name `{}`", import.name), std::move(where));
      continue;
    }
    // The written kind text is kept, not the resolved DeclarationKind.
    imports.push_back(air::AirImport{import.kind, import.name, import.from_module,
                                     std::move(target_ref), std::move(where)});
  }
  return imports;
}

// Returns nothing when no limit survives, so a module whose limits are all invalid has no budgets
// rather than empty ones.
std::optional<air::AirBudgets> lower_run_limits(index::ModuleDeclarationIndex& index,
                                                const syntax::ModuleAst& module) {
  air::AirMap<air::AirRunLimit> limits;
  index::TextSet seen;
  for (const auto& entry : module.run_limits) {
    air::SourceRef where = syntax::to_source_ref(entry.source_ref, module.source_id);
    bool known = false;
    for (std::string_view name : run_limit_names) known = known || name == entry.name;
    std::uint64_t value = 0;
    bool valid = false;
    // Only a bare Int literal can be valid; any other expression leaves `valid` false and `value`
    // at 0.
    if (const auto* literal = entry.value.as<syntax::ExpressionAst::Int>()) {
      auto read = index::read_uint64_text(literal->text);
      // Zero, any value above safe_integer_max, and unreadable text are all rejected.
      valid = read && *read >= 1 && *read <= static_cast<std::uint64_t>(index::safe_integer_max);
      value = read.value_or(0);
    }
    // Only known names are inserted into `seen`, and the insert runs even when the value is
    // invalid. So a first `max_steps = 0` is reported and still makes a later valid `max_steps` a
    // repeat.
    const bool repeated = known && !seen.insert(entry.name).second;
    if (!known || !valid || repeated) {
      index::report(
          index, air::DiagnosticCode::InvalidRunLimits,
          fmt::format("run limit `{}` must be a unique supported kind with an Int literal in "
                      "1..=9007199254740991",
                      entry.name),
          std::move(where));
      continue;
    }
    // Repeats never reach this line, so insert_or_assign never overwrites an entry.
    limits.insert_or_assign(entry.name, air::AirRunLimit{value, std::move(where)});
  }
  if (limits.empty()) return std::nullopt;
  return air::AirBudgets{std::move(limits)};
}

// Places a lowered body: its record first, then its trace points, then its graph.
template <class Record>
void place_executable(std::vector<Record>& records, air::AirDocument& document,
                      std::optional<LoweredExecutable<Record>> lowered) {
  // A declaration that failed to lower adds no record, no trace points and no graph.
  if (!lowered) return;
  records.push_back(std::move(lowered->record));
  // Trace points and graphs from every body are appended to one document-wide list each, in
  // declaration order.
  for (auto& point : lowered->body.trace_points) document.trace_points.push_back(std::move(point));
  document.execution_graphs.push_back(std::move(lowered->body.graph));
}

// Points index.cross_module at the tables for its lifetime.
class CrossModuleScope {
 public:
  // std::exchange installs the given view and keeps the previous one. The destructor restores it,
  // even when lowering leaves by an exception.
  CrossModuleScope(index::ModuleDeclarationIndex& index, const index::CrossModuleView& tables)
      : index_(index), before_(std::exchange(index.cross_module, tables)) {}
  ~CrossModuleScope() { index_.cross_module = before_; }
  // Copying is deleted so that exactly one object restores the saved view.
  CrossModuleScope(const CrossModuleScope&) = delete;
  CrossModuleScope& operator=(const CrossModuleScope&) = delete;

 private:
  index::ModuleDeclarationIndex& index_;
  index::CrossModuleView before_;
};

}  // namespace

air::AirDocument lower_module_document(index::ModuleDeclarationIndex& index,
                                       const syntax::ModuleAst& module,
                                       const index::CrossModuleView& tables) {
  // This must come before all lowering below, which reads the tables through index.cross_module.
  const CrossModuleScope scope(index, tables);
  air::AirDocument document;
  // The module id is "module:" followed by index.module_name, not the parsed module name.
  document.module = air::AirModule{"module:" + index.module_name, module.name,
                                   syntax::to_source_ref(module.source_ref, module.source_id)};
  // Imports and run limits are lowered before any declaration, so their findings come first in
  // index.diagnostics.
  document.imports = lower_imports(index, module);
  document.budgets = lower_run_limits(index, module);

  air::AirDefinitions& definitions = document.definitions;
  for (const auto& declaration : module.declarations) {
    // Declarations are visited in source order, and each kind goes to its own list, so source
    // order is kept within each list.
    declaration.visit([&](const auto& decl) {
      using D = std::remove_cvref_t<decltype(decl)>;
      if constexpr (std::is_same_v<D, syntax::DefineDecl>) {
        definitions.constants.push_back(lower_constant(index, decl, module.source_id));
      } else if constexpr (std::is_same_v<D, syntax::MemoryDecl>) {
        definitions.memories.push_back(build_air_memory(index.module_name, decl, module.source_id));
      } else if constexpr (std::is_same_v<D, syntax::TypeDecl>) {
        auto fields = lower_type_fields(index, decl, module.source_id);
        definitions.types.push_back(
            build_air_type(index.module_name, decl, std::move(fields), module.source_id));
      } else if constexpr (std::is_same_v<D, DeclarationAst::Function>) {
        place_executable(definitions.functions, document,
                         lower_function(index, decl.decl, module.source_id));
      } else if constexpr (std::is_same_v<D, DeclarationAst::Tool>) {
        // Tools and triggers are pushed directly without a graph. Only functions, skills and
        // strategies go through place_executable.
        if (auto tool = lower_tool(index, decl.decl, module.source_id)) {
          definitions.tools.push_back(std::move(*tool));
        }
      } else if constexpr (std::is_same_v<D, syntax::SkillDecl>) {
        place_executable(definitions.skills, document, lower_skill(index, decl, module.source_id));
      } else if constexpr (std::is_same_v<D, syntax::AgentDecl>) {
        definitions.agents.push_back(lower_agent(index, decl, module.source_id));
      } else if constexpr (std::is_same_v<D, syntax::StrategyDecl>) {
        place_executable(definitions.strategies, document,
                         lower_strategy(index, decl, module.source_id));
      } else {
        // Any declaration alternative not handled above fails to compile here instead of being
        // treated as a trigger.
        static_assert(std::is_same_v<D, syntax::TriggerDecl>);
        if (auto trigger = lower_trigger(index, decl, module.source_id)) {
          definitions.triggers.push_back(std::move(*trigger));
        }
      }
    });
  }

  return document;
}

air::AirDocument lower_module_document(index::ModuleDeclarationIndex& index,
                                       const syntax::ModuleAst& module) {
  return lower_module_document(index, module, index::CrossModuleView(index.module_tables));
}

CompileOutcome lower_module(index::ModuleDeclarationIndex& index, const syntax::ModuleAst& module) {
  return lower_module(index, module, index::CrossModuleView(index.module_tables));
}

CompileOutcome lower_module(index::ModuleDeclarationIndex& index, const syntax::ModuleAst& module,
                            const index::CrossModuleView& tables) {
  air::AirDocument document = lower_module_document(index, module, tables);
  CompileOutcome outcome;
  // The list is copied, not moved, so index.diagnostics keeps its findings. The list is never
  // cleared, so findings made before this call also count.
  outcome.diagnostics = index.diagnostics;
  // A single finding of any kind drops the whole document.
  if (outcome.diagnostics.empty()) {
    // The document is complete: its longest lists give back their spare capacity.
    document.execution_graphs.shrink_to_fit();
    document.trace_points.shrink_to_fit();
    outcome.document = std::move(document);
  }
  return outcome;
}

}  // namespace kavor::lowering
