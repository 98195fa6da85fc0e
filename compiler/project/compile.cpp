// The compile driver: parse findings, modules lowered as soon as they can be, cut and assembled.

#include "project/compile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <iterator>
#include <optional>
#include <utility>

#include "index/build_index.hpp"
#include "index/declaration_kind.hpp"
#include "lowering/lower_module.hpp"
#include "project/assembly.hpp"
#include "project/import_checks.hpp"
#include "project/module_index.hpp"
#include "project/reached_records.hpp"
#include "syntax/parse.hpp"
#include "syntax/parse_memory.hpp"

namespace kavor::project {

namespace {

air::DiagnosticCode code_of(syntax::ParseDiagnosticKind kind) {
  switch (kind) {
    case syntax::ParseDiagnosticKind::InvalidTextEscape:
      return air::DiagnosticCode::InvalidTextLiteral;
    case syntax::ParseDiagnosticKind::InvalidRunLimitsBlock:
      return air::DiagnosticCode::InvalidRunLimits;
    case syntax::ParseDiagnosticKind::DuplicateArgument:
      return air::DiagnosticCode::DuplicateCallArgument;
    default:
      return air::DiagnosticCode::AstError;
  }
}

void convert_parse_diagnostics(std::vector<syntax::ParseDiagnostic>&& found,
                               std::vector<air::Diagnostic>& out) {
  for (syntax::ParseDiagnostic& finding : found) {
    out.push_back(air::Diagnostic{code_of(finding.kind), std::move(finding.message),
                                  std::move(finding.source_ref)});
  }
}

CompileOutcome failed(std::vector<air::Diagnostic> diagnostics) {
  return CompileOutcome{std::nullopt, std::move(diagnostics)};
}

// A lowering tried before every module was taken: the modules not taken yet whose ids its
// lookups asked for. Tables are keyed by "<kind>:<module>/<name>" ids, and no module taken
// later can add a key of a module taken before (a second module of one name stops the
// compile), so a lowering that asked for none of these reads what it would read at the end.
class AbsentModules final : public index::LookupMisses {
 public:
  explicit AbsentModules(const ProjectView& view) : view_(view) {}

  void missed(std::string_view key) override {
    if (!index::declaration_id_kind(key)) return;
    const auto module = index::declaration_id_module(key);
    if (module && !view_.first_module.contains(*module)) names.emplace_back(*module);
  }

  std::vector<std::string> names;

 private:
  const ProjectView& view_;
};

// How often a module may be lowered before every input is taken; after that it waits for the
// end, so a module whose lookups keep finding modules not taken yet is not lowered again and
// again.
constexpr unsigned early_attempts = 2;

}  // namespace

struct ProjectCompile::State {
  struct Module {
    std::string source_id;
    std::string source_text;  // kept to lower the module again after a cut
    std::string name;
    std::vector<std::string> imports;         // the modules it imports from, in source order
    std::optional<syntax::ModuleAst> syntax;  // until lowered
    // Its declaration index, but the tables the view holds; until lowered.
    std::optional<index::ModuleDeclarationIndex> index;
    // Modules that must be taken before it is lowered; those before next_awaited are.
    std::vector<std::string> awaited;
    std::size_t next_awaited = 0;
    unsigned attempts = 0;
    bool lowered = false;
    std::vector<air::Diagnostic> findings;
    std::optional<air::AirDocument> document;
  };

  std::string entry_source_id;
  bool merge_project = true;
  Schedule schedule = Schedule::as_taken;
  std::vector<air::Diagnostic> parse_findings;
  TextSet seen_module_names;
  std::optional<std::string> entry_module_name;
  std::vector<Module> modules;       // every input that parsed, in input order
  std::vector<std::size_t> waiting;  // modules not lowered yet
  ProjectView view;
  ReachedRecords reached;
  bool clean = true;  // no lowering has findings; documents are kept only while this holds

  bool is_entry(const Module& module) const { return module.source_id == entry_source_id; }

  // A parse finding stops the compile after parsing: nothing lowered is needed any more.
  void stop() {
    modules = {};
    waiting = {};
    view = {};
    reached = {};
  }

  bool ready(Module& module) const {
    if (module.attempts >= early_attempts) return false;
    while (module.next_awaited < module.awaited.size() &&
           view.first_module.contains(module.awaited[module.next_awaited])) {
      ++module.next_awaited;
    }
    return module.next_awaited == module.awaited.size();
  }

  CompileOutcome lower(const syntax::ModuleAst& syntax, index::ModuleDeclarationIndex working_index,
                       index::LookupMisses* misses) const {
    resolve_module_imports(working_index, syntax, view);
    if (!working_index.diagnostics.empty()) return failed(std::move(working_index.diagnostics));
    return lowering::lower_module(working_index, syntax,
                                  index::CrossModuleView(view.tables, misses));
  }

  // Cuts the documents of the modules, lowered together, as one; each keeps its text to be
  // lowered again should the cut leave out a record reached later.
  void cut(const std::vector<std::size_t>& group) {
    std::vector<air::AirDocument*> documents;
    for (const std::size_t at : group) {
      Module& module = modules[at];
      if (!module.document) continue;
      assert(module.lowered && !module.syntax && !is_entry(module));
      assert(!module.source_text.empty());
      documents.push_back(&*module.document);
    }
    reached.cut(documents);
  }

  // Keeps what lowering the module gave; whether its document is kept to be cut.
  bool record(Module& module, CompileOutcome&& lowered) {
    assert(!module.lowered);
    module.lowered = true;
    module.syntax.reset();
    module.index.reset();
    module.findings = std::move(lowered.diagnostics);
    if (!module.findings.empty() && clean) {
      // Findings stop the compile before assembly; no document is needed any more.
      clean = false;
      for (Module& other : modules) {
        other.document.reset();
        other.source_text = {};
      }
    }
    if (!clean || !lowered.document) return false;
    air::AirDocument& document = module.document.emplace(std::move(*lowered.document));
    reached.add_imports(document);
    if (!is_entry(module)) return true;
    reached.add_named_ids(document);
    module.source_text = {};
    return false;
  }

  // Lowers each waiting module whose awaited modules are all taken.
  void lower_ready() {
    std::erase_if(waiting, [&](std::size_t at) {
      Module& module = modules[at];
      if (!ready(module)) return false;
      AbsentModules absent(view);
      CompileOutcome lowered = lower(*module.syntax, std::move(*module.index), &absent);
      if (!absent.names.empty()) {
        // The index went to the lowering; the next attempt gets a fresh one.
        module.index = index::build_module_declaration_index(*module.syntax);
        module.index->module_tables = {};  // the view holds them
        ++module.attempts;
        std::ranges::move(absent.names, std::back_inserter(module.awaited));
        return false;
      }
      if (record(module, std::move(lowered))) cut({at});
      return true;
    });
  }

  // Lowers again, from its text, every module of the group whose cut left out a record
  // reached since, and cuts them again; until none is left. Says whether any was.
  bool remake_lacking(const std::vector<std::size_t>& group) {
    for (bool any = false;; any = true) {
      std::vector<std::size_t> remade;
      for (const std::size_t at : group) {
        Module& module = modules[at];
        if (!module.document || !reached.lacks_reached(module.name)) continue;
        assert(!module.source_text.empty());
        syntax::ParseOutcome parsed = syntax::parse_source(module.source_id, module.source_text);
        if (!parsed.module) continue;
        CompileOutcome lowered =
            lower(*parsed.module, index::build_module_declaration_index(*parsed.module), nullptr);
        if (!lowered.document) continue;
        module.document = std::move(*lowered.document);
        remade.push_back(at);
      }
      if (remade.empty()) return any;
      cut(remade);
    }
  }

  // Every module lowered in input order with every module's tables; nothing is cut.
  void lower_all() {
    for (Module& module : modules) {
      CompileOutcome lowered = lower(*module.syntax, std::move(*module.index), nullptr);
      module.lowered = true;
      module.syntax.reset();
      module.index.reset();
      module.findings = std::move(lowered.diagnostics);
      if (lowered.document) module.document = std::move(*lowered.document);
    }
  }

  // Lowers the modules still waiting, importers first, each group cut once every module
  // importing it is lowered; a group cut before that and reached further since is made again.
  void lower_waiting() {
    std::vector<std::vector<std::size_t>> imports(modules.size());
    for (std::size_t at = 0; at < modules.size(); ++at) {
      for (const std::string& name : modules[at].imports) {
        const auto target = view.first_module.find(name);
        if (target != view.first_module.end()) imports[at].push_back(target->second);
      }
    }
    const std::vector<std::vector<std::size_t>> groups = importers_first(imports);
    imports = {};
    for (const std::vector<std::size_t>& group : groups) {
      std::vector<std::size_t> to_cut;
      for (const std::size_t at : group) {
        Module& module = modules[at];
        if (module.lowered) continue;
        if (record(module, lower(*module.syntax, std::move(*module.index), nullptr))) {
          to_cut.push_back(at);
        }
      }
      if (!clean) continue;
      cut(to_cut);
      remake_lacking(group);
    }
    // Only importers and callers reach into a group, and they come first or were taken
    // before; should a record be reached later all the same, its module is made again here.
    for (bool again = clean; again;) {
      again = false;
      for (const std::vector<std::size_t>& group : groups) {
        again = remake_lacking(group) || again;
      }
    }
  }
};

ProjectCompile::ProjectCompile(std::string entry_source_id, bool merge_project, Schedule schedule)
    : state_(std::make_unique<State>()) {
  state_->entry_source_id = std::move(entry_source_id);
  state_->merge_project = merge_project;
  state_->schedule = schedule;
}

ProjectCompile::~ProjectCompile() = default;
ProjectCompile::ProjectCompile(ProjectCompile&&) noexcept = default;
ProjectCompile& ProjectCompile::operator=(ProjectCompile&&) noexcept = default;

void ProjectCompile::take(ProjectInput input, syntax::ParseOutcome parsed) {
  State& state = *state_;
  // The input is parsed; the parser's memory goes back to the system for lowering.
  syntax::release_parse_memory();
  convert_parse_diagnostics(std::move(parsed.diagnostics), state.parse_findings);
  if (parsed.module) {
    const syntax::ModuleAst& module = *parsed.module;
    if (input.source_id == state.entry_source_id) state.entry_module_name = module.name;
    if (!state.seen_module_names.emplace(module.name).second) {
      state.parse_findings.push_back(
          air::Diagnostic{air::DiagnosticCode::DuplicateProjectModule,
                          fmt::format("duplicate source module `{}`", module.name),
                          syntax::to_source_ref(module.source_ref, module.source_id)});
    }
  }
  if (!state.parse_findings.empty()) return state.stop();
  if (!parsed.module) return;

  syntax::ModuleAst& module = *parsed.module;
  index::ModuleDeclarationIndex module_index = index::build_module_declaration_index(module);
  state.reached.add_callers(module_index.module_tables.callable_by_rules);
  state.reached.add_import_targets(module);
  share_with_project_view(state.view, module_index);

  State::Module& taken = state.modules.emplace_back();
  taken.source_id = std::move(input.source_id);
  taken.source_text = std::move(input.source_text);
  taken.name = module.name;
  for (const syntax::ImportDecl& import : module.imports) {
    taken.imports.emplace_back(import.from_module);
  }
  taken.awaited = taken.imports;
  taken.syntax = std::move(module);
  taken.index = std::move(module_index);
  if (state.schedule == Schedule::reference) return;
  state.waiting.push_back(state.modules.size() - 1);
  state.lower_ready();
}

CompileOutcome ProjectCompile::finish() {
  State& state = *state_;
  if (!state.parse_findings.empty()) return failed(std::move(state.parse_findings));
  if (!state.entry_module_name) {
    return failed(
        {air::Diagnostic{air::DiagnosticCode::ProjectEntryModuleNotFound,
                         "entry source is absent from explicit project inputs", std::nullopt}});
  }

  if (state.schedule == Schedule::reference) {
    state.lower_all();
  } else {
    state.lower_waiting();
  }
  syntax::release_parse_memory();

  std::vector<air::Diagnostic> diagnostics;
  std::vector<air::AirDocument> module_documents;
  for (State::Module& module : state.modules) {
    assert(module.lowered && !module.syntax && !module.index);
    std::ranges::move(module.findings, std::back_inserter(diagnostics));
    if (module.document) module_documents.push_back(std::move(*module.document));
  }
  const std::string entry_module_name = std::move(*state.entry_module_name);
  const bool merge_project = state.merge_project;
  // Assembly reads the documents alone.
  state_.reset();
  if (!diagnostics.empty()) return failed(std::move(diagnostics));

  if (merge_project) return assemble_project_air(entry_module_name, std::move(module_documents));
  CompileOutcome assembled = assemble_project_air(entry_module_name, module_documents);
  if (!assembled.document) return assembled;
  assembled.document.reset();
  for (air::AirDocument& document : module_documents) {
    if (document.module.name == entry_module_name) {
      assembled.document = std::move(document);
      break;
    }
  }
  return assembled;
}

namespace {

CompileOutcome compile_inputs(std::string_view entry_source_id,
                              const std::vector<ProjectInput>& inputs, bool merge_project,
                              Schedule schedule) {
  ProjectCompile compile{std::string(entry_source_id), merge_project, schedule};
  for (const ProjectInput& input : inputs) {
    compile.take(input, syntax::parse_source(input.source_id, input.source_text));
  }
  return compile.finish();
}

}  // namespace

CompileOutcome compile_project(std::string_view entry_source_id,
                               const std::vector<ProjectInput>& inputs, Schedule schedule) {
  return compile_inputs(entry_source_id, inputs, true, schedule);
}

CompileOutcome compile_entry_module(std::string_view entry_source_id,
                                    const std::vector<ProjectInput>& inputs, Schedule schedule) {
  return compile_inputs(entry_source_id, inputs, false, schedule);
}

}  // namespace kavor::project
