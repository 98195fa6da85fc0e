/*
 * Converts an object-form JSON value into array form, or into a mix that alternates by depth, by
 * walking the compile-time field list of each record type. reshape dispatches on the member type.
 * Optionals pass null through. Vectors and text maps recurse into each element at the same depth.
 * Records go to reshape_record, which recurses one level deeper. Anything else is returned
 * unchanged. as_array decides which form the record at a given depth takes.
 */
#pragma once

// Rewrites a document's object-form JSON value into array form, or into forms that
// alternate by depth, walking the field descriptions.

#include <nlohmann/json.hpp>
#include <string>

#include "air/fields.hpp"

namespace kavor::reader::testing {

using nlohmann::json;
using namespace kavor::air;

enum class Shape { Objects, Arrays, ArraysAtEvenDepth, ArraysAtOddDepth };

// Depth 0 is the value passed in first (the document itself), so ArraysAtEvenDepth turns the top
// level into an array and ArraysAtOddDepth leaves it an object.
inline bool as_array(Shape shape, int depth) {
  switch (shape) {
    case Shape::Objects:
      return false;
    case Shape::Arrays:
      return true;
    case Shape::ArraysAtEvenDepth:
      return depth % 2 == 0;
    case Shape::ArraysAtOddDepth:
      return depth % 2 == 1;
  }
  return false;
}

// Declared ahead because reshape_record calls reshape before its definition, and reshape calls
// back into reshape_record.
template <class M>
json reshape(json value, Shape shape, int depth);

// Rewrites one object-form record into the requested form, walking the field
// description; trailing positions the writers left out are left off again.
template <AirRecord R>
json reshape_record(json value, Shape shape, int depth) {
  json object = json::object();
  json array = json::array();
  // Length of the array up to the last field that is present or may not be left out. For example,
  // with fields a, b, c where only a is present and b, c may be left out, it stays 1 and the array
  // becomes [a].
  std::size_t needed = 0;
  for_each_field<R>([&](const auto& field) {
    using M = typename std::remove_cvref_t<decltype(field)>::member_type;
    const auto found = value.find(field.key);
    const bool present = found != value.end();
    json element;
    if (present) {
      element = reshape<M>(*found, shape, depth + 1);
      object[std::string(field.key)] = element;
    } else if constexpr (is_vector_v<M>) {
      element = json::array();
    } else if constexpr (is_text_map_v<M>) {
      element = json::object();
    }
    array.push_back(std::move(element));
    if (present || !may_be_left_out(field.rule)) {
      needed = array.size();
    }
  });
  if (!as_array(shape, depth)) {
    return object;
  }
  array.erase(array.begin() + static_cast<std::ptrdiff_t>(needed), array.end());
  return array;
}

template <class M>
json reshape(json value, Shape shape, int depth) {
  if constexpr (is_optional_v<M>) {
    if (value.is_null()) {
      return value;
    }
    return reshape<typename M::value_type>(std::move(value), shape, depth);
  } else if constexpr (is_vector_v<M>) {
    for (auto& item : value) {
      item = reshape<typename M::value_type>(std::move(item), shape, depth);
    }
    return value;
  } else if constexpr (is_text_map_v<M>) {
    for (auto& [key, item] : value.items()) {
      (void)key;
      item = reshape<typename M::mapped_type>(std::move(item), shape, depth);
    }
    return value;
  } else if constexpr (AirRecord<M>) {
    return reshape_record<M>(std::move(value), shape, depth);
  } else {
    return value;
  }
}

}  // namespace kavor::reader::testing
