// Converting the concrete tree of a source file into the module and its declarations.

#include "syntax/convert_declarations.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "syntax/arena.hpp"
#include "syntax/convert_body.hpp"
#include "syntax/syntax_hint.hpp"
#include "syntax/utf8.hpp"

namespace kavor::syntax {

namespace {

using Kind = ParseDiagnosticKind;

// `message` is one of the "unsupported ... CST node `{}`" templates.
void push_unsupported(ParseContext& context, TSNode node, std::string_view message) {
  // The node's kind is substituted into the caller's template at run time, which is why
  // `fmt::runtime` wraps it. Every converter below therefore reports the exact CST kind it did not
  // expect under the same UnsupportedSyntax kind.
  push_diagnostic(context, Kind::UnsupportedSyntax, node,
                  fmt::format(fmt::runtime(message), node_kind(node)));
}

// Reads the named fields in order, stopping at the first one missing.
template <std::size_t N>
std::optional<std::array<TextView, N>> required_field_texts(ParseContext& context, TSNode node,
                                                            const std::array<Field, N>& fields) {
  std::array<TextView, N> texts;
  // Fields are fetched strictly in the given order, and the loop returns at the first lookup that
  // fails. With {kind, name, from_module} and `name` absent, `from_module` is never read, so one
  // call produces at most one failed lookup.
  for (std::size_t i = 0; i < N; ++i) {
    auto text = required_field_text(context, node, fields[i]);
    if (!text) return std::nullopt;
    texts[i] = std::move(*text);
  }
  return texts;
}

// ---- module level -------------------------------------------------------------

struct ModuleState {
  // Filled by the first module declaration whose name could be read. It holds the name text and
  // the span of the whole declaration node. Whether it is set decides if imports and run limits
  // are in place, and whether the file yields a module at all.
  std::optional<std::pair<std::string, SourceSpan>> module_name;
  // Set after every local declaration node, even one whose conversion failed. Imports and run
  // limits that come later in the source are flagged by it.
  bool declaration_seen = false;
  // Set once a run limits block has been handled. A second block and any later import are reported
  // because of it.
  bool run_limits_seen = false;
  std::vector<ImportDecl> imports;
  // Clauses from every run limits block are gathered here, including blocks already reported as
  // misplaced or duplicate.
  std::vector<NamedValueAst> run_limits;
  // Holds borrowed boxes to arena nodes, in source order.
  std::vector<DeclarationAst> declarations;
};

// The two placement checks are independent, so one import can get both diagnostics. A misplaced
// import is still recorded; only a missing field drops it.
void convert_import(ParseContext& context, ModuleState& state, TSNode node) {
  if (!state.module_name) {
    push_diagnostic_str(context, Kind::MisplacedImport, node,
                        "imports must appear after the module declaration");
  }
  if (state.declaration_seen || state.run_limits_seen) {
    push_diagnostic_str(context, Kind::MisplacedImport, node,
                        "imports must appear before local declarations");
  }
  // Any of the three fields missing drops the import, after one diagnostic for the first gap.
  auto texts =
      required_field_texts<3>(context, node, {Field::kind, Field::name, Field::from_module});
  if (!texts) return;
  auto& [kind, name, from_module] = *texts;
  state.imports.push_back(
      ImportDecl{std::move(kind), std::move(name), std::move(from_module), span_for_node(node)});
}

// False when a clause could not be converted; the conversion of the source then ends.
bool convert_run_limits(ParseContext& context, ModuleState& state, TSNode node) {
  // One diagnostic covers a second block, a block after a local declaration, and a block before
  // the module declaration. Processing continues afterwards, so the clauses are still collected.
  if (state.run_limits_seen || state.declaration_seen || !state.module_name) {
    push_diagnostic_str(context, Kind::InvalidRunLimitsBlock, node,
                        "a single limits run block must follow imports and precede declarations");
  }
  // Only run_limit_clause children count; any other child is passed over without a diagnostic.
  for (TSNode clause : children(context, node)) {
    if (!node_is(clause, Sym::run_limit_clause)) continue;
    auto limit = convert_argument(context, clause);
    // This is the only top-level failure that aborts the file. A `false` here makes
    // convert_source_file return nothing, whereas a failed declaration is merely left out.
    if (!limit) return false;
    state.run_limits.push_back(std::move(*limit));
  }
  // Marked as seen even when the block had no clauses, so a later block is still reported as a
  // duplicate.
  state.run_limits_seen = true;
  // The check looks at the accumulated list, not at this block. An empty second block after a
  // non-empty first one is therefore reported only as misplaced, never as empty.
  if (state.run_limits.empty()) {
    push_diagnostic_str(context, Kind::InvalidRunLimitsBlock, node,
                        "limits run requires at least one limit");
  }
  return true;
}

// Type and value are checked before the name. The type stays as source text, while the value
// becomes an expression.
std::optional<DefineDecl> convert_define(ParseContext& context, TSNode node) {
  const std::optional<TSNode> type = child_by_field(node, Field::type);
  const std::optional<TSNode> value = child_by_field(node, Field::value);
  if (!type || !value) {
    // Only one missing field is reported: "type" wins when both are absent.
    push_missing_field(context, node, !type ? "type" : "value");
    return std::nullopt;
  }
  auto name = required_field_text(context, node, Field::name);
  if (!name) return std::nullopt;
  TextSpan type_span = node_text_with_source_ref(context, *type);
  auto expression = convert_expression(context, *value);
  if (!expression) return std::nullopt;
  return DefineDecl{std::move(*name), std::move(type_span), std::move(*expression),
                    span_for_node(node)};
}

// Serves both type and enum declarations. Fields and variants are gathered from the children
// whichever keyword was used.
std::optional<TypeDecl> convert_type(ParseContext& context, TSNode node) {
  auto name = required_field_text(context, node, Field::name);
  if (!name) return std::nullopt;
  std::vector<FieldDecl> fields;
  std::vector<EnumVariantDecl> variants;
  for (TSNode child : children(context, node)) {
    if (node_is(child, Sym::field_declaration)) {
      // A field or variant that fails to convert is left out, while the rest of the type is still
      // returned.
      if (auto field = convert_field_declaration(context, child))
        fields.push_back(std::move(*field));
    } else if (node_is(child, Sym::enum_variant)) {
      if (auto variant = convert_enum_variant(context, child))
        variants.push_back(std::move(*variant));
    }
  }
  return TypeDecl{std::move(*name), std::move(fields), std::move(variants), span_for_node(node)};
}

// Puts a converted declaration into the arena and the module's list.
template <class Wrap, class Decl>
void append_wrapped_declaration(ParseContext& context, ModuleState& state,
                                std::optional<Decl> decl) {
  // An empty optional means the conversion failed. Nothing is appended, but the caller still marks
  // a declaration as seen.
  if (!decl) return;
  // The arena holds the node, and the module's list only borrows it. `Wrap` is built from `Decl`,
  // which lets functions and tools both carry a CallableDecl yet land as distinct declaration
  // kinds.
  Wrap* node = context.arena->make<Wrap>(Wrap{std::move(*decl)});
  state.declarations.push_back(DeclarationAst{NodeBox<Wrap>::borrowed(node)});
}

template <class Decl>
void append_declaration(ParseContext& context, ModuleState& state, std::optional<Decl> decl) {
  // For declarations whose own type is the list entry, so no separate wrapper type is needed.
  append_wrapped_declaration<Decl, Decl>(context, state, std::move(decl));
}

// ---- clauses ------------------------------------------------------------------

std::optional<ParameterDecl> convert_parameter(ParseContext& context, TSNode node) {
  // The type is checked before the name, and it is kept as source text with its location rather
  // than parsed.
  const std::optional<TSNode> type = child_by_field(node, Field::type);
  if (!type) {
    push_missing_field(context, node, Field::type);
    return std::nullopt;
  }
  auto name = required_field_text(context, node, Field::name);
  if (!name) return std::nullopt;
  return ParameterDecl{std::move(*name), node_text_with_source_ref(context, *type),
                       span_for_node(node)};
}

std::vector<ParameterDecl> convert_parameter_list(ParseContext& context, TSNode node) {
  return collect_children_of_kind(context, node, Sym::parameter, convert_parameter);
}

// Used for `gives` clauses. The type child is kept as source text; a missing one reports the field
// and gives nothing.
std::optional<TextSpan> convert_type_ref(ParseContext& context, TSNode node) {
  const std::optional<TSNode> type = child_by_field(node, Field::type);
  if (!type) {
    push_missing_field(context, node, Field::type);
    return std::nullopt;
  }
  return node_text_with_source_ref(context, *type);
}

// The clause's Text decoded and trimmed; absent when missing, undecodable or blank.
std::optional<TextView> convert_trimmed_text(ParseContext& context, TSNode node, bool& blank) {
  // Reset first, so every failure path except the empty-after-trim one leaves `blank` false.
  // Callers use it to tell "empty" apart from "invalid".
  blank = false;
  const std::optional<TSNode> value = child_by_field(node, Field::value);
  if (!value) {
    push_missing_field(context, node, Field::value);
    return std::nullopt;
  }
  // decode_text_literal already reports InvalidTextEscape when decoding fails, so this path adds
  // no diagnostic of its own.
  auto decoded = decode_text_literal(context, *value);
  if (!decoded) return std::nullopt;
  const std::string_view trimmed = trim_white_space(*decoded);
  // Text of only white space, such as "   ", trims to empty. That sets `blank` and returns nothing
  // without a diagnostic, leaving it to the caller whether blank text is an error.
  if (trimmed.empty()) {
    blank = true;
    return std::nullopt;
  }
  // `trimmed` points into the local `decoded` string, so it goes through keep_text rather than
  // being returned as a view.
  return keep_text(context, trimmed);
}

std::optional<TextView> convert_description_clause(ParseContext& context, TSNode node) {
  bool blank = false;
  // The `blank` flag is ignored here, so a blank description simply ends up absent with no
  // diagnostic.
  return convert_trimmed_text(context, node, blank);
}

std::optional<UseDecl> convert_use_clause(ParseContext& context, TSNode node) {
  auto target = required_field_text(context, node, Field::target);
  if (!target) return std::nullopt;
  return UseDecl{std::move(*target), span_for_node(node)};
}

std::optional<MemoryAccessDecl> convert_memory_access(ParseContext& context, TSNode node) {
  auto texts = required_field_texts<2>(context, node, {Field::memory, Field::access});
  if (!texts) return std::nullopt;
  // Index 0 is `memory` and index 1 is `access`, following the order of the field list passed
  // above.
  return MemoryAccessDecl{std::move((*texts)[0]), std::move((*texts)[1]), span_for_node(node)};
}

std::optional<CallableByDecl> convert_callable_by(ParseContext& context, TSNode node) {
  auto texts = required_field_texts<2>(context, node, {Field::caller_kind, Field::caller});
  if (!texts) return std::nullopt;
  // Index 0 is `caller_kind` and index 1 is `caller`, following the field order passed above.
  return CallableByDecl{std::move((*texts)[0]), std::move((*texts)[1]), span_for_node(node)};
}

DoBlockAst convert_do_block(ParseContext& context, TSNode node) {
  return DoBlockAst{convert_block(context, node), span_for_node(node)};
}

// Only direct children of `kind` are taken, each as source text with its location. Every other
// child is ignored silently.
std::vector<TextSpan> collect_names(ParseContext& context, TSNode node, Sym kind) {
  std::vector<TextSpan> names;
  for (TSNode child : children(context, node)) {
    if (node_is(child, kind)) names.push_back(node_text_with_source_ref(context, child));
  }
  return names;
}

std::vector<TextSpan> collect_value_names(ParseContext& context, TSNode node) {
  return collect_names(context, node, Sym::value_identifier);
}

std::vector<TextSpan> collect_secret_names(ParseContext& context, TSNode node) {
  return collect_names(context, node, Sym::secret_identifier);
}

std::optional<FailureHandlerDecl> convert_failure_handler(ParseContext& context, TSNode node) {
  const TSSymbol kind = ts_node_symbol(node);
  // A fallback needs a target; if it is missing, the handler is dropped.
  if (kind == symbol_id(Sym::fallback_statement)) {
    auto target = required_field_text(context, node, Field::target);
    if (!target) return std::nullopt;
    return FailureHandlerDecl{
        FailureHandlerDecl::Fallback{std::move(*target), span_for_node(node)}};
  }
  if (kind == symbol_id(Sym::stop_statement))
    return FailureHandlerDecl{FailureHandlerDecl::Stop{span_for_node(node)}};
  // convert_on_failure hands every child here, including the family node it already read through
  // its field. That node is skipped so it is not misreported as unsupported.
  if (kind == symbol_id(Sym::failure_family)) return std::nullopt;
  push_unsupported(context, node, "unsupported failure CST node `{}`");
  return std::nullopt;
}

std::optional<OnFailureDecl> convert_on_failure(ParseContext& context, TSNode node) {
  // Without a family the whole clause is dropped. Handlers that fail to convert are left out of
  // the list.
  auto family = required_field_text(context, node, Field::family);
  if (!family) return std::nullopt;
  std::vector<FailureHandlerDecl> handlers;
  for (TSNode child : children(context, node)) {
    if (auto handler = convert_failure_handler(context, child))
      handlers.push_back(std::move(*handler));
  }
  return OnFailureDecl{std::move(*family), std::move(handlers), span_for_node(node)};
}

void check_do_block(ParseContext& context, TSNode node, std::string_view word,
                    const std::string& name, const std::optional<DoBlockAst>& do_block) {
  // Only an absent do block is reported. `word` names the declaration kind in the message, for
  // example "skill `plan` requires an explicit `do` block".
  if (do_block) return;
  push_diagnostic(
      context, Kind::MissingDoBlock, node,
      fmt::format("{} `{}` requires an explicit `do` block in executable Kavor v0.1", word, name));
}

// The clauses that function, tool, skill, agent and strategy declarations share.
template <class Decl>
bool convert_common_clause(ParseContext& context, Decl& decl, TSNode child, TSSymbol kind) {
  // A `true` return tells the caller this clause was handled so it can move on; `false` lets the
  // caller try its own clause kinds. Several `takes` clauses add up their parameters. Later
  // `gives` and description clauses overwrite earlier ones, and a failed later one resets the
  // value to empty.
  if (kind == symbol_id(Sym::takes_clause)) {
    auto parameters = convert_parameter_list(context, child);
    for (auto& parameter : parameters) decl.parameters.push_back(std::move(parameter));
  } else if (kind == symbol_id(Sym::gives_clause)) {
    decl.output_type = convert_type_ref(context, child);
  } else if (kind == symbol_id(Sym::description_clause)) {
    decl.description = convert_description_clause(context, child);
  } else {
    return false;
  }
  return true;
}

// uses and memory scope clauses of skills, agents and strategies.
template <class Decl>
bool convert_governed_clause(ParseContext& context, Decl& decl, TSNode child, TSSymbol kind) {
  // Both clause kinds append; a clause that fails to convert is dropped without stopping the
  // declaration.
  if (kind == symbol_id(Sym::uses_clause)) {
    if (auto use = convert_use_clause(context, child)) decl.uses.push_back(std::move(*use));
  } else if (kind == symbol_id(Sym::memory_scope_clause)) {
    if (auto scope = convert_memory_access(context, child))
      decl.memory_scopes.push_back(std::move(*scope));
  } else {
    return false;
  }
  return true;
}

}  // namespace

// ---- entry points -------------------------------------------------------------

std::optional<FieldDecl> convert_field_declaration(ParseContext& context, TSNode node) {
  // The type is checked first, then every constraint, then the default, and the name last. Any
  // failed constraint or default fails the whole field.
  const std::optional<TSNode> type = child_by_field(node, Field::type);
  if (!type) {
    push_missing_field(context, node, Field::type);
    return std::nullopt;
  }
  std::vector<FieldConstraintDecl> constraints;
  for (TSNode constraint : children(context, node)) {
    if (!node_is(constraint, Sym::field_constraint)) continue;
    // Each constraint needs a value and a kind, looked up in that order. Either one missing fails
    // the field.
    const std::optional<TSNode> value = child_by_field(constraint, Field::value);
    if (!value) {
      push_missing_field(context, constraint, Field::value);
      return std::nullopt;
    }
    auto kind = required_field_text(context, constraint, Field::kind);
    if (!kind) return std::nullopt;
    TextView value_text;
    // A string literal value has its escapes decoded. Any other value, such as a number, is kept
    // as its raw source text.
    if (node_is(*value, Sym::string)) {
      auto decoded = decode_text_literal(context, *value);
      if (!decoded) return std::nullopt;
      value_text = keep_text(context, *decoded);
    } else {
      value_text = kept_node_text(context, *value);
    }
    std::optional<TextView> upper;
    // The upper bound is optional and always kept as raw source text.
    if (auto upper_node = child_by_field(constraint, Field::upper))
      upper = kept_node_text(context, *upper_node);
    constraints.push_back(FieldConstraintDecl{std::move(*kind), std::move(value_text),
                                              std::move(upper), span_for_node(constraint)});
  }
  std::optional<ExpressionAst> default_value;
  // The default is optional, but when it is present and fails to convert, the field fails as well.
  if (auto default_node = child_by_field(node, Field::default_)) {
    default_value = convert_expression(context, *default_node);
    if (!default_value) return std::nullopt;
  }
  // Because the name is read last, a missing name is reported only after the constraints and
  // default converted without error.
  auto name = required_field_text(context, node, Field::name);
  if (!name) return std::nullopt;
  return FieldDecl{std::move(*name), node_text_with_source_ref(context, *type),
                   std::move(constraints), std::move(default_value), span_for_node(node)};
}

std::optional<EnumVariantDecl> convert_enum_variant(ParseContext& context, TSNode node) {
  auto name = required_field_text(context, node, Field::name);
  if (!name) return std::nullopt;
  return EnumVariantDecl{std::move(*name), span_for_node(node)};
}

// Shared by functions and tools. Once the name is read the result is always produced, with
// problems inside reported as diagnostics.
std::optional<CallableDecl> convert_callable_body(ParseContext& context, TSNode node,
                                                  std::string_view declaration_word,
                                                  bool do_block_required) {
  auto name = required_field_text(context, node, Field::name);
  if (!name) return std::nullopt;
  CallableDecl decl;
  decl.name = std::move(*name);
  for (TSNode child : children(context, node)) {
    const TSSymbol kind = ts_node_symbol(child);
    // symbol_identifier children are skipped without a diagnostic. Common clauses are handled
    // before the callable-only ones.
    if (kind == symbol_id(Sym::symbol_identifier) ||
        convert_common_clause(context, decl, child, kind))
      continue;
    if (kind == symbol_id(Sym::do_block)) {
      // A second do block replaces the first.
      decl.do_block = convert_do_block(context, child);
    } else if (kind == symbol_id(Sym::requires_clause)) {
      for (auto& span : collect_value_names(context, child))
        decl.required_capabilities.push_back(std::move(span));
    } else if (kind == symbol_id(Sym::secrets_clause)) {
      for (auto& span : collect_secret_names(context, child))
        decl.required_secrets.push_back(std::move(span));
    } else if (kind == symbol_id(Sym::tool_memory_access_clause)) {
      if (auto access = convert_memory_access(context, child))
        decl.memory_accesses.push_back(std::move(*access));
    } else {
      push_unsupported(context, child, "unsupported callable CST node `{}`");
    }
  }
  // `declaration_word` appears only in the MissingDoBlock message. Tools pass `false` and are
  // never checked.
  if (do_block_required) check_do_block(context, node, declaration_word, decl.name, decl.do_block);
  decl.source_ref = span_for_node(node);
  return decl;
}

// Common clauses come first, then uses and memory scope clauses, then skill-only ones. A skill
// always needs a do block.
std::optional<SkillDecl> convert_skill_declaration(ParseContext& context, TSNode node) {
  auto name = required_field_text(context, node, Field::name);
  if (!name) return std::nullopt;
  SkillDecl decl;
  decl.name = std::move(*name);
  for (TSNode child : children(context, node)) {
    const TSSymbol kind = ts_node_symbol(child);
    if (kind == symbol_id(Sym::symbol_identifier) ||
        convert_common_clause(context, decl, child, kind) ||
        convert_governed_clause(context, decl, child, kind)) {
      continue;
    }
    if (kind == symbol_id(Sym::do_block)) {
      decl.do_block = convert_do_block(context, child);
    } else if (kind == symbol_id(Sym::on_failure_clause)) {
      // A later on-failure clause replaces an earlier one, and a failed one leaves it empty.
      decl.on_failure = convert_on_failure(context, child);
    } else {
      push_unsupported(context, child, "unsupported skill CST node `{}`");
    }
  }
  check_do_block(context, node, "skill", decl.name, decl.do_block);
  decl.source_ref = span_for_node(node);
  return decl;
}

std::optional<AgentDecl> convert_agent_declaration(ParseContext& context, TSNode node) {
  auto name = required_field_text(context, node, Field::name);
  if (!name) return std::nullopt;
  AgentDecl decl;
  decl.name = std::move(*name);
  // Tracks whether any responsibility clause appeared, whatever its content, so the three
  // responsibility diagnostics never overlap.
  bool responsibility_seen = false;
  for (TSNode child : children(context, node)) {
    const TSSymbol kind = ts_node_symbol(child);
    if (kind == symbol_id(Sym::symbol_identifier) ||
        convert_common_clause(context, decl, child, kind) ||
        convert_governed_clause(context, decl, child, kind)) {
      continue;
    }
    if (kind == symbol_id(Sym::callable_by_clause)) {
      if (auto rule = convert_callable_by(context, child))
        decl.callable_by.push_back(std::move(*rule));
    } else if (kind == symbol_id(Sym::responsibility_clause)) {
      // Only the first responsibility clause is used; each later one is reported and skipped.
      if (responsibility_seen) {
        push_diagnostic(
            context, Kind::DuplicateResponsibility, child,
            fmt::format("agent `{}` must declare responsibility exactly once", decl.name));
        continue;
      }
      // This is set before converting. A blank or undecodable first clause still counts as
      // present, so MissingResponsibility is not reported on top of its own diagnostic.
      responsibility_seen = true;
      bool blank = false;
      if (auto text = convert_trimmed_text(context, child, blank)) {
        decl.responsibility = std::move(*text);
      } else if (blank) {
        push_diagnostic(context, Kind::EmptyResponsibility, child,
                        fmt::format("agent `{}` responsibility must not be empty", decl.name));
      }
    } else {
      push_unsupported(context, child, "unsupported agent CST node `{}`");
    }
  }
  // Raised only when no responsibility clause appeared at all. Agents have no do-block
  // requirement.
  if (!responsibility_seen) {
    push_diagnostic(context, Kind::MissingResponsibility, node,
                    fmt::format("agent `{}` must declare a non-empty responsibility", decl.name));
  }
  decl.source_ref = span_for_node(node);
  return decl;
}

// Like a skill but without on-failure clauses; a do block is required.
std::optional<StrategyDecl> convert_strategy_declaration(ParseContext& context, TSNode node) {
  auto name = required_field_text(context, node, Field::name);
  if (!name) return std::nullopt;
  StrategyDecl decl;
  decl.name = std::move(*name);
  for (TSNode child : children(context, node)) {
    const TSSymbol kind = ts_node_symbol(child);
    if (kind == symbol_id(Sym::symbol_identifier) ||
        convert_common_clause(context, decl, child, kind) ||
        convert_governed_clause(context, decl, child, kind)) {
      continue;
    }
    if (kind == symbol_id(Sym::do_block)) {
      decl.do_block = convert_do_block(context, child);
    } else {
      push_unsupported(context, child, "unsupported strategy CST node `{}`");
    }
  }
  check_do_block(context, node, "strategy", decl.name, decl.do_block);
  decl.source_ref = span_for_node(node);
  return decl;
}

namespace {

std::optional<TriggerOnDecl> convert_trigger_on(ParseContext& context, TSNode node) {
  std::optional<ExpressionAst> value;
  // The value is optional and converted before the kind is read. A value that fails to convert is
  // left absent instead of failing the clause.
  if (auto value_node = child_by_field(node, Field::value))
    value = convert_expression(context, *value_node);
  auto kind = required_field_text(context, node, Field::kind);
  if (!kind) return std::nullopt;
  std::optional<TextView> detail;
  if (auto detail_node = child_by_field(node, Field::detail))
    detail = kept_node_text(context, *detail_node);
  return TriggerOnDecl{std::move(*kind), std::move(detail), std::move(value), span_for_node(node)};
}

std::optional<TriggerRunsDecl> convert_trigger_runs(ParseContext& context, TSNode node) {
  // Index 0 is `target_kind` and index 1 is `target`.
  auto texts = required_field_texts<2>(context, node, {Field::target_kind, Field::target});
  if (!texts) return std::nullopt;
  return TriggerRunsDecl{std::move((*texts)[0]), std::move((*texts)[1]), span_for_node(node)};
}

std::optional<NamedValueAst> convert_trigger_limit(ParseContext& context, TSNode node) {
  // Gives convert_argument the per-node converter shape that collect_children_of_kind takes.
  return convert_argument(context, node);
}

}  // namespace

std::optional<TriggerDecl> convert_trigger_declaration(ParseContext& context, TSNode node) {
  auto name = required_field_text(context, node, Field::name);
  if (!name) return std::nullopt;
  TriggerDecl decl;
  decl.name = std::move(*name);
  for (TSNode child : children(context, node)) {
    const TSSymbol kind = ts_node_symbol(child);
    // Unlike the other declarations, a trigger takes none of the common clauses; every other child
    // kind is either handled below or reported.
    if (kind == symbol_id(Sym::symbol_identifier)) continue;
    if (kind == symbol_id(Sym::call_argument_clause)) {
      // Arguments accumulate, and failed ones are dropped.
      if (auto argument = convert_argument(context, child))
        decl.arguments.push_back(std::move(*argument));
    } else if (kind == symbol_id(Sym::trigger_limits_block)) {
      // A later limits block replaces an earlier one. Only trigger_limit_clause children of the
      // block are converted.
      decl.limits =
          TriggerLimitsDecl{collect_children_of_kind(context, child, Sym::trigger_limit_clause,
                                                     convert_trigger_limit),
                            span_for_node(child)};
    } else if (kind == symbol_id(Sym::trigger_runs_clause)) {
      // Like `on`, a later runs clause overwrites an earlier one, and a failed conversion leaves
      // the field empty.
      decl.runs = convert_trigger_runs(context, child);
    } else if (kind == symbol_id(Sym::trigger_on_clause)) {
      decl.on = convert_trigger_on(context, child);
    } else {
      push_unsupported(context, child, "unsupported trigger CST node `{}`");
    }
  }
  decl.source_ref = span_for_node(node);
  return decl;
}

std::optional<ModuleAst> convert_source_file(ParseContext& context, TSNode root) {
  // Any error node in the tree stops conversion before the walk. Exactly one SyntaxError is
  // pushed, with a hint built from the whole source text.
  if (ts_node_has_error(root)) {
    push_diagnostic_str(context, Kind::SyntaxError, root, syntax_error_hint(context.source_text));
    return std::nullopt;
  }
  ModuleState state;
  // Each named child adds at most one declaration, so this count is an upper bound.
  state.declarations.reserve(ts_node_named_child_count(root));
  // Children are visited in source order, and the placement checks on `state` depend on that
  // order.
  for (TSNode node : children(context, root)) {
    const TSSymbol kind = ts_node_symbol(node);
    if (kind == symbol_id(Sym::module_declaration)) {
      // A second module declaration is reported and the first name is kept. If the first one had
      // no readable name, a later declaration can still supply it.
      if (state.module_name) {
        push_diagnostic_str(context, Kind::DuplicateModuleDeclaration, node,
                            "Kavor v0.1 accepts a single module declaration");
      } else if (auto name = required_field_text(context, node, Field::name)) {
        state.module_name.emplace(std::move(*name), span_for_node(node));
      }
    } else if (kind == symbol_id(Sym::import_declaration)) {
      convert_import(context, state, node);
    } else if (kind == symbol_id(Sym::run_limits_declaration)) {
      // Only a failed run limit clause ends the whole file early.
      if (!convert_run_limits(context, state, node)) return std::nullopt;
    } else if (kind == symbol_id(Sym::define_declaration)) {
      append_declaration(context, state, convert_define(context, node));
      // Marked even when conversion failed, so a broken declaration still makes later imports and
      // run limits misplaced.
      state.declaration_seen = true;
    } else if (kind == symbol_id(Sym::memory_declaration)) {
      // A memory declaration carries only a name and a span, so it is built in place here. A
      // missing name drops it.
      if (auto name = required_field_text(context, node, Field::name)) {
        state.declarations.push_back(DeclarationAst{NodeBox<MemoryDecl>::borrowed(
            context.arena->make<MemoryDecl>(MemoryDecl{std::move(*name), span_for_node(node)}))});
      }
      state.declaration_seen = true;
    } else if (kind == symbol_id(Sym::type_declaration) ||
               kind == symbol_id(Sym::enum_declaration)) {
      // Type and enum declarations share one converter.
      append_declaration(context, state, convert_type(context, node));
      state.declaration_seen = true;
    } else if (kind == symbol_id(Sym::function_declaration)) {
      // Functions must have a do block, and tools need not.
      append_wrapped_declaration<DeclarationAst::Function>(
          context, state, convert_callable_body(context, node, "function", true));
      state.declaration_seen = true;
    } else if (kind == symbol_id(Sym::tool_declaration)) {
      append_wrapped_declaration<DeclarationAst::Tool>(
          context, state, convert_callable_body(context, node, "tool", false));
      state.declaration_seen = true;
    } else if (kind == symbol_id(Sym::skill_declaration)) {
      append_declaration(context, state, convert_skill_declaration(context, node));
      state.declaration_seen = true;
    } else if (kind == symbol_id(Sym::agent_declaration)) {
      append_declaration(context, state, convert_agent_declaration(context, node));
      state.declaration_seen = true;
    } else if (kind == symbol_id(Sym::strategy_declaration)) {
      append_declaration(context, state, convert_strategy_declaration(context, node));
      state.declaration_seen = true;
    } else if (kind == symbol_id(Sym::trigger_declaration)) {
      append_declaration(context, state, convert_trigger_declaration(context, node));
      state.declaration_seen = true;
    } else {
      // An unknown top-level node is reported and the walk goes on with the next one.
      push_diagnostic(context, Kind::UnsupportedSyntax, node,
                      fmt::format("unsupported top-level CST node `{}`", node_kind(node)));
    }
  }
  // Checked after the walk, so diagnostics from the rest of the file are still collected before
  // the module is refused.
  if (!state.module_name) {
    push_diagnostic_str(context, Kind::MissingModuleDeclaration, root,
                        "Kavor v0.1 source requires a module declaration");
    return std::nullopt;
  }
  trim(state.imports);
  trim(state.run_limits);
  trim(state.declarations);
  // The arena that holds every node the declarations borrow is handed to the module along with
  // them.
  return ModuleAst{SourceFile(context.source_id, context.source_text),
                   std::move(state.module_name->first),
                   std::move(state.module_name->second),
                   std::move(state.imports),
                   std::move(state.run_limits),
                   std::move(state.declarations),
                   context.arena};
}

}  // namespace kavor::syntax
