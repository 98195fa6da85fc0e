/**
 * Kavor: a declarative, indentation-structured language for agent workflows.
 *
 * No whitespace extras: blanks are `_sp` or part of an operator token, and the
 * line structure (_newline, _indent, _dedent, indent_error) comes from the
 * external indentation scanner in src/scanner.c.
 */

/* eslint-disable no-undef */

// A header line, then one or more indented items, each followed by any
// number of line ends, then the end of the indentation.
function blockOf($, item) {
  return seq($._newline, $._indent, repeat1(seq(item, repeat($._newline))), $._dedent);
}

// item { "," [ _sp ] item }
function commaList($, item) {
  return seq(item, repeat(seq(',', optional($._sp), item)));
}

// left operator right, each in its field.
function binary(left, operator, right) {
  return seq(field('left', left), field('operator', operator), field('right', right));
}

module.exports = grammar({
  name: 'kavor',

  word: $ => $.value_identifier,

  extras: $ => [$.comment],

  externals: $ => [$._newline, $._indent, $._dedent, $.indent_error],

  conflicts: $ => [
    [$.call_statement],
    [$.human_approval_statement],
    [$.user_interaction_statement],
  ],

  rules: {
    // ---------------------------------------------------------------- module level

    source_file: $ => seq(
      repeat($._newline),
      repeat(seq(
        choice(
          $.module_declaration,
          $.import_declaration,
          $.run_limits_declaration,
          $.define_declaration,
          $.memory_declaration,
          $.type_declaration,
          $.enum_declaration,
          $.function_declaration,
          $.tool_declaration,
          $.skill_declaration,
          $.agent_declaration,
          $.strategy_declaration,
          $.trigger_declaration,
          $.indent_error,
        ),
        repeat($._newline),
      )),
    ),

    module_declaration: $ => seq('module', $._sp, field('name', $.module_name)),

    module_name: $ => seq($.value_identifier, repeat(seq('.', $.value_identifier))),

    import_declaration: $ => seq(
      'import', $._sp,
      field('kind', $.value_identifier), $._sp,
      field('name', $.symbol_identifier), $._sp,
      'from', $._sp,
      field('from_module', $.module_name),
    ),

    run_limits_declaration: $ => seq('limits', $._sp, 'run', blockOf($, $.run_limit_clause)),

    run_limit_clause: $ => seq(
      field('name', $.value_identifier), $._sp, 'as', $._sp, field('value', $.expression),
    ),

    define_declaration: $ => seq(
      'define', $._sp,
      field('name', $.symbol_identifier), $._sp,
      'as', $._sp,
      field('type', $.type_ref), $._sp,
      '=', $._sp,
      field('value', $.expression),
    ),

    memory_declaration: $ => seq('memory', $._sp, field('name', $.symbol_identifier)),

    type_declaration: $ => seq(
      'type', $._sp, field('name', $.symbol_identifier), blockOf($, $.field_declaration),
    ),

    field_declaration: $ => seq(
      field('name', $.value_identifier), $._sp,
      choice('is', 'are'), $._sp,
      field('type', $.type_ref),
      repeat(seq($._sp, $.field_constraint)),
      optional(seq($._sp, 'default', $._sp, field('default', $.expression))),
    ),

    field_constraint: $ => choice(
      seq(field('kind', 'format'), $._sp, field('value', $.string)),
      seq(
        field('kind', 'length'), $._sp, field('value', $.integer),
        optional(seq('..', field('upper', $.integer))),
      ),
      seq(field('kind', choice('min', 'max')), $._sp, field('value', choice($.integer, $.float))),
    ),

    enum_declaration: $ => seq(
      'enum', $._sp, field('name', $.symbol_identifier), blockOf($, $.enum_variant),
    ),

    enum_variant: $ => field('name', $.value_identifier),

    type_ref: $ => choice(
      $.symbol_identifier,
      seq('List', $._sp, 'of', $._sp, $.type_ref),
      seq('Optional', $._sp, 'of', $._sp, $.type_ref),
    ),

    // ---------------------------------------------------------------- callables

    function_declaration: $ => seq(
      'function', $._sp, field('name', $.symbol_identifier),
      blockOf($, choice(
        $.takes_clause,
        $.gives_clause,
        $.description_clause,
        $.do_block,
        $.indent_error,
      )),
    ),

    tool_declaration: $ => seq(
      'tool', $._sp, field('name', $.symbol_identifier),
      blockOf($, choice(
        $.takes_clause,
        $.gives_clause,
        $.description_clause,
        $.requires_clause,
        $.secrets_clause,
        $.tool_memory_access_clause,
        $.indent_error,
      )),
    ),

    skill_declaration: $ => seq(
      'skill', $._sp, field('name', $.symbol_identifier),
      blockOf($, choice(
        $.takes_clause,
        $.gives_clause,
        $.description_clause,
        $.uses_clause,
        $.memory_scope_clause,
        $.do_block,
        $.on_failure_clause,
        $.indent_error,
      )),
    ),

    agent_declaration: $ => seq(
      'agent', $._sp, field('name', $.symbol_identifier),
      blockOf($, choice(
        $.takes_clause,
        $.gives_clause,
        $.description_clause,
        $.responsibility_clause,
        $.uses_clause,
        $.memory_scope_clause,
        $.callable_by_clause,
        $.indent_error,
      )),
    ),

    strategy_declaration: $ => seq(
      'strategy', $._sp, field('name', $.symbol_identifier),
      blockOf($, choice(
        $.takes_clause,
        $.gives_clause,
        $.description_clause,
        $.uses_clause,
        $.memory_scope_clause,
        $.do_block,
        $.indent_error,
      )),
    ),

    // ---------------------------------------------------------------- clauses

    takes_clause: $ => seq('takes', $._sp, commaList($, $.parameter)),

    parameter: $ => seq(
      field('name', $.value_identifier), $._sp, 'as', $._sp, field('type', $.type_ref),
    ),

    gives_clause: $ => seq('gives', $._sp, field('type', $.type_ref)),

    description_clause: $ => seq('description', $._sp, field('value', $.string)),

    responsibility_clause: $ => seq('responsibility', $._sp, field('value', $.string)),

    requires_clause: $ => seq('requires', $._sp, commaList($, $.value_identifier)),

    secrets_clause: $ => seq('secrets', $._sp, commaList($, $.secret_identifier)),

    uses_clause: $ => seq('uses', $._sp, field('target', $.symbol_identifier)),

    tool_memory_access_clause: $ => seq(
      'uses', $._sp, 'memory', $._sp,
      field('memory', $.symbol_identifier), $._sp,
      field('access', $.value_identifier),
    ),

    memory_scope_clause: $ => seq(
      'memory', $._sp,
      field('memory', $.symbol_identifier), $._sp,
      field('access', $.value_identifier),
    ),

    callable_by_clause: $ => seq(
      'callable_by', $._sp,
      field('caller_kind', $.value_identifier), $._sp,
      field('caller', $.qualified_symbol_identifier),
    ),

    do_block: $ => seq('do', blockOf($, $._statement)),

    on_failure_clause: $ => seq(
      'on', $._sp, 'failure', $._sp,
      field('family', $.failure_family),
      blockOf($, choice($.fallback_statement, $.stop_statement, $.indent_error)),
    ),

    fallback_statement: $ => seq('fallback', $._sp, field('target', $.symbol_identifier)),

    // ---------------------------------------------------------------- triggers

    trigger_declaration: $ => seq(
      'trigger', $._sp, field('name', $.symbol_identifier),
      blockOf($, choice(
        $.trigger_on_clause,
        $.trigger_runs_clause,
        $.trigger_limits_block,
        $.call_argument_clause,
        $.indent_error,
      )),
    ),

    trigger_on_clause: $ => seq(
      'on', $._sp,
      field('kind', $.value_identifier), $._sp,
      optional(seq(field('detail', $.trigger_event_detail), $._sp)),
      field('value', $.string),
    ),

    trigger_runs_clause: $ => seq(
      'runs', $._sp,
      field('target_kind', $.value_identifier), $._sp,
      field('target', $.symbol_identifier),
    ),

    trigger_limits_block: $ => seq(
      'limits', blockOf($, choice($.trigger_limit_clause, $.indent_error)),
    ),

    trigger_limit_clause: $ => seq(
      field('name', $.value_identifier), $._sp, 'as', $._sp, field('value', $.expression),
    ),

    call_argument_clause: $ => seq(
      'with', $._sp,
      field('name', $.value_identifier), $._sp,
      'as', $._sp,
      field('value', $.expression),
    ),

    // ---------------------------------------------------------------- statements

    _statement: $ => choice(
      $.parallel_statement,
      $.call_statement,
      $.human_approval_statement,
      $.user_interaction_statement,
      $.bind_statement,
      $.give_statement,
      $.stop_statement,
      $.if_statement,
      $.match_statement,
      $.for_statement,
      $.while_statement,
      $.indent_error,
    ),

    block: $ => blockOf($, $._statement),

    parallel_statement: $ => seq(
      'parallel', $._sp, field('target', $.symbol_identifier),
      blockOf($, choice(
        $.parallel_each_clause,
        $.parallel_limit_clause,
        $.call_argument_clause,
        $.call_result_binding_clause,
        $.indent_error,
      )),
    ),

    parallel_each_clause: $ => seq(
      'each', $._sp,
      field('item', $.value_identifier), $._sp,
      'in', $._sp,
      field('collection', $.expression),
    ),

    parallel_limit_clause: $ => seq(
      field('name', choice('max_concurrency', 'max_items')), $._sp, field('value', $.integer),
    ),

    call_statement: $ => seq(
      field('target', $.symbol_identifier),
      optional(blockOf($, choice(
        $.call_argument_clause,
        $.call_result_binding_clause,
        $.indent_error,
      ))),
    ),

    human_approval_statement: $ => seq(
      field('target', $.human_approval_target),
      optional(blockOf($, choice(
        $.approval_expired_clause,
        $.approval_rejected_clause,
        $.call_argument_clause,
        $.call_result_binding_clause,
        $.indent_error,
      ))),
    ),

    approval_expired_clause: $ => seq('on', $._sp, 'expired', blockOf($, $._statement)),

    approval_rejected_clause: $ => seq('on', $._sp, 'rejected', blockOf($, $._statement)),

    user_interaction_statement: $ => seq(
      field('target', $.user_interaction_target),
      optional(blockOf($, choice(
        $.call_argument_clause,
        $.call_result_binding_clause,
        $.indent_error,
      ))),
    ),

    call_result_binding_clause: $ => seq('into', $._sp, field('binding', $.value_identifier)),

    bind_statement: $ => seq(
      'bind', $._sp,
      field('name', $.value_identifier), $._sp,
      'as', $._sp,
      field('type', $.type_ref), $._sp,
      '=', $._sp,
      field('value', $.expression),
    ),

    give_statement: $ => seq('give', optional(seq($._sp, $.expression))),

    if_statement: $ => seq(
      'if', $._sp,
      field('condition', choice($.present_condition, $.expression)),
      $.block,
      optional(seq('else', choice($.block, seq($._sp, $.if_statement)))),
    ),

    present_condition: $ => seq(
      'present', $._sp,
      field('value', $.expression), $._sp,
      'as', $._sp,
      field('binding', $.value_identifier),
    ),

    match_statement: $ => seq(
      'match', $._sp, field('value', $.expression), blockOf($, $.match_case),
    ),

    match_case: $ => seq(
      'case', $._sp,
      field('type', $.symbol_identifier), '.', field('variant', $.value_identifier),
      $.block,
    ),

    for_statement: $ => seq(
      'for', $._sp,
      field('item', $.value_identifier), $._sp,
      'in', $._sp,
      field('collection', $.expression),
      $.block,
    ),

    while_statement: $ => seq('while', $._sp, field('condition', $.expression), $.block),

    // ---------------------------------------------------------------- expressions

    expression: $ => $._or_expression,

    _or_expression: $ => choice($.or_expression, $._and_expression),
    _and_expression: $ => choice($.and_expression, $._comparison_expression),
    _comparison_expression: $ => choice($.comparison_expression, $._additive_expression),
    _additive_expression: $ => choice($.additive_expression, $._multiplicative_expression),
    _multiplicative_expression: $ => choice($.multiplicative_expression, $._unary_expression),
    _unary_expression: $ => choice($.unary_expression, $._field_expression),
    _field_expression: $ => choice($.field_expression, $._primary_expression),

    _primary_expression: $ => choice(
      $.parenthesized_expression,
      $.list_expression,
      $.list_comprehension_expression,
      $.list_concat_expression,
      $.text_join_expression,
      $.record_copy_expression,
      $.text_conversion_expression,
      $.date_conversion_expression,
      $.optional_some_expression,
      $.optional_none_expression,
      $.record_expression,
      $.interpolated_string,
      $.boolean,
      $.value_identifier,
      $.symbol_identifier,
      $.string,
      $.integer,
      $.float,
    ),

    or_expression: $ => binary($._or_expression, $.or_operator, $._and_expression),

    and_expression: $ => binary($._and_expression, $.and_operator, $._comparison_expression),

    comparison_expression: $ => binary($._additive_expression, $.comparison_operator, $._additive_expression),

    additive_expression: $ => binary($._additive_expression, $.additive_operator, $._multiplicative_expression),

    multiplicative_expression: $ => binary($._multiplicative_expression, $.multiplicative_operator, $._unary_expression),

    unary_expression: $ => seq(
      field('operator', $.not_operator),
      field('operand', $._unary_expression),
    ),

    field_expression: $ => seq(
      field('target', $._field_expression),
      '.',
      field('field', $.value_identifier),
    ),

    parenthesized_expression: $ => seq('(', field('value', $.expression), ')'),

    list_expression: $ => seq(
      '[', optional($._sp),
      optional(commaList($, $.expression)),
      optional($._sp), ']',
    ),

    list_comprehension_expression: $ => seq(
      '[', optional($._sp),
      field('element', $.expression), $._sp,
      'for', $._sp,
      field('item', $.value_identifier), $._sp,
      'in', $._sp,
      field('collection', $.expression),
      optional(seq($._sp, 'if', $._sp, field('condition', $.expression))),
      optional($._sp), ']',
    ),

    list_concat_expression: $ => seq(
      'concat', optional($._sp), '(',
      field('left', $.expression), ',', optional($._sp), field('right', $.expression),
      ')',
    ),

    text_join_expression: $ => seq(
      'join', optional($._sp), '(',
      field('values', $.expression), ',', optional($._sp), field('separator', $.expression),
      ')',
    ),

    record_copy_expression: $ => seq(
      'copy', $._sp, field('base', $.expression), $._sp,
      '{', optional($._sp), commaList($, $.record_field), optional($._sp), '}',
    ),

    record_expression: $ => seq(
      'record', $._sp, field('type', $.symbol_identifier), optional($._sp),
      '{', optional($._sp), optional(commaList($, $.record_field)), optional($._sp), '}',
    ),

    record_field: $ => seq(
      field('name', $.value_identifier), $._sp, 'as', $._sp, field('value', $.expression),
    ),

    text_conversion_expression: $ => seq(
      'text', optional($._sp), '(', field('value', $.expression), ')',
    ),

    date_conversion_expression: $ => seq(
      'date', optional($._sp), '(', field('value', $.expression), ')',
    ),

    optional_some_expression: $ => seq(
      'some', optional($._sp), '(', field('value', $.expression), ')',
    ),

    optional_none_expression: $ => seq(
      'none', optional($._sp), '(', field('type', $.type_ref), ')',
    ),

    interpolated_string: $ => seq(
      'f"',
      repeat(choice($.interpolated_text, $.interpolation)),
      '"',
    ),

    // The interpolation brace is its own terminal, distinct from the record brace.
    interpolation: $ => seq(token(prec(1, '{')), field('value', $.expression), '}'),

    boolean: _ => choice('true', 'false'),

    // ---------------------------------------------------------------- tokens

    user_interaction_target: _ => token(prec(1, choice('show', 'ask'))),

    failure_family: _ => token(prec(1, choice('authority', 'business', 'handler', 'provider'))),

    stop_statement: _ => 'stop',

    value_identifier: _ => /[a-z_][A-Za-z0-9_]*/,

    symbol_identifier: _ => /[A-Z][A-Za-z0-9_]*/,

    secret_identifier: _ => /[A-Z][A-Z0-9_]*/,

    qualified_symbol_identifier: _ => /([a-z_][A-Za-z0-9_]*\.)*[A-Z][A-Za-z0-9_]*/,

    trigger_event_detail: _ => /[A-Za-z_][A-Za-z0-9_]*/,

    human_approval_target: _ => token(choice('human.approve', 'human.review')),

    string: _ => /"([^"\\\r\n\x00]|\\[^\r\n\x00])*"/,

    // Text inside an f-string. Its higher precedence keeps a finished chunk from
    // being overtaken by a comment unless the next character may extend the chunk.
    interpolated_text: _ => token(prec(1, repeat1(choice(
      /[^"\\{}\r\n\x00]/,
      /\\[^\r\n\x00]/,
      '{{',
      '}}',
    )))),

    integer: _ => /0|[1-9][0-9]*/,

    float: _ => /(0|[1-9][0-9]*)\.[0-9]+/,

    or_operator: _ => /[ \t]+or[ \t]+/,

    and_operator: _ => /[ \t]+and[ \t]+/,

    comparison_operator: _ => /[ \t]*(==|!=|<=|>=|<|>)[ \t]*/,

    additive_operator: _ => /[ \t]*(\+\+|\+|-)[ \t]*/,

    multiplicative_operator: _ => /[ \t]*(\*|\/\/|\/|%)[ \t]*/,

    not_operator: _ => /not[ \t]+/,

    comment: _ => / *#[^\r\n\x00]*/,

    _sp: _ => /[ \t]+/,
  },
});
