// Resolving the definitions a project reaches, with an explicit stack, and the checks on them.

#include "project/dependency_resolution.hpp"

#include <fmt/format.h>

#include <type_traits>
#include <utility>
#include <variant>

#include "project/cross_module_checks.hpp"

namespace kavor::project {

namespace {

using air::AirAgent;
using air::AirConstant;
using air::AirFunction;
using air::AirMemory;
using air::AirSkill;
using air::AirStrategy;
using air::AirTool;
using air::AirType;

// Calls f with std::type_identity<T> of the record type the id's kind names; false when it
// names none of the eight definition kinds.
template <class F>
bool with_definition_kind(std::string_view reference, F&& f) {
  const auto kind = index::declaration_id_kind(reference);
  return kind && with_definition_type(*kind, std::forward<F>(f));
}

// Used for a definition that no module declares and for a graph reference that its owning module
// lacks. Both are reported at the place that referred to them.
air::Diagnostic unresolved_dependency(std::string_view reference, const air::SourceRef& at) {
  return air::Diagnostic{
      air::DiagnosticCode::ImportDeclarationNotFound,
      fmt::format("project AIR assembly cannot resolve dependency `{}`", reference), at};
}

// One step of a resolver, run in order: resolve a reference, or report a finding that
// was found when the resolver started but belongs after the steps before it.
struct Resolve {
  std::string_view reference;  // into a module document, which never changes
  // Points into the module document or graph that produced the step, or at the caller's SourceRef
  // for a root step. run dereferences it only while that is still alive.
  const air::SourceRef* at;
};
using Step = std::variant<Resolve, air::Diagnostic>;

// Keeps steps in the order they will run. Because run descends into each Resolve before taking the
// next step, a finding added after a reference is reported after every diagnostic from resolving
// that reference.
class Steps {
 public:
  void direct(std::string_view reference, const air::SourceRef& at) {
    list.emplace_back(Resolve{reference, &at});
  }
  // Literal or local texts, and trigger ids, add no step.
  void if_definition(std::string_view text, const air::SourceRef& at) {
    if (is_definition_ref(text)) direct(text, at);
  }
  // An id the graph numbers is local to it, never a definition.
  void if_definition(const air::AirId& reference, const air::SourceRef& at) {
    // A graph-numbered id has no whole text, so it adds nothing.
    if (const air::SharedText* text = reference.whole_text()) if_definition(text->view(), at);
  }
  // "list:optional:type:Item" adds a step for "type:Item". "list:number" adds nothing.
  void type_rule(std::string_view type_ref, const air::SourceRef& at) {
    if (const auto declared = declared_type_of(type_ref)) direct(*declared, at);
  }
  // The output type has no source ref of its own, so it is reported at the owner. It comes before
  // the inputs, which keep their own refs.
  void signature(const air::AirSignature& signature, const air::SourceRef& owner_at) {
    if (signature.output_type) type_rule(*signature.output_type, owner_at);
    for (const air::AirParameter& input : signature.inputs)
      type_rule(input.type_ref, input.source_ref);
  }
  void uses_and_scopes(const std::vector<air::AirUseRef>& uses,
                       const std::vector<air::AirMemoryScope>& scopes) {
    // Uses come before memory scopes, each at its own source ref.
    for (const air::AirUseRef& use : uses) direct(use.target_ref, use.source_ref);
    for (const air::AirMemoryScope& scope : scopes) direct(scope.memory_ref, scope.source_ref);
  }
  // Findings become steps, so they interleave with the resolves in the order they were added.
  void findings(std::vector<air::Diagnostic>&& found) {
    for (air::Diagnostic& finding : found) list.emplace_back(std::move(finding));
  }

  std::vector<Step> list;
};

// For each node, its call check's findings come before the resolve of its target, so they are
// reported first. Then come the collection, the arguments and the condition. All nodes precede all
// expressions.
void add_graph_steps(const ProjectLookup& lookup, CallCheckLookups& lookups,
                     const air::AirFlowGraph& graph, Steps& steps) {
  const std::string_view owner = graph.owner_ref;
  for (const air::AirFlowNode& node : graph.nodes) {
    const air::SourceRef& at = node.source_ref;
    if (node.target_ref) {
      const std::string_view target = *node.target_ref;
      std::vector<air::Diagnostic> found;
      // A ParallelCall's node kind does not say tool or agent, so the target id's kind decides.
      // For other node kinds `kind` stays empty, and only CallTool or CallAgent match.
      const bool parallel = node.kind == air::AirFlowNodeKind::ParallelCall;
      const auto kind = parallel ? index::declaration_id_kind(target) : std::nullopt;
      if (node.kind == air::AirFlowNodeKind::CallTool || kind == index::DeclarationKind::tool) {
        check_memory_access_scope(lookup, lookups, owner, target, at, found);
      } else if (node.kind == air::AirFlowNodeKind::CallAgent ||
                 kind == index::DeclarationKind::agent) {
        check_agent_call(lookup, lookups, owner, target, at, found);
      }
      steps.findings(std::move(found));
      // The target is resolved whether or not a check failed, and whatever its kind. run skips it
      // if it is already resolved.
      steps.direct(target, at);
    }
    if (node.details->collection_ref) steps.if_definition(*node.details->collection_ref, at);
    for (const air::AirId& argument : node.arguments) steps.if_definition(argument, at);
    if (node.condition_ref) steps.if_definition(*node.condition_ref, at);
  }
  for (const air::AirExpression& expression : graph.expressions) {
    const air::SourceRef& at = expression.source_ref;
    if (expression.details->value_ref) steps.if_definition(*expression.details->value_ref, at);
    if (expression.type_ref) steps.type_rule(*expression.type_ref, at);
    for (const air::AirId& operand : expression.operands) steps.if_definition(operand, at);
    for (const air::AirRecordField& field : expression.details->record_fields) {
      steps.if_definition(field.value_ref, at);
    }
  }
}

// Each node of a kind outside the six listed gives one finding, in node order. A graph with two
// CallTool nodes gives two.
void check_function_purity(const AirFunction& function, const air::AirFlowGraph& graph,
                           std::vector<air::Diagnostic>& out) {
  for (const air::AirFlowNode& node : graph.nodes) {
    switch (node.kind) {
      case air::AirFlowNodeKind::CallFunction:
      case air::AirFlowNodeKind::Bind:
      case air::AirFlowNodeKind::Branch:
      case air::AirFlowNodeKind::Loop:
      case air::AirFlowNodeKind::Give:
      case air::AirFlowNodeKind::Stop:
        break;
      default:
        out.push_back(air::Diagnostic{
            air::DiagnosticCode::ImportFunctionNotPure,
            fmt::format("imported function `{}` is not pure enough for IM-1 because its graph "
                        "contains `{}`",
                        function.id, air::name_of(node.kind)),
            node.source_ref});
    }
  }
}

// The references a definition's resolver follows before its graph, in order.
void follow_references(const ProjectLookup&, const AirType& type, Steps& steps) {
  // Each field's declared type, in field order.
  for (const air::AirTypeField& field : type.fields)
    steps.type_rule(field.type_ref, field.source_ref);
}
void follow_references(const ProjectLookup&, const AirConstant& constant, Steps& steps) {
  steps.type_rule(constant.type_ref, constant.source_ref);
}
// A memory refers to nothing.
void follow_references(const ProjectLookup&, const AirMemory&, Steps&) {}
void follow_references(const ProjectLookup&, const AirTool& tool, Steps& steps) {
  steps.signature(tool.signature, tool.source_ref);
  // After the signature's types, the memory of each access, so every memory a tool touches is
  // copied into the project.
  for (const air::AirMemoryAccess& access : tool.memory_accesses) {
    steps.direct(access.memory_ref, access.source_ref);
  }
}
void follow_references(const ProjectLookup&, const AirSkill& skill, Steps& steps) {
  steps.signature(skill.signature, skill.source_ref);
  steps.uses_and_scopes(skill.use_refs, skill.memory_scopes);
}
void follow_references(const ProjectLookup&, const AirStrategy& strategy, Steps& steps) {
  if (strategy.signature) steps.signature(*strategy.signature, strategy.source_ref);
  steps.uses_and_scopes(strategy.use_refs, strategy.memory_scopes);
}
// Unlike skills and strategies, uses and scopes come before the signature. Caller findings go
// last, after everything the agent refers to has been resolved.
void follow_references(const ProjectLookup& lookup, const AirAgent& agent, Steps& steps) {
  steps.uses_and_scopes(agent.use_refs, agent.memory_scopes);
  if (agent.signature) steps.signature(*agent.signature, agent.source_ref);
  std::vector<air::Diagnostic> found;
  check_agent_callers(lookup, agent, found);
  steps.findings(std::move(found));
}
void follow_references(const ProjectLookup&, const AirFunction& function, Steps& steps) {
  steps.signature(function.signature, function.source_ref);
}

// The graph reference of a function, skill or strategy; nothing for other kinds.
const std::string* graph_ref_of(const AirFunction& function) {
  return &function.body_graph_ref;
}
const std::string* graph_ref_of(const AirSkill& skill) {
  return &skill.flow_graph_ref;
}
const std::string* graph_ref_of(const AirStrategy& strategy) {
  return &strategy.flow_graph_ref;
}
// Non-template overloads win for the three graph kinds, so types, constants, memories, tools and
// agents land here and open no graph.
const std::string* graph_ref_of(const auto&) {
  return nullptr;
}

using FoundDefinition = std::variant<std::monostate, Located<AirType>, Located<AirMemory>,
                                     Located<AirConstant>, Located<AirFunction>, Located<AirTool>,
                                     Located<AirSkill>, Located<AirAgent>, Located<AirStrategy>>;

// One resolution under way: its steps, then the definition it appends, if any.
struct Frame {
  bool on_resolving = false;  // its reference is on the resolving stack
  // Run in order; next is the index of the first one not yet run.
  std::vector<Step> steps;
  std::size_t next = 0;
  // Stays monostate for the root frame and for a reference whose record or graph is missing, so
  // finish appends nothing.
  FoundDefinition definition;
  // Set only when the definition's graph was found; finish then adds it to the project.
  const air::AirFlowGraph* graph = nullptr;
};

template <class T>
void open_definition(const ProjectLookup& lookup, CallCheckLookups& lookups,
                     std::string_view reference, const air::SourceRef& at, Frame& frame) {
  const Located<T> found = lookup.find<T>(reference);
  // A missing record gives a frame holding only this finding.
  if (!found) {
    frame.steps.emplace_back(unresolved_dependency(reference, at));
    return;
  }
  const T& record = *found.record;
  Steps steps;
  follow_references(lookup, record, steps);
  if (const std::string* graph_ref = graph_ref_of(record)) {
    const air::AirFlowGraph* graph = lookup.graph_in(*found.module, *graph_ref);
    // With a missing graph, the record's own references are still resolved and the graph is
    // reported last. The record itself is not appended.
    if (graph == nullptr) {
      steps.list.emplace_back(unresolved_dependency(*graph_ref, record.source_ref));
      frame.steps = std::move(steps.list);
      return;
    }
    // Purity findings come before the graph's own steps.
    if constexpr (std::is_same_v<T, AirFunction>) {
      std::vector<air::Diagnostic> impure;
      check_function_purity(record, *graph, impure);
      steps.findings(std::move(impure));
    }
    add_graph_steps(lookup, lookups, *graph, steps);
    frame.graph = graph;
  }
  frame.steps = std::move(steps.list);
  // Set last, only on full success, which is what makes finish append the record.
  frame.definition = found;
}

// If the prefix names no definition kind, the frame has no steps. It finishes at once, appending
// and reporting nothing, but still pops the resolving stack.
Frame open_reference(const ProjectLookup& lookup, CallCheckLookups& lookups,
                     std::string_view reference, const air::SourceRef& at) {
  Frame frame;
  frame.on_resolving = true;
  with_definition_kind(reference, [&]<class T>(std::type_identity<T>) {
    open_definition<T>(lookup, lookups, reference, at, frame);
  });
  return frame;
}

// Only imports whose target is already resolved are copied. Each target is copied once across the
// project, the first module's import winning.
void carry_over_imports(DependencyResolutionContext& context, const air::AirDocument& module) {
  for (const air::AirImport& import : module.imports) {
    if (context.resolved.contains(import.target_ref) &&
        context.import_targets.insert(import.target_ref).second) {
      context.project.imports.push_back(import);
    }
  }
}

// Runs after all of a frame's steps, so every dependency is appended before the definition that
// needs it.
void finish(DependencyResolutionContext& context, const Frame& frame) {
  std::visit(
      [&]<class Found>(const Found& found) {
        if constexpr (!std::is_same_v<Found, std::monostate>) {
          using T = std::remove_cvref_t<decltype(*found.record)>;
          // Guards by id, so each definition is appended at most once.
          if (context.resolved.insert(found.record->id).second) {
            (context.project.definitions.*definition_list<T>).push_back(*found.record);
          }
          if (frame.graph != nullptr) add_graph_to_project(context, *frame.graph);
          carry_over_imports(context, *found.module);
        }
      },
      frame.definition);
}

// Runs the root steps and every resolution they start, depth first, with an explicit stack.
void run(DependencyResolutionContext& context, std::vector<Step> root) {
  std::vector<Frame> stack;
  // The root frame has on_resolving false, so finishing it leaves the resolving stack alone.
  stack.emplace_back().steps = std::move(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.steps.size()) {
      finish(context, top);
      if (top.on_resolving) {
        // Frames open and close in stack order, so the resolving stack's top is this frame's
        // reference.
        context.resolving_set.erase(context.resolving.back());
        context.resolving.pop_back();
      }
      stack.pop_back();
      continue;
    }
    Step& step = top.steps[top.next++];
    if (auto* finding = std::get_if<air::Diagnostic>(&step)) {
      context.diagnostics.push_back(std::move(*finding));
      continue;
    }
    // Copied, because the push_back below may reallocate the stack and invalidate `top` and
    // `step`.
    const Resolve resolve = std::get<Resolve>(step);
    // A missing definition never enters `resolved`, so each reference to it reports its own
    // finding.
    if (context.resolved.contains(resolve.reference)) continue;
    // For example, with type:A having a field of type:B and type:B a field of type:A: resolving A
    // opens B, and B's step for A lands here. The cycle is reported at B's field; then B is
    // appended, then A.
    if (context.resolving_set.contains(resolve.reference)) {
      report(context, air::DiagnosticCode::ImportCycleDetected,
             fmt::format("definition dependency cycle detected at `{}`", resolve.reference),
             *resolve.at);
      continue;
    }
    context.resolving.emplace_back(resolve.reference);
    context.resolving_set.emplace(resolve.reference);
    stack.push_back(
        open_reference(context.lookup, context.call_checks, resolve.reference, *resolve.at));
  }
}

}  // namespace

// One root step; `at` must outlive the run, which completes before returning.
void resolve_dependency_ref(DependencyResolutionContext& context, std::string_view reference,
                            const air::SourceRef& at) {
  std::vector<Step> root;
  root.emplace_back(Resolve{reference, &at});
  run(context, std::move(root));
}

void resolve_definition_ref_if_any(DependencyResolutionContext& context, std::string_view text,
                                   const air::SourceRef& at) {
  if (is_definition_ref(text)) resolve_dependency_ref(context, text, at);
}

void resolve_type_ref_if_declared(DependencyResolutionContext& context, std::string_view type_ref,
                                  const air::SourceRef& at) {
  if (const auto declared = declared_type_of(type_ref)) {
    resolve_dependency_ref(context, *declared, at);
  }
}

// Only the graph's references are resolved here; the graph itself is added by
// add_graph_to_project.
void resolve_graph_dependencies(DependencyResolutionContext& context,
                                const air::AirFlowGraph& graph) {
  Steps steps;
  add_graph_steps(context.lookup, context.call_checks, graph, steps);
  run(context, std::move(steps.list));
}

void add_graph_to_project(DependencyResolutionContext& context, const air::AirFlowGraph& graph) {
  if (context.graphs.insert(graph.id).second) context.project.execution_graphs.push_back(graph);
  // Trace points of this graph id from every module, each point id once.
  for (const air::AirTracePoint* point : context.lookup.trace_points_of(graph.id)) {
    if (context.trace_points.insert(point->id).second)
      context.project.trace_points.push_back(*point);
  }
}

bool is_definition_ref(std::string_view text) {
  const auto kind = index::declaration_id_kind(text);
  // Triggers have an id prefix but are not definitions.
  return kind && *kind != index::DeclarationKind::trigger;
}

// Wrappers are stripped in any order and depth. "optional:list:type:Item" gives "type:Item", a
// view into the input. "list:text" leaves four characters, shorter than "type:", and gives
// nothing.
std::optional<std::string_view> declared_type_of(std::string_view type_ref) {
  constexpr std::string_view list = "list:";
  constexpr std::string_view optional = "optional:";
  if (type_ref.size() < 5) return std::nullopt;
  for (;;) {
    if (type_ref.starts_with(list)) {
      type_ref.remove_prefix(list.size());
    } else if (type_ref.starts_with(optional)) {
      type_ref.remove_prefix(optional.size());
    } else {
      break;
    }
    if (type_ref.size() < 5) return std::nullopt;
  }
  if (type_ref.starts_with("type:")) return type_ref;
  return std::nullopt;
}

}  // namespace kavor::project
