#include "graph_driver.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "air/writer.hpp"
#include "graph/graph_lowering.hpp"
#include "index/declaration_index.hpp"
#include "index/type_reference.hpp"
#include "syntax/parse.hpp"

namespace kavor::graph::testing {

namespace {

struct Body {
  index::DeclarationKind kind;
  const std::string* name;
  const std::vector<syntax::ParameterDecl>* parameters;
  const std::optional<syntax::TextSpan>* output_type;
  const std::vector<syntax::MemoryAccessDecl>* memory_scopes;  // null for functions
  const syntax::DoBlockAst* do_block;
};

std::optional<Body> body_of(const syntax::DeclarationAst& declaration) {
  using Kind = index::DeclarationKind;
  if (const auto* function = declaration.as<syntax::DeclarationAst::Function>()) {
    const auto& d = function->decl;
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

void append_record(std::string& out, const auto& record) {
  auto text = air::write_air_record_pretty(record);
  out += text ? collapse_source_refs(*text) : "<write error: " + text.error().message + ">";
  out += '\n';
}

void append_diagnostics(std::string& out, const std::vector<air::Diagnostic>& diagnostics) {
  for (const auto& d : diagnostics) {
    out += air::diagnostic_code_name(d.code);
    if (d.source_ref) {
      const auto& r = *d.source_ref;
      out += fmt::format(" {}:{}-{}:{}", r.start_line, r.start_column, r.end_line, r.end_column);
    }
    out += ": ";
    out += d.message;
    out += '\n';
  }
}

}  // namespace

std::string collapse_source_refs(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  constexpr std::string_view key = "\"source_ref\": {";
  while (i < text.size()) {
    const std::size_t found = text.find(key, i);
    if (found == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, found + key.size() - i));
    std::size_t j = found + key.size();
    // Members of a SourceRef are scalars, so the object ends at the next '}'.
    const std::size_t close = text.find('}', j);
    std::string_view inner = text.substr(j, close - j);
    bool first = true;
    while (!inner.empty()) {
      const std::size_t line_end = inner.find('\n');
      std::string_view line = inner.substr(0, line_end);
      inner = line_end == std::string_view::npos ? std::string_view{} : inner.substr(line_end + 1);
      const std::size_t start = line.find_first_not_of(' ');
      if (start == std::string_view::npos) continue;
      out += first ? "" : " ";
      out.append(line.substr(start));
      first = false;
    }
    out += '}';
    i = close + 1;
  }
  return out;
}

namespace {

// Lowers one body as module lowering will: inputs and output type resolved through the
// index's type references (their findings go to the index), memory scopes resolved by name.
FinishedGraph lower_body(index::ModuleDeclarationIndex& tables, const syntax::ModuleAst& module,
                         const Body& body) {
  const std::string_view source_id = module.source_id;
  const std::string owner = index::make_declaration_id(body.kind, module.name, *body.name);
  std::vector<air::AirParameter> inputs;
  for (const auto& parameter : *body.parameters) {
    inputs.push_back(air::AirParameter{
        parameter.name,
        index::lower_type_reference(tables, parameter.type.text,
                                    syntax::to_source_ref(parameter.type.source_ref, source_id)),
        syntax::to_source_ref(parameter.source_ref, source_id)});
  }
  std::optional<std::string> output_type;
  if (*body.output_type) {
    output_type = index::lower_type_reference(
        tables, (*body.output_type)->text,
        syntax::to_source_ref((*body.output_type)->source_ref, source_id));
  }
  std::vector<air::AirMemoryScope> scopes;
  if (body.memory_scopes != nullptr) {
    for (const auto& scope : *body.memory_scopes) {
      const auto found = tables.declaration_table.find(scope.memory);
      scopes.push_back(air::AirMemoryScope{
          found != tables.declaration_table.end() ? found->second.id : scope.memory, scope.access,
          syntax::to_source_ref(scope.source_ref, source_id)});
    }
  }
  GraphLoweringContext context =
      open_graph_context(tables, owner, "graph:" + owner, *body.do_block, source_id, inputs,
                         std::move(output_type), scopes);
  lower_statement_block(context, body.do_block->statements);
  return finish_execution_graph(std::move(context));
}

}  // namespace

std::optional<FinishedGraph> lower_first_body(std::string_view source_id,
                                              std::string_view source_text) {
  syntax::ParseOutcome parsed = syntax::parse_source(std::string(source_id), source_text);
  if (!parsed.module) return std::nullopt;
  index::ModuleDeclarationIndex tables = index::build_module_declaration_index(*parsed.module);
  for (const auto& declaration : parsed.module->declarations) {
    if (const std::optional<Body> body = body_of(declaration)) {
      return lower_body(tables, *parsed.module, *body);
    }
  }
  return std::nullopt;
}

std::string render_module_graphs(std::string_view source_id, std::string_view source_text) {
  std::string out;
  syntax::ParseOutcome parsed = syntax::parse_source(std::string(source_id), source_text);
  if (!parsed.module) {
    for (const auto& d : parsed.diagnostics) out += "parse: " + d.message + '\n';
    return out;
  }
  const syntax::ModuleAst& module = *parsed.module;
  index::ModuleDeclarationIndex tables = index::build_module_declaration_index(module);
  for (const auto& declaration : module.declarations) {
    const std::optional<Body> body = body_of(declaration);
    if (!body) continue;
    FinishedGraph finished = lower_body(tables, module, *body);
    out += "== " + finished.graph.id + '\n';
    append_record(out, finished.graph);
    out += "-- trace points\n";
    for (const auto& point : finished.trace_points) append_record(out, point);
    out += "-- diagnostics\n";
    append_diagnostics(out, finished.diagnostics);
  }
  if (!tables.diagnostics.empty()) {
    out += "== module diagnostics\n";
    append_diagnostics(out, tables.diagnostics);
  }
  return out;
}

}  // namespace kavor::graph::testing
