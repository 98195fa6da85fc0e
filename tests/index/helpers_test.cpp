// Tables for the pure helpers: type references, literal readers, static literal values,
// civil dates, value refs, graph ids, constraint parsing and the contract test.

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "index/build_index.hpp"
#include "index/declaration_kind.hpp"
#include "index/field_contract.hpp"
#include "index/static_literal.hpp"
#include "index/type_reference.hpp"
#include "index_fixture.hpp"

namespace kavor::index::test {
namespace {

using nlohmann::json;

// The check is exact and case-sensitive. Lowercase "int", plural "Approvals", the prefix "Tex" and
// the empty string are all rejected, and "String" is not a builtin.
TEST(TypeReference, BuiltinNames) {
  for (const char* name : {"Int", "Float", "Text", "Boolean", "Date", "Approval"}) {
    EXPECT_TRUE(is_builtin_type_name(name)) << name;
  }
  for (const char* name : {"int", "String", "Approvals", "", "Dates", "Tex"}) {
    EXPECT_FALSE(is_builtin_type_name(name)) << name;
  }
}

// The module declares Invoice and Text locally, imports Money from core.money and declares a
// function Run. The cases therefore cover local, imported, shadowing and non-type names.
TEST(TypeReference, ResolvesWrittenTypes) {
  ModuleDeclarationIndex index = build_module_declaration_index(parse_module(
      "module billing\nimport type Money from core.money\ntype Invoice\n    amount is Int\n"
      "type Text\n    body is Int\nfunction Run\n    do\n        stop\n"));
  // A missing resolved value means the written type must fail and must produce exactly one
  // diagnostic.
  struct Case {
    const char* written;
    std::optional<std::string> resolved;
  };
  // Wrapper words become prefixes read left to right. For example, "Optional of List of Int"
  // becomes "optional:" + "list:" + "builtin:Int".
  const std::vector<Case> cases = {
      {"Int", "builtin:Int"},
      {"Approval", "builtin:Approval"},
      {"Optional of List of Int", "optional:list:builtin:Int"},
      {"List of Optional of Date", "list:optional:builtin:Date"},
      {"List of Invoice", "list:type:billing/Invoice"},
      {"Money", "type:core.money/Money"},
      {"Text", "type:billing/Text"},  // a declared type shadows the builtin
      {"Run", std::nullopt},          // a function is not a type
      {"List of Foo", std::nullopt},
      {"List  of Int", std::nullopt},  // only the exact prefixes match
      {"list of Int", std::nullopt},
      {"", std::nullopt},
  };
  // Each case is checked twice. try_resolve_type_reference only returns an optional, while
  // lower_type_reference also reports the failure into the index it is given.
  for (const auto& c : cases) {
    EXPECT_EQ(try_resolve_type_reference(index, c.written), c.resolved) << c.written;
    // A fresh copy per case keeps one case's diagnostic from counting toward the next case's
    // single-diagnostic check.
    ModuleDeclarationIndex copy = index;
    // An arbitrary source ref, used to confirm that the diagnostic carries exactly the ref passed
    // in.
    air::SourceRef where{"m.kv", 1, 2, 3, 4, 5, 6};
    std::string lowered = lower_type_reference(copy, c.written, where);
    if (c.resolved) {
      EXPECT_EQ(lowered, *c.resolved);
      EXPECT_TRUE(copy.diagnostics.empty());
    } else {
      ASSERT_EQ(copy.diagnostics.size(), 1u) << c.written;
      EXPECT_EQ(copy.diagnostics[0].code, air::DiagnosticCode::UnknownTypeReference);
      EXPECT_EQ(copy.diagnostics[0].source_ref, where);
    }
  }
  // On failure, lowering still returns text: the wrapper prefixes are kept, the unknown leaf is
  // written as "unresolved:type:Foo", and the message names only the leaf, not the whole written
  // text.
  ModuleDeclarationIndex copy = index;
  EXPECT_EQ(lower_type_reference(copy, "List of Foo", {}), "list:unresolved:type:Foo");
  EXPECT_EQ(copy.diagnostics.at(0).message, "unknown Kavor type reference `Foo`");
}

// Both ends of the int64 range are accepted, and one past either end is rejected. A single leading
// sign is allowed, as in "+12". Whitespace, a decimal point, trailing letters, a doubled sign, a
// lone sign and empty text give nullopt.
TEST(LiteralReaders, Integers) {
  EXPECT_EQ(read_int64_text("0"), 0);
  EXPECT_EQ(read_int64_text("+12"), 12);
  EXPECT_EQ(read_int64_text("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(read_int64_text("9223372036854775807"), INT64_MAX);
  for (const char* text :
       {"9223372036854775808", "-9223372036854775809", "1234567890123456789012345678901234567890",
        "", "+", "-", "1.0", " 1", "1a", "--1"}) {
    EXPECT_EQ(read_int64_text(text), std::nullopt) << text;
  }
  // The unsigned reader accepts exactly up to UINT64_MAX. It rejects any minus sign and underscore
  // digit separators.
  EXPECT_EQ(read_uint64_text("18446744073709551615"), UINT64_MAX);
  for (const char* text : {"18446744073709551616", "-1", "", "+", "1_0"}) {
    EXPECT_EQ(read_uint64_text(text), std::nullopt) << text;
  }
}

// Overflow yields infinity and underflow yields 0.0 rather than nullopt. Spelled-out inf or nan, a
// leading dot, hex floats, commas and surrounding text are rejected.
TEST(LiteralReaders, Doubles) {
  EXPECT_EQ(read_double_text("0.5"), 0.5);
  EXPECT_EQ(read_double_text("-2.5"), -2.5);
  EXPECT_EQ(read_double_text("+3"), 3.0);
  EXPECT_EQ(read_double_text("1e3"), 1000.0);
  // 400 nines is about 1e400, past the largest double (about 1.8e308). The reader still returns a
  // value, and that value is +inf.
  const std::string huge = std::string(400, '9') + ".0";
  ASSERT_TRUE(read_double_text(huge));
  EXPECT_TRUE(std::isinf(*read_double_text(huge)));
  EXPECT_TRUE(std::isinf(*read_double_text("1e999999999999999999999")));
  // This text is 1e-401, below the smallest positive subnormal (about 4.9e-324), so it rounds to
  // exactly 0.0.
  const std::string tiny = "0." + std::string(400, '0') + "1";
  EXPECT_EQ(read_double_text(tiny), 0.0);
  EXPECT_EQ(read_double_text("1e-999999999999999999999"), 0.0);
  // 5e-324 lies at the bottom of the subnormal range, so the reader must keep subnormals instead
  // of flushing them to zero.
  EXPECT_GT(*read_double_text("5e-324"), 0.0);  // subnormal
  // Mantissa and exponent are combined before the range is judged: 0.0001e400 is 1e396 and
  // overflows, and 1000e-500 is 1e-497 and underflows.
  EXPECT_TRUE(std::isinf(*read_double_text("0.0001e400")));
  EXPECT_EQ(read_double_text("1000e-500"), 0.0);
  for (const char* text : {"", "inf", "nan", "infinity", ".5", "0x1p3", "1.0x", " 1", "1,5"}) {
    EXPECT_EQ(read_double_text(text), std::nullopt) << text;
  }
}

// An Int literal must lie within plus or minus 9007199254740991 (2^53 - 1), so 2^53 is rejected.
// Parentheses are unwrapped. An overflowing float gives no value here, unlike read_double_text. A
// date must be a real calendar day passed as a direct string, so date(("...")) fails. Other calls,
// lists, format strings and member access have no static value.
TEST(StaticLiteral, Values) {
  struct Case {
    std::string expression;
    std::optional<TypedValue> value;
  };
  const std::vector<Case> cases = {
      {"9007199254740991", TypedValue{"builtin:Int", json(9007199254740991)}},
      {"9007199254740992", std::nullopt},
      {"1234567890123456789012345678901234567890", std::nullopt},
      {"((7))", TypedValue{"builtin:Int", json(7)}},
      {"(\"a\")", TypedValue{"builtin:Text", json("a")}},
      {"0.5", TypedValue{"builtin:Float", json(0.5)}},
      {std::string(400, '9') + ".0", std::nullopt},
      {"true", TypedValue{"builtin:Boolean", json(true)}},
      {"date(\"2024-02-29\")", TypedValue{"builtin:Date", json("2024-02-29")}},
      {"date(\"2023-02-29\")", std::nullopt},
      {"date(\"0000-01-01\")", std::nullopt},
      {"date((\"2024-02-29\"))", std::nullopt},
      {"text(1)", std::nullopt},
      {"[]", std::nullopt},
      {"f\"a{x}\"", std::nullopt},
      {"Color.red", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_expression(c.expression);
    auto value = static_literal_value(parsed.expression());
    EXPECT_EQ(value, c.value) << c.expression;
    // JSON equality treats an integer 7 and a float 7.0 as equal, so the kinds are compared too.
    // This keeps Int values integral and Float values floating.
    if (value && c.value) {
      EXPECT_EQ(value->value.type(), c.value->value.type()) << c.expression;
    }
  }
}

// The tree is built by hand with 5000 parentheses around 7, skipping the parser, and the literal
// must still be found at the bottom.
TEST(StaticLiteral, DeepParenthesesAreUnwrappedWithoutRecursion) {
  syntax::ExpressionAst expression{syntax::ExpressionAst::Int{syntax::TextView::kept("7")}, {}};
  for (int i = 0; i < 5000; ++i) {
    // Each pass moves the previous tree into a box, so the final expression owns the whole chain.
    expression = syntax::ExpressionAst{
        syntax::ExpressionAst::Parenthesized{syntax::ExpressionBox(std::move(expression))}, {}};
  }
  EXPECT_EQ(static_literal_value(expression), (TypedValue{"builtin:Int", json(7)}));
}

// Each failing literal adds one diagnostic. A 40-digit Int that is also unreadable as int64 still
// reports once.
TEST(StaticLiteral, NumericChecksReportOnce) {
  ModuleDeclarationIndex index;
  EXPECT_EQ(check_int_literal(index, "9007199254740991", {}), 9007199254740991);
  EXPECT_EQ(check_int_literal(index, "-9007199254740991", {}), -9007199254740991);
  EXPECT_TRUE(index.diagnostics.empty());
  EXPECT_EQ(check_int_literal(index, "9007199254740992", {}), std::nullopt);
  EXPECT_EQ(check_int_literal(index, std::string(40, '9'), {}), std::nullopt);
  check_float_literal(index, "0.5", {});
  check_float_literal(index, "0." + std::string(400, '0') + "1", {});
  check_float_literal(index, std::string(400, '9') + ".0", {});
  // The two Int failures and the 400-nines Float make three diagnostics. The tiny Float that
  // underflows to 0.0 is accepted without a report.
  ASSERT_EQ(index.diagnostics.size(), 3u);
  EXPECT_EQ(index.diagnostics[0].message,
            "Int literal `9007199254740992` is outside the supported V1 domain "
            "[-9007199254740991, 9007199254740991]");
  EXPECT_EQ(index.diagnostics[2].message,
            "Float literal `" + std::string(400, '9') + ".0` is not finite or not representable");
  for (const auto& d : index.diagnostics) {
    EXPECT_EQ(d.code, air::DiagnosticCode::InvalidNumericLiteral);
  }
}

// Years run from 0001 to 9999 with exactly four-digit years and two-digit months and days,
// separated by hyphens. Leap years follow the century rule: 2000 is a leap year and 1900 is not.
// April has 30 days. Full-width digits, a sign or trailing space make the date invalid.
TEST(CivilDate, Table) {
  for (const char* text : {"2024-02-29", "2000-02-29", "0001-01-01", "9999-12-31", "2023-04-30"}) {
    EXPECT_TRUE(is_valid_civil_date(text)) << text;
  }
  for (const char* text : {"2023-02-29", "1900-02-29", "0000-01-01", "2024-13-01", "2024-00-10",
                           "2024-04-31", "2024-01-00", "2024-1-01", "2024-01-01 ", "+024-01-01",
                           "2024/01/01", "", "２０２４-01-01"}) {
    EXPECT_FALSE(is_valid_civil_date(text)) << text;
  }
}

// String escapes are decoded, so a\"b becomes a"b. Numbers keep their source spelling, so "2.50"
// is not normalized. Limit maps to a symbol and total maps to a value. Records and lists fall back
// to unsupported refs.
TEST(ValueRef, ByKind) {
  struct Case {
    const char* expression;
    const char* value_ref;
  };
  const std::vector<Case> cases = {
      {"\"a\\\"b\"", "literal:string:a\"b"},
      {"42", "literal:int:42"},
      {"2.50", "literal:float:2.50"},
      {"false", "literal:bool:false"},
      {"Limit", "symbol:Limit"},
      {"total", "value:total"},
      {"record Point { x as 1 }", "unsupported:record:expression:27"},
      {"[1]", "unsupported:expression:27"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_expression(c.expression);
    EXPECT_EQ(expression_value_ref(parsed.expression()), c.value_ref) << c.expression;
  }
}

// A text of a hand-built syntax node, kept for the whole test program.
syntax::TextView kept(std::string text) {
  // A deque never moves existing elements on emplace_back, so every view handed out stays valid
  // while later texts are added.
  static std::deque<std::string> texts;
  return syntax::TextView::kept(texts.emplace_back(std::move(text)));
}

// Builds a field constraint node from plain strings. The upper bound is set only for the two-bound
// form, such as length 1 to 3, and the source ref is left empty.
syntax::FieldConstraintDecl constraint(std::string kind, std::string value,
                                       std::optional<std::string> upper = std::nullopt) {
  std::optional<syntax::TextView> kept_upper;
  if (upper) kept_upper = kept(std::move(*upper));
  return syntax::FieldConstraintDecl{kept(std::move(kind)), kept(std::move(value)), kept_upper, {}};
}

// A graph id is the owner id prefixed with "graph:". Going back requires exactly that prefix, so
// "graphs:", a bare "graph" or an ungraphed id give nullopt. The module is read from the owner id
// as "acme.core".
TEST(GraphIds, OwnerAndModule) {
  const std::string graph = owner_graph_id("skill:acme.core/Work");
  EXPECT_EQ(graph, "graph:skill:acme.core/Work");
  EXPECT_EQ(graph_owner_id(graph), "skill:acme.core/Work");
  EXPECT_EQ(declaration_id_module(*graph_owner_id(graph)), "acme.core");
  for (const char* other : {"skill:acme.core/Work", "graphs:skill:m/W", "graph", ""}) {
    EXPECT_EQ(graph_owner_id(other), std::nullopt) << other;
  }
}

// Bounds are stored as doubles even for Int fields and must be safe integers there. min may equal
// max but not exceed it. A single length sets both min_length and max_length as unsigned values.
// length applies to Text and lists but not to optionals, and only the "digits" format is accepted.
// A repeated key is rejected even when its values differ.
TEST(FieldConstraints, Table) {
  struct Case {
    std::vector<syntax::FieldConstraintDecl> constraints;
    const char* type;
    // A JSON object means the parse must succeed with exactly that map; a string is the expected
    // error message.
    std::variant<json, const char*> result;  // the map as a JSON object, or the message
  };
  const std::vector<Case> cases = {
      {{constraint("min", "1"), constraint("max", "10")},
       "builtin:Int",
       json{{"max", 10.0}, {"min", 1.0}}},
      {{constraint("min", "3"), constraint("max", "3")},
       "builtin:Int",
       json{{"max", 3.0}, {"min", 3.0}}},
      {{constraint("min", "10"), constraint("max", "1")}, "builtin:Int", "min exceeds max"},
      {{constraint("min", "2.5")}, "builtin:Int", "Int constraint requires a safe integer"},
      {{constraint("min", "9007199254740992")},
       "builtin:Int",
       "Int constraint requires a safe integer"},
      {{constraint("min", "2.5")}, "builtin:Float", json{{"min", 2.5}}},
      {{constraint("max", std::string(400, '9'))},
       "builtin:Float",
       "numeric constraint requires a finite number"},
      {{constraint("min", "1")},
       "builtin:Text",
       "constraint `min` is unsupported for `builtin:Text`"},
      {{constraint("length", "5")}, "builtin:Text", json{{"max_length", 5u}, {"min_length", 5u}}},
      {{constraint("length", "1", "3")},
       "list:builtin:Int",
       json{{"max_length", 3u}, {"min_length", 1u}}},
      {{constraint("length", "3", "1")}, "builtin:Text", "length lower bound exceeds upper bound"},
      {{constraint("length", "0", "9007199254740992")},
       "builtin:Text",
       "length requires nonnegative safe integer bounds"},
      {{constraint("length", "1", "3")},
       "optional:builtin:Text",
       "constraint `length` is unsupported for `optional:builtin:Text`"},
      {{constraint("format", "digits")}, "builtin:Text", json{{"format", "digits"}}},
      {{constraint("format", "letters")},
       "builtin:Text",
       "constraint `format` is unsupported for `builtin:Text`"},
      {{constraint("min", "1"), constraint("min", "2")},
       "builtin:Int",
       "duplicate field constraint `min`"},
      {{constraint("length", "1"), constraint("length", "2")},
       "builtin:Text",
       "duplicate field constraint `length`"},
      {{constraint("min", "1")}, "", "constraint `min` is unsupported for ``"},
      {{constraint("pattern", "x")},
       "builtin:Text",
       "constraint `pattern` is unsupported for `builtin:Text`"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto parsed = parse_field_constraints(c.constraints, c.type);
    if (const auto* message = std::get_if<const char*>(&c.result)) {
      ASSERT_FALSE(parsed) << "case " << i;
      EXPECT_EQ(parsed.error(), *message) << "case " << i;
    } else {
      ASSERT_TRUE(parsed) << "case " << i << ": " << parsed.error();
      // The map is gathered into one JSON object for a whole-map comparison. Because JSON equality
      // ignores number kind, the next loop checks kinds separately: float for min and max,
      // unsigned for lengths.
      json object = json::object();
      for (const auto& [key, value] : *parsed) object[key] = value;
      EXPECT_EQ(object, std::get<json>(c.result)) << "case " << i;
      for (const auto& [key, value] : *parsed) {
        EXPECT_EQ(value.type(), std::get<json>(c.result)[key].type()) << "case " << i << " " << key;
      }
    }
  }
}

// Bounds are inclusive, so 1 and 10.0 hold, and both integers and floats are compared with them.
// Lengths count characters, not bytes: "éé" is four UTF-8 bytes yet fits max_length 2. Arrays
// count elements. A number never has a length, and only nonempty ASCII digit strings are digits.
// An empty map accepts anything, even null.
TEST(FieldConstraints, ContractTest) {
  const ConstraintMap bounds{{"min", 1.0}, {"max", 10.0}};
  const ConstraintMap lengths{{"min_length", 1u}, {"max_length", 2u}};
  const ConstraintMap digits{{"format", "digits"}};
  struct Case {
    json value;
    const ConstraintMap* map;
    bool holds;
  };
  const ConstraintMap none;
  const std::vector<Case> cases = {
      {json(5), &bounds, true},
      {json(1), &bounds, true},
      {json(10.0), &bounds, true},
      {json(0.5), &bounds, false},
      {json(11), &bounds, false},
      {json("5"), &bounds, false},
      {json("é"), &lengths, true},
      {json("éé"), &lengths, true},
      {json("abc"), &lengths, false},
      {json(""), &lengths, false},
      {json::array({1, 2}), &lengths, true},
      {json::array(), &lengths, false},
      {json(12), &lengths, false},
      {json("0042"), &digits, true},
      {json(""), &digits, false},
      {json("12a"), &digits, false},
      {json("١٢"), &digits, false},
      {json(42), &digits, false},
      {json(nullptr), &none, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(value_satisfies_contract(cases[i].value, *cases[i].map), cases[i].holds)
        << "case " << i;
  }
  // A key outside the known constraints makes any value fail.
  EXPECT_FALSE(value_satisfies_contract(json(1), ConstraintMap{{"other", 1}}));
}

}  // namespace
}  // namespace kavor::index::test
