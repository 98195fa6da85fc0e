#pragma once

// Generic reading of AIR records from a JSON value, driven by each record's field
// description. A record value is read in object form (keys named by field) or in array
// form (fields by position); enum values are strings or single-key objects.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "air/fields.hpp"
#include "air/json_value.hpp"
#include "air/model.hpp"
#include "reader/read_error.hpp"

namespace kavor::reader {

using Json = nlohmann::json;

// Reader-only facts of a record, keyed by its type: whether a key that names no field
// fails (strict), and the expected text of its unsigned numbers.
struct DefaultReaderRules {
  static constexpr bool strict = false;
  static constexpr std::string_view count_expected = "u64";
};

template <class R>
struct ReaderRules : DefaultReaderRules {};

template <>
struct ReaderRules<air::AirBudgets> : DefaultReaderRules {
  static constexpr bool strict = true;
};

template <>
struct ReaderRules<air::AirRunLimit> : DefaultReaderRules {
  static constexpr bool strict = true;
};

template <>
struct ReaderRules<air::AirApprovalPolicy> : DefaultReaderRules {
  static constexpr bool strict = true;
};

template <>
struct ReaderRules<air::SourceRef> : DefaultReaderRules {
  static constexpr std::string_view count_expected = "usize";
};

namespace detail {

using air::AirRecord;
using air::field_count;
using air::NamedEnum;

template <class R, std::size_t... I>
constexpr auto field_keys(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{
      std::get<I>(air::RecordTraits<R>::fields).key...};
}

template <class R, std::size_t... I>
constexpr auto field_rules(std::index_sequence<I...>) {
  return std::array<air::WriteRule, sizeof...(I)>{
      std::get<I>(air::RecordTraits<R>::fields).rule...};
}

template <class R>
inline constexpr auto keys_of = field_keys<R>(std::make_index_sequence<field_count<R>>{});

template <class R>
inline constexpr auto rules_of = field_rules<R>(std::make_index_sequence<field_count<R>>{});

// A key the writers always write must be there. Null-if-absent fields may miss their key
// but, like every field the writers always write, must hold their array position.
constexpr bool required_key(air::WriteRule rule) noexcept {
  return rule == air::WriteRule::Always;
}

constexpr bool required_position(air::WriteRule rule) noexcept {
  return !air::may_be_left_out(rule);
}

// "struct AirSignature", the expected text of a record value.
template <class R>
const std::string& struct_text() {
  static const std::string text = "struct " + std::string(air::record_name<R>);
  return text;
}

// "struct AirSignature with 2 elements", the expected text of a short array.
template <class R>
const std::string& length_text() {
  static const std::string text = [] {
    constexpr std::size_t count = field_count<R>;
    return struct_text<R>() + " with " + std::to_string(count) +
           (count == 1 ? " element" : " elements");
  }();
  return text;
}

// Room reserved before reading a list: the element count, but at most 1 MiB of records.
template <class T>
std::size_t reservation_for(std::size_t elements) {
  constexpr std::size_t cap = std::max<std::size_t>(1, (std::size_t{1} << 20) / sizeof(T));
  return std::min(elements, cap);
}

// Reads a count: a non-negative integer of either integer kind.
inline ReadStatus read_count(std::uint64_t& out, const Json& value, std::string_view expected) {
  switch (value.type()) {
    case Json::value_t::number_unsigned:
      out = *value.get_ptr<const Json::number_unsigned_t*>();
      return {};
    case Json::value_t::number_integer: {
      const auto number = *value.get_ptr<const Json::number_integer_t*>();
      if (number < 0) {
        return std::unexpected(invalid_value(value, expected));
      }
      out = static_cast<std::uint64_t>(number);
      return {};
    }
    default:
      return std::unexpected(invalid_type(value, expected));
  }
}

// The input is read either taken over (Json, texts and values moved out) or borrowed
// (const Json, texts and values copied); V is one of the two.
template <class V>
concept JsonInput = std::is_same_v<std::remove_const_t<V>, Json>;

template <class T>
T take(T& value) {
  return std::move(value);
}

template <class T>
T take(const T& value) {
  return value;
}

// A borrowed JSON value may be of any depth: copied without recursion.
inline Json take(const Json& value) {
  return air::copy_json_value(value);
}

template <class T, JsonInput V>
auto* get_if(V& value) {
  if constexpr (std::is_const_v<V>) {
    return value.template get_ptr<const T*>();
  } else {
    return value.template get_ptr<T*>();
  }
}

template <JsonInput V>
ReadStatus read_text(std::string& out, V& value) {
  auto* text = get_if<Json::string_t>(value);
  if (text == nullptr) {
    return std::unexpected(invalid_type(value, "a string"));
  }
  out = take(*text);
  return {};
}

inline ReadStatus read_boolean(bool& out, const Json& value) {
  const auto* flag = value.get_ptr<const Json::boolean_t*>();
  if (flag == nullptr) {
    return std::unexpected(invalid_type(value, "a boolean"));
  }
  out = *flag;
  return {};
}

// Variant names match by exact bytes.
inline std::optional<std::size_t> match_name(std::span<const std::string_view> names,
                                             std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      return i;
    }
  }
  return std::nullopt;
}

template <NamedEnum E>
ReadStatus read_enum(E& out, const Json& value) {
  const std::span<const std::string_view> names{air::EnumTraits<E>::names};
  if (const auto* name = value.get_ptr<const Json::string_t*>()) {
    const auto index = match_name(names, *name);
    if (!index) {
      return std::unexpected(unknown_variant(*name, names));
    }
    out = static_cast<E>(*index);
    return {};
  }
  if (const auto* object = value.get_ptr<const Json::object_t*>()) {
    if (object->size() != 1) {
      return std::unexpected(invalid_value(value, "map with a single key"));
    }
    const auto& [name, attached] = *object->begin();
    const auto index = match_name(names, name);
    if (!index) {
      return std::unexpected(unknown_variant(name, names));
    }
    if (!attached.is_null()) {
      return std::unexpected(invalid_type(attached, "unit"));
    }
    out = static_cast<E>(*index);
    return {};
  }
  return std::unexpected(invalid_type(value, "string or map"));
}

template <class T, JsonInput V>
ReadStatus read_value(T& out, V& value, std::string_view count_expected);

template <AirRecord R, JsonInput V>
ReadStatus read_record(R& out, V& value);

template <class T, JsonInput V>
ReadStatus read_list(std::vector<T>& out, V& value, std::string_view count_expected) {
  auto* array = get_if<Json::array_t>(value);
  if (array == nullptr) {
    return std::unexpected(invalid_type(value, "a sequence"));
  }
  std::vector<T> list;
  list.reserve(reservation_for<T>(array->size()));
  for (auto& element : *array) {
    T item{};
    if (auto status = read_value(item, element, count_expected); !status) {
      return status;
    }
    list.push_back(std::move(item));
  }
  out = std::move(list);
  return {};
}

template <class T, class C, class A, JsonInput V>
ReadStatus read_map(std::map<std::string, T, C, A>& out, V& value,
                    std::string_view count_expected) {
  auto* object = get_if<Json::object_t>(value);
  if (object == nullptr) {
    return std::unexpected(invalid_type(value, "a map"));
  }
  std::map<std::string, T, C, A> map;
  for (auto& [key, member] : *object) {
    T item{};
    if (auto status = read_value(item, member, count_expected); !status) {
      return status;
    }
    map.emplace_hint(map.end(), key, std::move(item));
  }
  out = std::move(map);
  return {};
}

// Reads one field value by the kind its member type gives.
template <class T, JsonInput V>
ReadStatus read_value(T& out, V& value, std::string_view count_expected) {
  if constexpr (air::is_optional_v<T>) {
    if (value.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    if (auto status = read_value(inner, value, count_expected); !status) {
      return status;
    }
    out = std::move(inner);
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_text(out, value);
  } else if constexpr (std::is_same_v<T, air::SharedText>) {
    auto* text = get_if<Json::string_t>(value);
    if (text == nullptr) {
      return std::unexpected(invalid_type(value, "a string"));
    }
    out = air::SharedText(take(*text));
    return {};
  } else if constexpr (std::is_same_v<T, air::AirId>) {
    auto* text = get_if<Json::string_t>(value);
    if (text == nullptr) {
      return std::unexpected(invalid_type(value, "a string"));
    }
    out = air::AirId(air::SharedText(take(*text)));
    return {};
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return read_count(out, value, count_expected);
  } else if constexpr (std::is_same_v<T, bool>) {
    return read_boolean(out, value);
  } else if constexpr (std::is_same_v<T, Json>) {
    out = take(value);
    return {};
  } else if constexpr (air::is_vector_v<T>) {
    return read_list(out, value, count_expected);
  } else if constexpr (air::is_text_map_v<T>) {
    return read_map(out, value, count_expected);
  } else if constexpr (NamedEnum<T>) {
    return read_enum(out, value);
  } else {
    static_assert(AirRecord<T>, "AIR field of a type the reader does not know");
    return read_record(out, value);
  }
}

template <class R, class V>
using FieldReader = ReadStatus (*)(R&, V&);

template <class R, JsonInput V, std::size_t I>
ReadStatus read_field(R& record, V& value) {
  constexpr auto& field = std::get<I>(air::RecordTraits<R>::fields);
  return read_value(field.get(record), value, ReaderRules<R>::count_expected);
}

template <class R, JsonInput V, std::size_t... I>
constexpr auto field_readers(std::index_sequence<I...>) {
  return std::array<FieldReader<R, V>, sizeof...(I)>{&read_field<R, V, I>...};
}

template <class R, class V>
inline constexpr auto readers_of = field_readers<R, V>(std::make_index_sequence<field_count<R>>{});

// Object form: members in byte order of their keys, then missing keys in field order.
template <AirRecord R, JsonInput V>
ReadStatus read_record_object(R& out, V& value) {
  constexpr std::size_t count = field_count<R>;
  constexpr auto& keys = keys_of<R>;
  std::array<bool, count> seen{};
  for (auto& [key, member] : *get_if<Json::object_t>(value)) {
    std::size_t index = 0;
    while (index < count && keys[index] != key) {
      ++index;
    }
    if (index == count) {
      if constexpr (ReaderRules<R>::strict) {
        return std::unexpected(unknown_field(key, keys));
      }
      continue;
    }
    if (seen[index]) {
      return std::unexpected(duplicate_field(keys[index]));
    }
    if (auto status = readers_of<R, V>[index](out, member); !status) {
      return status;
    }
    seen[index] = true;
  }
  for (std::size_t index = 0; index < count; ++index) {
    if (!seen[index] && required_key(rules_of<R>[index])) {
      return std::unexpected(missing_field(keys[index]));
    }
  }
  return {};
}

// Array form: fields by position; a missing required position or a surplus fails.
template <AirRecord R, JsonInput V>
ReadStatus read_record_array(R& out, V& value) {
  auto& array = *get_if<Json::array_t>(value);
  constexpr std::size_t count = field_count<R>;
  const std::size_t length = array.size();
  for (std::size_t index = 0; index < count; ++index) {
    if (index < length) {
      if (auto status = readers_of<R, V>[index](out, array[index]); !status) {
        return status;
      }
    } else if (required_position(rules_of<R>[index])) {
      return std::unexpected(invalid_length(index, length_text<R>()));
    }
  }
  if (length > count) {
    return std::unexpected(invalid_length(length, "fewer elements in array"));
  }
  return {};
}

// Record dispatch: an object in object form, an array in array form.
template <AirRecord R, JsonInput V>
ReadStatus read_record(R& out, V& value) {
  R record{};
  ReadStatus status;
  if (value.is_object()) {
    status = read_record_object(record, value);
  } else if (value.is_array()) {
    status = read_record_array(record, value);
  } else {
    return std::unexpected(invalid_type(value, struct_text<R>()));
  }
  if (!status) {
    return status;
  }
  out = std::move(record);
  return {};
}

}  // namespace detail

namespace detail {

template <AirRecord R, JsonInput V>
std::expected<R, ReadError> read_root(V& value) {
  R record{};
  if (auto status = read_record(record, value); !status) {
    return std::unexpected(std::move(status.error()));
  }
  return record;
}

}  // namespace detail

// Reads one record of type R from a JSON value, either taken over (texts and nested values
// are moved out of it) or borrowed (they are copied).
template <air::AirRecord R>
std::expected<R, ReadError> read_air_record(Json&& value) {
  return detail::read_root<R, Json>(value);
}

template <air::AirRecord R>
std::expected<R, ReadError> read_air_record(const Json& value) {
  return detail::read_root<R, const Json>(value);
}

}  // namespace kavor::reader
