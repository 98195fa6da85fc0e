// Copies of JSON values of any depth, made with a work list instead of recursion.

#include "air/json_value.hpp"

#include <utility>
#include <vector>

namespace kavor::air {

namespace {

using Json = nlohmann::json;

// Copies `value`, passing every scalar through `scalar`. Containers are created empty or
// filled with nulls first; their items wait on the stack with the place they go to.
// Those places stay put: an array is not resized and map nodes do not move.
template <class Scalar>
Json copy_with(const Json& value, Scalar scalar) {
  Json copy;
  std::vector<std::pair<const Json*, Json*>> pending{{&value, &copy}};
  while (!pending.empty()) {
    const auto [source, target] = pending.back();
    pending.pop_back();
    switch (source->type()) {
      case Json::value_t::array: {
        const auto& items = source->get_ref<const Json::array_t&>();
        *target = Json::array();
        auto& copies = target->get_ref<Json::array_t&>();
        copies.resize(items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
          pending.emplace_back(&items[i], &copies[i]);
        }
        break;
      }
      case Json::value_t::object: {
        *target = Json::object();
        auto& copies = target->get_ref<Json::object_t&>();
        for (const auto& [name, item] : source->get_ref<const Json::object_t&>()) {
          auto place = copies.emplace_hint(copies.end(), name, nullptr);
          pending.emplace_back(&item, &place->second);
        }
        break;
      }
      default:
        *target = scalar(*source);
        break;
    }
  }
  return copy;
}

}  // namespace

Json copy_json_value(const Json& value) {
  return copy_with(value, [](const Json& scalar) { return scalar; });
}

Json copy_json_value_unsigned(const Json& value) {
  return copy_with(value, [](const Json& scalar) {
    if (scalar.type() == Json::value_t::number_integer) {
      const auto number = scalar.get<Json::number_integer_t>();
      if (number >= 0) {
        return Json(static_cast<Json::number_unsigned_t>(number));
      }
    }
    return scalar;
  });
}

}  // namespace kavor::air
