// Field contracts: constraints and defaults of type fields, and whether a value satisfies them.

#include "index/field_contract.hpp"

#include <fmt/format.h>

#include <cmath>
#include <string>

#include "index/static_literal.hpp"
#include "index/type_reference.hpp"
#include "syntax/utf8.hpp"

namespace kavor::index {

namespace {

// Message for a constraint kind the field's type does not allow, including when the type is
// unresolved and field_type is empty.
std::string unsupported(std::string_view kind, std::string_view field_type) {
  return fmt::format("constraint `{}` is unsupported for `{}`", kind, field_type);
}

// The length of a string in scalar values or of an array in elements.
std::optional<std::uint64_t> value_length(const nlohmann::json& value) {
  // Strings are measured with syntax::count_unicode_scalars and arrays by element count; any other
  // JSON kind has no length, so length entries fail for it.
  if (value.is_string()) return syntax::count_unicode_scalars(value.get_ref<const std::string&>());
  if (value.is_array()) return value.size();
  return std::nullopt;
}

bool is_ascii_digits(const nlohmann::json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  // An empty string fails the digits format.
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Checks one map entry; a key other than min, max, min_length, max_length or format fails, and a
// value of the wrong JSON kind fails instead of being converted.
bool entry_holds(const nlohmann::json& value, std::string_view key, const nlohmann::json& bound) {
  if (key == "min" || key == "max") {
    if (!value.is_number() || !bound.is_number()) return false;
    const double number = value.get<double>();
    const double limit = bound.get<double>();
    return key == "min" ? number >= limit : number <= limit;
  }
  if (key == "min_length" || key == "max_length") {
    auto length = value_length(value);
    if (!length || !bound.is_number_unsigned()) return false;
    const auto limit = bound.get<std::uint64_t>();
    return key == "min_length" ? *length >= limit : *length <= limit;
  }
  // parse_field_constraints only ever stores "digits" under format, so the bound is not consulted.
  if (key == "format") return is_ascii_digits(value);
  return false;
}

std::string declared_type(const ModuleDeclarationIndex& index, const syntax::FieldDecl& field) {
  // An unresolved type becomes the empty string, which matches none of the type checks in
  // parse_field_constraints, so any written constraint on such a field is reported as unsupported.
  return try_resolve_type_reference(index, field.type.text).value_or(std::string());
}

}  // namespace

std::expected<ConstraintMap, std::string> parse_field_constraints(
    std::span<const syntax::FieldConstraintDecl> constraints, std::string_view field_type) {
  ConstraintMap map;
  TextSet seen;
  for (const auto& constraint : constraints) {
    const std::string& kind = constraint.kind;
    // A kind may appear once; two min constraints fail here before either value is checked.
    if (!seen.insert(kind).second) {
      return std::unexpected(fmt::format("duplicate field constraint `{}`", kind));
    }
    if (kind == "min" || kind == "max") {
      const bool is_int = field_type == "builtin:Int";
      if (!is_int && field_type != "builtin:Float") {
        return std::unexpected(unsupported(kind, field_type));
      }
      auto bound = read_double_text(constraint.value);
      if (!bound || !std::isfinite(*bound)) {
        return std::unexpected(std::string("numeric constraint requires a finite number"));
      }
      // Int bounds must be whole and within the safe range: 2.5 passes for a Float field but fails
      // for Int. Either way the bound is stored as a double.
      if (is_int && (std::trunc(*bound) != *bound ||
                     std::fabs(*bound) > static_cast<double>(safe_integer_max))) {
        return std::unexpected(std::string("Int constraint requires a safe integer"));
      }
      map[kind] = nlohmann::json(*bound);
    } else if (kind == "format") {
      if (field_type != "builtin:Text" || constraint.value != "digits") {
        return std::unexpected(unsupported(kind, field_type));
      }
      map["format"] = "digits";
    } else if (kind == "length") {
      if (field_type != "builtin:Text" && !field_type.starts_with("list:")) {
        return std::unexpected(unsupported(kind, field_type));
      }
      // With an upper text the constraint's value is the lower bound; without one the value is
      // both bounds, so a single 3 gives min_length 3 and max_length 3.
      auto upper = read_uint64_text(constraint.upper ? *constraint.upper : constraint.value);
      auto lower = read_uint64_text(constraint.value);
      constexpr auto max = static_cast<std::uint64_t>(safe_integer_max);
      // read_uint64_text rejects a leading '-', so negative bounds fail here too.
      if (!upper || !lower || *lower > max || *upper > max) {
        return std::unexpected(std::string("length requires nonnegative safe integer bounds"));
      }
      if (*upper < *lower) {
        return std::unexpected(std::string("length lower bound exceeds upper bound"));
      }
      map["min_length"] = nlohmann::json(*lower);
      map["max_length"] = nlohmann::json(*upper);
    } else {
      return std::unexpected(unsupported(kind, field_type));
    }
  }
  // Checked after the loop because min and max may be written in either order.
  auto min = map.find("min");
  auto max = map.find("max");
  if (min != map.end() && max != map.end() &&
      min->second.get<double>() > max->second.get<double>()) {
    return std::unexpected(std::string("min exceeds max"));
  }
  return map;
}

ConstraintMap lower_field_constraints(ModuleDeclarationIndex& index, const syntax::FieldDecl& field,
                                      const syntax::SourceFile& source_id) {
  auto parsed = parse_field_constraints(field.constraints, declared_type(index, field));
  if (parsed) return std::move(*parsed);
  report(index, air::DiagnosticCode::InvalidFieldConstraint, parsed.error(),
         syntax::to_source_ref(field.source_ref, source_id));
  // On failure the field carries no constraints at all, not even the ones that parsed before the
  // error.
  return {};
}

std::optional<nlohmann::json> lower_field_default(ModuleDeclarationIndex& index,
                                                  const syntax::FieldDecl& field,
                                                  const syntax::SourceFile& source_id) {
  if (!field.default_value) return std::nullopt;
  const syntax::ExpressionAst& expression = *field.default_value;
  const std::string type = declared_type(index, field);
  using E = syntax::ExpressionAst;

  std::optional<nlohmann::json> candidate;
  const auto* list = expression.as<E::List>();
  const auto* none = expression.as<E::OptionalNone>();
  // Only an empty list literal is a list default; a list with elements yields no candidate and is
  // reported below.
  if (list != nullptr && list->elements.empty() && type.starts_with("list:")) {
    candidate = nlohmann::json::array();
  } else if (auto inner = none != nullptr ? try_resolve_type_reference(index, none->type.text)
                                          : std::nullopt;
             inner && "optional:" + *inner == type) {
    // none(T) is accepted only when T resolves and the field type is exactly "optional:" followed
    // by it, and it is stored as {"present": false}.
    candidate = nlohmann::json::object({{"present", false}});
  } else if (auto literal = static_literal_value(expression);
             literal && (literal->type_ref == type ||
                         (literal->type_ref == "builtin:Int" && type == "builtin:Float"))) {
    // An Int literal may default a Float field; its JSON value stays an integer.
    candidate = std::move(literal->value);
  }

  if (candidate) {
    auto constraints = parse_field_constraints(field.constraints, type);
    // Constraints are parsed again against the same type; if they do not parse, the default is
    // rejected as well, so a bad constraint also yields InvalidFieldDefault.
    if (constraints && value_satisfies_contract(*candidate, *constraints)) return candidate;
  }
  report(
      index, air::DiagnosticCode::InvalidFieldDefault,
      "default requires a typed scalar literal, date literal, none(Type) or empty list satisfying "
      "the field constraints",
      syntax::to_source_ref(expression.source_ref, source_id));
  return std::nullopt;
}

bool value_satisfies_contract(const nlohmann::json& value, const ConstraintMap& constraints) {
  // An empty map accepts every value.
  for (const auto& [key, bound] : constraints) {
    if (!entry_holds(value, key, bound)) return false;
  }
  return true;
}

void collect_field_contracts(ModuleDeclarationIndex& index,
                             std::span<const syntax::FieldDecl> fields, FieldContractMap& contracts,
                             const syntax::SourceFile& source_id) {
  for (const auto& field : fields) {
    // A repeated field name is rejected; the first field keeps its contract.
    if (contracts.contains(field.name)) {
      report(index, air::DiagnosticCode::DuplicateRecordField,
             fmt::format("duplicate record field `{}`", field.name),
             syntax::to_source_ref(field.source_ref, source_id));
      continue;
    }
    FieldContract contract;
    // type_ref stays empty when the type does not resolve; each lower call resolves it again and
    // may report its own diagnostic.
    contract.type_ref = try_resolve_type_reference(index, field.type.text);
    contract.constraints = lower_field_constraints(index, field, source_id);
    contract.default_ = lower_field_default(index, field, source_id);
    contract.source_ref = syntax::to_source_ref(field.source_ref, source_id);
    contracts.emplace(field.name, std::move(contract));
  }
}

}  // namespace kavor::index
