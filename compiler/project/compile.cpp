#include "project/compile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include "index/build_index.hpp"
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

// For each module, the positions of the modules it imports that are in the project.
std::vector<std::vector<std::size_t>> module_imports(const std::vector<syntax::ModuleAst>& modules,
                                                     const ProjectView& view) {
  std::vector<std::vector<std::size_t>> imports(modules.size());
  for (std::size_t at = 0; at < modules.size(); ++at) {
    for (const syntax::ImportDecl& import : modules[at].imports) {
      const auto target = view.first_module.find(import.from_module);
      if (target != view.first_module.end()) imports[at].push_back(target->second);
    }
  }
  return imports;
}

CompileOutcome failed(std::vector<air::Diagnostic> diagnostics) {
  return CompileOutcome{std::nullopt, std::move(diagnostics)};
}

CompileOutcome compile_parsed_inputs(std::string_view entry_source_id,
                                     std::vector<ParsedProjectInput> inputs, bool merge_project) {
  // Every source is parsed; the parser's memory goes back to the heap for what follows.
  syntax::release_parse_memory();
  std::vector<air::Diagnostic> diagnostics;
  std::vector<syntax::ModuleAst> modules;
  TextSet seen_module_names;
  std::optional<std::string> entry_module_name;
  for (ParsedProjectInput& input : inputs) {
    syntax::ParseOutcome& parsed = input.parsed;
    convert_parse_diagnostics(std::move(parsed.diagnostics), diagnostics);
    if (!parsed.module) continue;
    syntax::ModuleAst& module = *parsed.module;
    if (input.source_id == entry_source_id) entry_module_name = module.name;
    if (!seen_module_names.insert(module.name).second) {
      diagnostics.push_back(
          air::Diagnostic{air::DiagnosticCode::DuplicateProjectModule,
                          fmt::format("duplicate source module `{}`", module.name),
                          syntax::to_source_ref(module.source_ref, module.source_id)});
    }
    modules.push_back(std::move(module));
  }
  inputs.clear();
  if (!diagnostics.empty()) return failed(std::move(diagnostics));
  if (!entry_module_name) {
    return failed(
        {air::Diagnostic{air::DiagnosticCode::ProjectEntryModuleNotFound,
                         "entry source is absent from explicit project inputs", std::nullopt}});
  }

  std::vector<index::ModuleDeclarationIndex> all_indexes;
  all_indexes.reserve(modules.size());
  for (const syntax::ModuleAst& module : modules) {
    all_indexes.push_back(index::build_module_declaration_index(module));
  }
  ProjectView view = make_project_view(std::move(all_indexes));

  // Each non-entry document is cut to what the project can draw from it as soon as every
  // module importing it is lowered, so the documents never all live whole at once.
  ReachedRecords reached;
  reached.add_callers(view.tables.callable_by_rules);
  std::vector<std::vector<air::Diagnostic>> findings(modules.size());
  std::vector<std::optional<air::AirDocument>> lowered_documents(modules.size());
  bool clean = true;
  for (const std::vector<std::size_t>& group : importers_first(module_imports(modules, view))) {
    std::vector<air::AirDocument*> to_cut;
    for (const std::size_t at : group) {
      // The syntax tree and the working index go once the module's document is made.
      const syntax::ModuleAst module = std::move(modules[at]);
      index::ModuleDeclarationIndex working_index = index::build_module_declaration_index(module);
      resolve_module_imports(working_index, module, view);
      if (!working_index.diagnostics.empty()) {
        findings[at] = std::move(working_index.diagnostics);
        clean = false;
        continue;
      }
      exchange_cross_module_tables(working_index, view.tables);
      CompileOutcome lowered = lowering::lower_module(working_index, module);
      exchange_cross_module_tables(working_index, view.tables);
      if (!lowered.diagnostics.empty()) clean = false;
      findings[at] = std::move(lowered.diagnostics);
      if (!lowered.document) continue;
      air::AirDocument& document = lowered_documents[at].emplace(std::move(*lowered.document));
      reached.add_imports(document);
      if (document.module.name == *entry_module_name) {
        reached.add_named_ids(document);
      } else {
        to_cut.push_back(&document);
      }
    }
    // Findings stop the compile before assembly; nothing needs cutting then.
    if (clean) reached.cut(to_cut);
  }
  std::vector<air::AirDocument> module_documents;
  for (std::size_t at = 0; at < modules.size(); ++at) {
    std::ranges::move(findings[at], std::back_inserter(diagnostics));
    if (lowered_documents[at]) module_documents.push_back(std::move(*lowered_documents[at]));
  }
  findings = {};
  lowered_documents = {};
  if (!diagnostics.empty()) return failed(std::move(diagnostics));
  // Assembly reads the documents alone.
  modules = {};
  view = {};

  if (merge_project) return assemble_project_air(*entry_module_name, std::move(module_documents));
  CompileOutcome assembled = assemble_project_air(*entry_module_name, module_documents);
  if (!assembled.document) return assembled;
  assembled.document.reset();
  for (air::AirDocument& document : module_documents) {
    if (document.module.name == *entry_module_name) {
      assembled.document = std::move(document);
      break;
    }
  }
  return assembled;
}

std::vector<ParsedProjectInput> parse_inputs(const std::vector<ProjectInput>& inputs) {
  std::vector<ParsedProjectInput> parsed;
  parsed.reserve(inputs.size());
  for (const ProjectInput& input : inputs) {
    parsed.push_back({input.source_id, syntax::parse_source(input.source_id, input.source_text)});
  }
  return parsed;
}

}  // namespace

CompileOutcome compile_project(std::string_view entry_source_id,
                               const std::vector<ProjectInput>& inputs) {
  return compile_parsed_inputs(entry_source_id, parse_inputs(inputs), true);
}

CompileOutcome compile_entry_module(std::string_view entry_source_id,
                                    const std::vector<ProjectInput>& inputs) {
  return compile_parsed_inputs(entry_source_id, parse_inputs(inputs), false);
}

CompileOutcome compile_parsed_project(std::string_view entry_source_id,
                                      std::vector<ParsedProjectInput> inputs) {
  return compile_parsed_inputs(entry_source_id, std::move(inputs), true);
}

CompileOutcome compile_parsed_entry_module(std::string_view entry_source_id,
                                           std::vector<ParsedProjectInput> inputs) {
  return compile_parsed_inputs(entry_source_id, std::move(inputs), false);
}

}  // namespace kavor::project
