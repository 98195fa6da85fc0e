// The graph test driver: lowers every body of a module the way module lowering does.

#include "graph_driver.hpp"

#include <optional>
#include <vector>

#include "graph/graph_lowering.hpp"
#include "index/build_index.hpp"
#include "index/type_reference.hpp"
#include "lowered_module.hpp"
#include "syntax/parse.hpp"

namespace kavor::graph::testing {

namespace {

// Borrows pointers into one declaration's syntax tree so functions, skills and strategies take one
// lowering path; the parsed module must outlive every Body made from it.
struct Body {
  index::DeclarationKind kind;
  const syntax::TextView* name;
  const std::vector<syntax::ParameterDecl>* parameters;
  const std::optional<syntax::TextSpan>* output_type;
  const std::vector<syntax::MemoryAccessDecl>* memory_scopes;  // null for functions
  const syntax::DoBlockAst* do_block;
};

// Returns nullopt for any other declaration kind and for a function, skill or strategy without a
// `do` block, so only those bodies become graphs.
std::optional<Body> body_of(const syntax::DeclarationAst& declaration) {
  using Kind = index::DeclarationKind;
  if (const auto* function = declaration.as<syntax::DeclarationAst::Function>()) {
    const auto& d = function->decl;
    // Skipping here lets lower_body dereference do_block without a check.
    if (!d.do_block) return std::nullopt;
    return Body{Kind::function, &d.name, &d.parameters, &d.output_type, nullptr, &*d.do_block};
  }
  if (const auto* skill = declaration.as<syntax::SkillDecl>()) {
    if (!skill->do_block) return std::nullopt;
    return Body{Kind::skill,         &skill->name,          &skill->parameters,
                &skill->output_type, &skill->memory_scopes, &*skill->do_block};
  }
  if (const auto* strategy = declaration.as<syntax::StrategyDecl>()) {
    if (!strategy->do_block) return std::nullopt;
    return Body{Kind::strategy,         &strategy->name,          &strategy->parameters,
                &strategy->output_type, &strategy->memory_scopes, &*strategy->do_block};
  }
  return std::nullopt;
}

}  // namespace

namespace {

// Lowers one body as module lowering will: inputs and output type resolved through the
// index's type references (their findings go to the index), memory scopes resolved by name.
FinishedGraph lower_body(index::ModuleDeclarationIndex& tables, const syntax::ModuleAst& module,
                         const Body& body) {
  const syntax::SourceFile& source_id = module.source_id;
  // The owner id comes from kind, module name and declaration name, and the graph id prefixes it
  // with "graph:", as with "function:m/F" and "graph:function:m/F".
  const std::string owner = index::make_declaration_id(body.kind, module.name, *body.name);
  std::vector<air::AirParameter> inputs;
  for (const auto& parameter : *body.parameters) {
    // Each parameter type resolves through the index, whose findings collect in tables.diagnostics
    // until lower_module_bodies drains them after this body.
    inputs.push_back(air::AirParameter{
        parameter.name,
        index::lower_type_reference(tables, parameter.type.text,
                                    syntax::to_source_ref(parameter.type.source_ref, source_id)),
        syntax::to_source_ref(parameter.source_ref, source_id)});
  }
  std::optional<std::string> output_type;
  // An absent `gives` leaves the output type empty for the context.
  if (*body.output_type) {
    output_type = index::lower_type_reference(
        tables, (*body.output_type)->text,
        syntax::to_source_ref((*body.output_type)->source_ref, source_id));
  }
  std::vector<air::AirMemoryScope> scopes;
  if (body.memory_scopes != nullptr) {
    for (const auto& scope : *body.memory_scopes) {
      // A memory named in the module becomes its declaration id; a name the table lacks is kept as
      // written.
      const auto found = tables.declaration_table.find(scope.memory);
      scopes.push_back(air::AirMemoryScope{
          found != tables.declaration_table.end() ? found->second.id : scope.memory, scope.access,
          syntax::to_source_ref(scope.source_ref, source_id)});
    }
  }
  // Open, lower, then finish: finish takes the context by move, so it is not used after.
  GraphLoweringContext context =
      open_graph_context(tables, owner, "graph:" + owner, *body.do_block, source_id, inputs,
                         std::move(output_type), scopes);
  lower_statement_block(context, body.do_block->statements);
  return finish_execution_graph(std::move(context));
}

}  // namespace

ModuleGraphs lower_module_bodies(std::string_view source_id, std::string_view source_text) {
  ModuleGraphs out;
  syntax::ParseOutcome parsed = syntax::parse_source(std::string(source_id), source_text);
  // An unparsed source yields only its findings, recast as AstError, and no graphs.
  if (!parsed.module) {
    out.diagnostics = parse_findings(parsed);
    return out;
  }
  const syntax::ModuleAst& module = *parsed.module;
  index::ModuleDeclarationIndex tables = index::build_module_declaration_index(module);
  // The module alone: its own entries are all the cross-module tables hold.
  tables.cross_module = index::CrossModuleView(tables.module_tables);
  // Index findings are moved out and cleared first so that each later drain holds only that one
  // body's signature findings.
  for (auto& d : tables.diagnostics) out.diagnostics.push_back(d);
  tables.diagnostics.clear();
  for (const auto& declaration : module.declarations) {
    const std::optional<Body> body = body_of(declaration);
    // Other declarations are skipped, so graphs line up with bodies in source order.
    if (!body) continue;
    FinishedGraph finished = lower_body(tables, module, *body);
    // Findings of the body's signature types come first, as module lowering orders them.
    for (auto& d : tables.diagnostics) out.diagnostics.push_back(std::move(d));
    tables.diagnostics.clear();
    // The body's own findings follow its signature findings; its trace points are appended to one
    // flat list in body order.
    for (auto& d : finished.diagnostics) out.diagnostics.push_back(std::move(d));
    out.graphs.push_back(std::move(finished.graph));
    for (auto& point : finished.trace_points) out.trace_points.push_back(std::move(point));
  }
  return out;
}

}  // namespace kavor::graph::testing
