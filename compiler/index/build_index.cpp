// Building a module's declaration index: declarations, imports, signatures, callers, effects.

#include "index/build_index.hpp"

#include <fmt/format.h>

#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "index/field_contract.hpp"
#include "index/type_reference.hpp"

namespace kavor::index {

namespace {

using syntax::DeclarationAst;
using syntax::StatementAst;

air::SourceRef ref_of(const syntax::SourceSpan& span, const syntax::ModuleAst& module) {
  return syntax::to_source_ref(span, module.source_id);
}

// The parameters and `gives` type of a callable declaration, if it is one.
struct Signature {
  // Both pointers borrow from the declaration given to signature_of. A null parameters pointer
  // marks a declaration that is not callable.
  const std::vector<syntax::ParameterDecl>* parameters = nullptr;
  const std::optional<syntax::TextSpan>* output_type = nullptr;
};

// Functions and tools hold their callable data under `decl`, while skills, agents and strategies
// hold it directly. Every other declaration kind gives an empty Signature.
Signature signature_of(const DeclarationAst& declaration) {
  return declaration.visit([](const auto& d) -> Signature {
    using D = std::remove_cvref_t<decltype(d)>;
    if constexpr (std::is_same_v<D, DeclarationAst::Function> ||
                  std::is_same_v<D, DeclarationAst::Tool>) {
      return {&d.decl.parameters, &d.decl.output_type};
    } else if constexpr (std::is_same_v<D, syntax::SkillDecl> ||
                         std::is_same_v<D, syntax::AgentDecl> ||
                         std::is_same_v<D, syntax::StrategyDecl>) {
      return {&d.parameters, &d.output_type};
    } else {
      return {};
    }
  });
}

// The `do` block of a function, skill or strategy.
const syntax::DoBlockAst* body_of(const DeclarationAst& declaration) {
  // Agents and tools give no body here, so index_effects never treats them as callers. They are
  // only seeded as effectful.
  return declaration.visit([](const auto& d) -> const syntax::DoBlockAst* {
    using D = std::remove_cvref_t<decltype(d)>;
    if constexpr (std::is_same_v<D, DeclarationAst::Function>) {
      return d.decl.do_block ? &*d.decl.do_block : nullptr;
    } else if constexpr (std::is_same_v<D, syntax::SkillDecl> ||
                         std::is_same_v<D, syntax::StrategyDecl>) {
      return d.do_block ? &*d.do_block : nullptr;
    } else {
      return nullptr;
    }
  });
}

// Registers each local declaration under its written name, with empty inputs, no output and
// signature_resolved true. When a name repeats, the later declaration replaces the entry and is
// reported.
void index_local_declarations(ModuleDeclarationIndex& index, const syntax::ModuleAst& module) {
  for (const auto& declaration : module.declarations) {
    const DeclarationKind kind = declaration_kind_of(declaration);
    const syntax::TextView name = declaration_name(declaration);
    DeclarationEntry entry{
        make_declaration_id(kind, index.module_name, name), {}, std::nullopt, false, true, kind};
    auto [slot, inserted] = index.declaration_table.try_emplace(name, entry);
    if (inserted) continue;
    // This must be computed before the move below, because it reads the kind of the entry being
    // replaced. Two memories report DuplicateMemoryDeclaration; any other pair reports
    // DuplicateDefinition.
    const bool memories =
        kind == DeclarationKind::memory && slot->second.kind == DeclarationKind::memory;
    slot->second = std::move(entry);
    report(index,
           memories ? air::DiagnosticCode::DuplicateMemoryDeclaration
                    : air::DiagnosticCode::DuplicateDefinition,
           fmt::format("duplicate Kavor declaration `{}`", name),
           ref_of(declaration.source_ref(), module));
  }
}

// Runs after index_local_declarations, so a local name shadows an import of the same name and adds
// no entry. Imported entries are marked imported with signature_resolved false, and their ids are
// built from the source module.
void index_imports(ModuleDeclarationIndex& index, const syntax::ModuleAst& module) {
  TextSet seen;
  for (const auto& import : module.imports) {
    // Repeats are detected by name only. The first import of a name wins, even if a later one
    // comes from another module or has another kind.
    if (!seen.insert(import.name).second) continue;
    if (auto local = index.declaration_table.find(import.name);
        local != index.declaration_table.end() && !local->second.imported) {
      continue;
    }
    auto kind = import_declaration_kind(import.kind);
    // An import kind with no matching declaration kind is skipped without a diagnostic.
    if (!kind) continue;
    index.declaration_table.insert_or_assign(
        import.name, DeclarationEntry{make_declaration_id(*kind, import.from_module, import.name),
                                      {},
                                      std::nullopt,
                                      true,
                                      false,
                                      *kind});
  }
}

// Runs once every local and imported name is in the table, so parameter and output types can name
// any of them. A type that does not resolve leaves that input's type_ref, or the output type,
// absent.
void index_signatures(ModuleDeclarationIndex& index, const syntax::ModuleAst& module) {
  for (const auto& declaration : module.declarations) {
    const syntax::TextView name = declaration_name(declaration);
    // A define declaration records only its written type, as output_type. It has no inputs.
    if (const auto* define = declaration.as<syntax::DefineDecl>()) {
      auto output = try_resolve_type_reference(index, define->type.text);
      if (auto entry = index.declaration_table.find(name); entry != index.declaration_table.end()) {
        entry->second.output_type = std::move(output);
      }
      continue;
    }
    Signature signature = signature_of(declaration);
    if (signature.parameters == nullptr) continue;
    std::vector<DeclarationInput> inputs;
    inputs.reserve(signature.parameters->size());
    for (const auto& parameter : *signature.parameters) {
      inputs.push_back({parameter.name, try_resolve_type_reference(index, parameter.type.text)});
    }
    std::optional<std::string> output;
    // output_type points at an optional. Dereferencing it asks whether a `gives` type was written;
    // without one the output stays absent.
    if (*signature.output_type) {
      output = try_resolve_type_reference(index, (*signature.output_type)->text);
    }
    if (auto entry = index.declaration_table.find(name); entry != index.declaration_table.end()) {
      entry->second.inputs = std::move(inputs);
      entry->second.output_type = std::move(output);
    }
  }
}

// A type with variants becomes an enum holding its set of member names. Any other type, including
// one with neither variants nor fields, becomes a record through collect_field_contracts. A later
// type of the same id replaces the earlier one.
void index_types(ModuleDeclarationIndex& index, const syntax::ModuleAst& module) {
  for (const auto& declaration : module.declarations) {
    const auto* type = declaration.as<syntax::TypeDecl>();
    if (type == nullptr) continue;
    std::string id = make_declaration_id(DeclarationKind::type, index.module_name, type->name);
    if (!type->variants.empty()) {
      TextSet members;
      for (const auto& variant : type->variants) {
        // A repeated variant is reported at each extra occurrence, while the set keeps a single
        // member.
        if (!members.insert(variant.name).second) {
          report(index, air::DiagnosticCode::DuplicateEnumVariant,
                 fmt::format("duplicate enum member `{}`", variant.name),
                 ref_of(variant.source_ref, module));
        }
      }
      index.module_tables.enum_types.insert_or_assign(std::move(id), std::move(members));
    } else {
      FieldContractMap fields;
      fields.reserve(type->fields.size());
      collect_field_contracts(index, type->fields, fields, module.source_id);
      index.module_tables.record_types.insert_or_assign(std::move(id), std::move(fields));
    }
  }
}

// Checks each agent's callable_by clauses in order. The caller kind must be `strategy` or `agent`.
// Unqualified callers must be declared with that kind. Callers that resolve to the same ref are
// dropped as duplicates. Accepted refs and rules are stored under the agent's id, even when none
// are accepted.
void index_callable_by(ModuleDeclarationIndex& index, const syntax::ModuleAst& module) {
  for (const auto& declaration : module.declarations) {
    const auto* agent = declaration.as<syntax::AgentDecl>();
    if (agent == nullptr) continue;
    std::vector<air::AirCallableBy> rules;
    TextSet accepted;
    for (const auto& clause : agent->callable_by) {
      const std::string& kind_text = clause.caller_kind;
      air::SourceRef where = ref_of(clause.source_ref, module);
      const bool is_agent = kind_text == "agent";
      if (!is_agent && kind_text != "strategy") {
        report(index, air::DiagnosticCode::InvalidCallableByCallerKind,
               fmt::format("`callable_by` caller kind `{}` is not allowed; expected `strategy` or "
                           "`agent`",
                           kind_text),
               std::move(where));
        continue;
      }
      const DeclarationKind kind = is_agent ? DeclarationKind::agent : DeclarationKind::strategy;
      std::string caller_ref;
      // Module names hold dots, declaration names never do: split at the last one.
      if (auto dot = clause.caller.rfind('.'); dot != std::string::npos) {
        // A qualified caller such as "a.b.C" splits into module "a.b" and name "C". Its ref is
        // built directly and is not checked against any table here.
        caller_ref = make_declaration_id(kind, std::string_view(clause.caller).substr(0, dot),
                                         std::string_view(clause.caller).substr(dot + 1));
      } else {
        auto entry = index.declaration_table.find(clause.caller);
        if (entry == index.declaration_table.end()) {
          report(index, air::DiagnosticCode::UnknownCallableByCaller,
                 fmt::format("`callable_by {}` references unknown caller `{}`", kind_text,
                             clause.caller),
                 std::move(where));
          continue;
        }
        if (entry->second.kind != kind) {
          report(index, air::DiagnosticCode::UnknownCallableByCaller,
                 fmt::format("`callable_by {}` cannot reference `{}` because it is not a {}",
                             kind_text, clause.caller, kind_text),
                 std::move(where));
          continue;
        }
        caller_ref = entry->second.id;
      }
      // Duplicates are compared after resolution. A local name and its form qualified with this
      // module's name give the same id, so they count as duplicates.
      if (!accepted.insert(caller_ref).second) {
        report(index, air::DiagnosticCode::DuplicateCallableByRule,
               fmt::format("`{}` is declared more than once in `callable_by` for agent `{}`",
                           clause.caller, agent->name),
               std::move(where));
        continue;
      }
      rules.push_back(air::AirCallableBy{std::move(caller_ref), kind_text, std::move(where)});
    }
    std::string id = make_declaration_id(DeclarationKind::agent, index.module_name, agent->name);
    // The id is copied here and moved only on the next line, so both tables get the same key.
    index.module_tables.callable_by_callers.insert_or_assign(id, std::move(accepted));
    index.module_tables.callable_by_rules.insert_or_assign(std::move(id), std::move(rules));
  }
}

// Validates each tool's memory access clauses in order. Unknown memories, access texts other than
// read and write, and repeated (memory, access) pairs are reported and dropped. A missing
// capability is reported, but the access is still kept. Every tool gets an entry, even when it is
// empty.
void index_tool_memory_accesses(ModuleDeclarationIndex& index, const syntax::ModuleAst& module) {
  for (const auto& declaration : module.declarations) {
    const auto* tool = declaration.as<DeclarationAst::Tool>();
    if (tool == nullptr) continue;
    const syntax::CallableDecl& decl = tool->decl;
    std::vector<air::AirMemoryAccess> accesses;
    std::set<std::pair<std::string, std::string>> accepted;
    TextSet capabilities;
    for (const auto& capability : decl.required_capabilities) capabilities.insert(capability.text);
    for (const auto& clause : decl.memory_accesses) {
      air::SourceRef where = ref_of(clause.source_ref, module);
      auto memory_ref = resolve_memory_reference(index, clause.memory, where);
      // The memory is resolved before the access text is checked. A clause with both an unknown
      // memory and a bad access therefore reports only the memory.
      if (!memory_ref) continue;
      const bool read = clause.access == "read";
      if (!read && clause.access != "write") {
        report(index, air::DiagnosticCode::InvalidMemoryAccess,
               fmt::format("memory access `{}` is not supported; expected `read` or `write`",
                           clause.access),
               std::move(where));
        continue;
      }
      // The key pairs the resolved memory with the access text, so read and write on one memory
      // are two separate accesses.
      if (!accepted.emplace(*memory_ref, clause.access).second) {
        report(index, air::DiagnosticCode::DuplicateToolMemoryAccess,
               fmt::format("tool `{}` declares memory `{}` access `{}` more than once", decl.name,
                           clause.memory, clause.access),
               std::move(where));
        continue;
      }
      if (read && !capabilities.contains("memory_read")) {
        report(index, air::DiagnosticCode::MissingMemoryReadCapability,
               "`uses memory ... read` requires explicit `requires memory_read` on the tool",
               where);
      } else if (!read && !capabilities.contains("memory_write")) {
        report(index, air::DiagnosticCode::MissingMemoryWriteCapability,
               "`uses memory ... write` requires explicit `requires memory_write` on the tool",
               where);
      }
      accesses.push_back(
          air::AirMemoryAccess{std::move(*memory_ref), clause.access, std::move(where)});
    }
    index.module_tables.tool_memory_accesses.insert_or_assign(
        make_declaration_id(DeclarationKind::tool, index.module_name, decl.name),
        std::move(accesses));
  }
}

// Calls `visit` with the target of each call and parallel call in the statement, nested blocks
// included, until it returns true; whether it did. Nested blocks go on a work list, so depth
// costs no stack.
template <class Visit>
bool any_call_target(const StatementAst& statement, Visit visit) {
  // A work list walked from the back. Each block is pushed in reverse, so statements are visited
  // in source order: then-body before else-body, the first match case first, on_rejected before
  // on_expired.
  std::vector<const StatementAst*> pending{&statement};
  auto push_all = [&](const std::vector<StatementAst>& block) {
    for (auto it = block.rbegin(); it != block.rend(); ++it) pending.push_back(&*it);
  };
  while (!pending.empty()) {
    const StatementAst& current = *pending.back();
    pending.pop_back();
    // Only Call and Parallel statements report targets. Kinds not listed here add nothing and are
    // not searched further.
    if (const auto* call = current.as<StatementAst::Call>()) {
      if (visit(call->target)) return true;
    } else if (const auto* parallel = current.as<StatementAst::Parallel>()) {
      if (visit(parallel->target)) return true;
    } else if (const auto* branch = current.as<StatementAst::If>()) {
      push_all(branch->else_body);
      push_all(branch->then_body);
    } else if (const auto* match = current.as<StatementAst::Match>()) {
      for (auto it = match->cases.rbegin(); it != match->cases.rend(); ++it) push_all(it->body);
    } else if (const auto* loop = current.as<StatementAst::For>()) {
      push_all(loop->body);
    } else if (const auto* loop_while = current.as<StatementAst::While>()) {
      push_all(loop_while->body);
    } else if (const auto* approval = current.as<StatementAst::HumanApproval>()) {
      if (approval->on_rejected) push_all(*approval->on_rejected);
      if (approval->on_expired) push_all(*approval->on_expired);
    }
  }
  return false;
}

// Tools, agents and imported skills and strategies are effectful, and so is every declaration
// whose body calls an effectful one: the effects spread from callee to caller over the module's
// calls, each call followed once.
void index_effects(ModuleDeclarationIndex& index, const syntax::ModuleAst& module) {
  // The seeds are tools, agents, and imported skills and strategies. Local functions, skills and
  // strategies, and imported functions, become effectful only by calling an effectful declaration.
  TextSet effectful;
  for (const auto& [name, entry] : index.declaration_table) {
    const bool seeded =
        entry.kind == DeclarationKind::tool || entry.kind == DeclarationKind::agent ||
        (entry.imported &&
         (entry.kind == DeclarationKind::skill || entry.kind == DeclarationKind::strategy));
    if (seeded) effectful.insert(entry.id);
  }
  // The ids of the declarations with a body, and for each callee id the callers among them.
  std::vector<std::string> caller_ids;
  // The keys view ids held by declaration_table, which is not changed while this runs. A caller
  // may be listed more than once for a callee; the set insert below absorbs the repeat.
  std::unordered_map<std::string_view, std::vector<std::size_t>> callers_of;
  for (const auto& declaration : module.declarations) {
    const syntax::DoBlockAst* body = body_of(declaration);
    if (body == nullptr) continue;
    caller_ids.push_back(make_declaration_id(declaration_kind_of(declaration), index.module_name,
                                             declaration_name(declaration)));
    const std::size_t caller = caller_ids.size() - 1;
    for (const auto& statement : body->statements) {
      // Returning false keeps the walk going over every target. A target name not in the table is
      // ignored.
      any_call_target(statement, [&](std::string_view target) {
        const auto entry = index.declaration_table.find(target);
        if (entry != index.declaration_table.end()) callers_of[entry->second.id].push_back(caller);
        return false;
      });
    }
  }
  // An id is pushed only when it is first added to `effectful`, so each callee's callers are
  // visited at most once and call cycles end. For example, with tool T, function f calling T and
  // skill s calling f, T adds f, then f adds s.
  std::vector<std::string_view> spreading(effectful.begin(), effectful.end());
  while (!spreading.empty()) {
    const auto callers = callers_of.find(spreading.back());
    spreading.pop_back();
    if (callers == callers_of.end()) continue;
    for (const std::size_t caller : callers->second) {
      const auto [id, added] = effectful.insert(caller_ids[caller]);
      if (added) spreading.push_back(*id);
    }
  }
  index.effectful_ids = std::move(effectful);
}

}  // namespace

// Each field gets its table type, no constraints and no default, with the module's own position as
// its source. Without defaults, a fresh Approval construction must write all seven fields.
FieldContractMap collect_builtin_approval_fields(const syntax::ModuleAst& module) {
  FieldContractMap fields;
  fields.reserve(std::size(builtin_approval_fields));
  for (const auto& field : builtin_approval_fields) {
    fields.emplace(
        std::string(field.name),
        FieldContract{
            std::string(field.type_ref), {}, std::nullopt, ref_of(module.source_ref, module)});
  }
  return fields;
}

// Stops at the first call whose target name is in the table with an id in `ids`. A target not in
// the table counts as false.
bool calls_effectful_declaration(const StatementAst& statement,
                                 const DeclarationTable& declaration_table, const TextSet& ids) {
  return any_call_target(statement, [&](std::string_view target) {
    const auto entry = declaration_table.find(target);
    return entry != declaration_table.end() && ids.contains(entry->second.id);
  });
}

// The steps run in this order because each needs the ones before it. Locals come before imports
// for shadowing. Both come before signatures, types, callable_by and memory accesses, which
// resolve names in the table. Effects come last, because they read the finished table.
ModuleDeclarationIndex build_module_declaration_index(const syntax::ModuleAst& module) {
  ModuleDeclarationIndex index;
  index.module_name = module.name;
  index_local_declarations(index, module);
  index_imports(index, module);
  index_signatures(index, module);
  index.module_tables.record_types.emplace(std::string(builtin_approval_type_ref),
                                           collect_builtin_approval_fields(module));
  index_types(index, module);
  index_callable_by(index, module);
  index_tool_memory_accesses(index, module);
  index_effects(index, module);
  return index;
}

}  // namespace kavor::index
