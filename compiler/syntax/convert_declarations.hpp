#pragma once

// Converters of the module level and of every declaration kind.

#include <tree_sitter/api.h>

#include <optional>
#include <string_view>

#include "syntax/ast.hpp"
#include "syntax/context.hpp"

namespace kavor::syntax {

// The whole source file; nothing only after at least one diagnostic was pushed.
std::optional<ModuleAst> convert_source_file(ParseContext& context, TSNode root);

std::optional<FieldDecl> convert_field_declaration(ParseContext& context, TSNode node);
std::optional<EnumVariantDecl> convert_enum_variant(ParseContext& context, TSNode node);

// declaration_word is "function" or "tool".
std::optional<CallableDecl> convert_callable_body(ParseContext& context, TSNode node,
                                                  std::string_view declaration_word,
                                                  bool do_block_required);
std::optional<SkillDecl> convert_skill_declaration(ParseContext& context, TSNode node);
std::optional<AgentDecl> convert_agent_declaration(ParseContext& context, TSNode node);
std::optional<StrategyDecl> convert_strategy_declaration(ParseContext& context, TSNode node);
std::optional<TriggerDecl> convert_trigger_declaration(ParseContext& context, TSNode node);

}  // namespace kavor::syntax
