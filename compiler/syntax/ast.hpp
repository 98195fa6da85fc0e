#pragma once

// The syntax tree of one Kavor source: module, imports, run limits and declarations.
// Nested nodes and the characters of every text live in the module's arena, which copies
// of the module share. Nothing points back into the concrete syntax tree.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "air/source_ref.hpp"
#include "syntax/ast_common.hpp"
#include "syntax/expression_ast.hpp"
#include "syntax/node_box.hpp"
#include "syntax/statement_ast.hpp"
#include "syntax/text_view.hpp"

namespace kavor::syntax {

class SyntaxArena;

struct ImportDecl {
  TextView kind;
  TextView name;
  TextView from_module;
  SourceSpan source_ref;
};

struct DefineDecl {
  TextView name;
  TextSpan type;
  ExpressionAst value;
  SourceSpan source_ref;
};

struct MemoryDecl {
  TextView name;
  SourceSpan source_ref;
};

struct FieldConstraintDecl {
  TextView kind;   // "format", "length", "min" or "max"
  TextView value;  // decoded for format, digits otherwise
  std::optional<TextView> upper;
  SourceSpan source_ref;
};

struct FieldDecl {
  TextView name;
  TextSpan type;
  std::vector<FieldConstraintDecl> constraints;
  std::optional<ExpressionAst> default_value;  // the `default` field
  SourceSpan source_ref;
};

struct EnumVariantDecl {
  TextView name;
  SourceSpan source_ref;
};

// A record type has fields and no variants, an enum variants and no fields.
struct TypeDecl {
  TextView name;
  std::vector<FieldDecl> fields;
  std::vector<EnumVariantDecl> variants;
  SourceSpan source_ref;
};

struct ParameterDecl {
  TextView name;
  TextSpan type;
  SourceSpan source_ref;
};

struct MemoryAccessDecl {
  TextView memory;
  TextView access;
  SourceSpan source_ref;
};

struct UseDecl {
  TextView target;
  SourceSpan source_ref;
};

struct CallableByDecl {
  TextView caller_kind;
  TextView caller;
  SourceSpan source_ref;
};

struct DoBlockAst {
  std::vector<StatementAst> statements;
  SourceSpan source_ref;
};

// A function or a tool.
struct CallableDecl {
  TextView name;
  std::optional<TextView> description;
  std::vector<ParameterDecl> parameters;
  std::optional<TextSpan> output_type;
  std::vector<TextSpan> required_capabilities;
  std::vector<TextSpan> required_secrets;
  std::vector<MemoryAccessDecl> memory_accesses;
  std::optional<DoBlockAst> do_block;
  SourceSpan source_ref;
};

struct FailureHandlerDecl {
  struct Fallback {
    TextView target;
    SourceSpan source_ref;
  };
  struct Stop {
    SourceSpan source_ref;
  };
  std::variant<Fallback, Stop> handler;
};

struct OnFailureDecl {
  TextView family;  // "authority", "business", "handler" or "provider"
  std::vector<FailureHandlerDecl> handlers;
  SourceSpan source_ref;
};

struct SkillDecl {
  TextView name;
  std::optional<TextView> description;
  std::vector<ParameterDecl> parameters;
  std::optional<TextSpan> output_type;
  std::vector<UseDecl> uses;
  std::vector<MemoryAccessDecl> memory_scopes;
  std::optional<DoBlockAst> do_block;
  std::optional<OnFailureDecl> on_failure;
  SourceSpan source_ref;
};

struct AgentDecl {
  TextView name;
  std::optional<TextView> description;
  TextView responsibility;  // decoded and trimmed; empty when none was accepted
  std::vector<ParameterDecl> parameters;
  std::optional<TextSpan> output_type;
  std::vector<UseDecl> uses;
  std::vector<CallableByDecl> callable_by;
  std::vector<MemoryAccessDecl> memory_scopes;
  SourceSpan source_ref;
};

struct StrategyDecl {
  TextView name;
  std::optional<TextView> description;
  std::vector<ParameterDecl> parameters;
  std::optional<TextSpan> output_type;
  std::vector<UseDecl> uses;
  std::vector<MemoryAccessDecl> memory_scopes;
  std::optional<DoBlockAst> do_block;
  SourceSpan source_ref;
};

struct TriggerOnDecl {
  TextView kind;
  std::optional<TextView> detail;
  std::optional<ExpressionAst> value;
  SourceSpan source_ref;
};

struct TriggerRunsDecl {
  TextView target_kind;
  TextView target;
  SourceSpan source_ref;
};

struct TriggerLimitsDecl {
  std::vector<NamedValueAst> limits;
  SourceSpan source_ref;
};

struct TriggerDecl {
  TextView name;
  std::optional<TriggerOnDecl> on;
  std::optional<TriggerRunsDecl> runs;
  std::vector<NamedValueAst> arguments;
  std::optional<TriggerLimitsDecl> limits;
  SourceSpan source_ref;
};

// One top-level declaration. The alternative index is the variant number:
// 0 Define, 1 Memory, 2 Type, 3 Function, 4 Tool, 5 Skill, 6 Agent, 7 Strategy, 8 Trigger.
struct DeclarationAst {
  enum class Kind : std::uint8_t {
    Define,
    Memory,
    Type,
    Function,
    Tool,
    Skill,
    Agent,
    Strategy,
    Trigger
  };

  // Function and Tool share CallableDecl, so they are told apart by wrapper types.
  struct Function {
    CallableDecl decl;
  };
  struct Tool {
    CallableDecl decl;
  };

  // Each declaration sits behind a box, which visit, is and as unwrap.
  std::variant<NodeBox<DefineDecl>, NodeBox<MemoryDecl>, NodeBox<TypeDecl>, NodeBox<Function>,
               NodeBox<Tool>, NodeBox<SkillDecl>, NodeBox<AgentDecl>, NodeBox<StrategyDecl>,
               NodeBox<TriggerDecl>>
      value;

  Kind kind() const { return static_cast<Kind>(value.index()); }

  // Calls f with the declaration held (Function and Tool as their wrappers).
  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit([&f](const auto& held) -> decltype(auto) { return f(*held); }, value);
  }
  template <class T>
  [[nodiscard]] bool is() const noexcept {
    return std::holds_alternative<NodeBox<T>>(value);
  }
  template <class T>
  [[nodiscard]] const T* as() const noexcept {
    const auto* held = std::get_if<NodeBox<T>>(&value);
    return held != nullptr ? held->get() : nullptr;
  }
  const SourceSpan& source_ref() const;
};

struct ModuleAst {
  SourceFile source_id;   // names the source and places every SourceSpan of the tree
  std::string name;       // dotted, as written
  SourceSpan source_ref;  // the accepted module declaration
  std::vector<ImportDecl> imports;
  std::vector<NamedValueAst> run_limits;
  std::vector<DeclarationAst> declarations;
  // Keeps the nodes of the tree alive; shared by copies of the module.
  std::shared_ptr<const SyntaxArena> arena;
};

// What parse_source gives: module is present exactly when diagnostics is empty.
struct ParseOutcome {
  std::vector<ParseDiagnostic> diagnostics;
  std::optional<ModuleAst> module;
};

}  // namespace kavor::syntax
