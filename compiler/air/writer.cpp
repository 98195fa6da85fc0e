// Writing AIR records, documents and diagnostics as JSON values or text, keys declared or sorted.

#include "air/writer.hpp"

#include <utility>

#include "air/fields.hpp"
#include "air/json_value.hpp"

namespace kavor::air {

namespace {

using Json = nlohmann::json;

// The order a record's keys are written in.
enum class KeyOrder : std::uint8_t { Declared, Sorted };

// Calls visit(key, value) for every field the writing rules put out, in the given order; an
// absent field written as null is passed as nullptr.
template <KeyOrder order, AirRecord R, class Visit>
void for_each_written_field(const R& record, Visit&& visit) {
  // Applies the writing rule of one field. An absent optional is skipped, or passed as nullptr
  // when its rule is NullIfAbsent. A vector or text map whose rule is IfNotEmpty is skipped when
  // empty: an empty list under that rule produces no key at all. Every other member is passed as
  // it stands.
  const auto one = [&](const auto& field) {
    using M = typename std::remove_cvref_t<decltype(field)>::member_type;
    const M& member = field.get(record);
    if constexpr (is_optional_v<M>) {
      if (member) {
        visit(field.key, *member);
      } else if (field.rule == WriteRule::NullIfAbsent) {
        visit(field.key, nullptr);
      }
    } else {
      if constexpr (is_vector_v<M> || is_text_map_v<M>) {
        if (field.rule == WriteRule::IfNotEmpty && member.empty()) {
          return;
        }
      }
      visit(field.key, member);
    }
  };
  // The order is fixed at compile time, so declared and sorted writing share every rule above and
  // differ only in the traversal.
  if constexpr (order == KeyOrder::Declared) {
    for_each_field<R>(one);
  } else {
    for_each_field_in_key_order<R>(one);
  }
}

// Whether a value of type T can hold a JSON value, the only thing whose writing can fail.
template <class T>
constexpr bool may_hold_json() {
  // Evaluated at compile time: containers recurse into their element type, and a record answers
  // true when any of its field types could hold a JSON value.
  if constexpr (std::is_same_v<T, Json>) {
    return true;
  } else if constexpr (is_optional_v<T> || is_vector_v<T>) {
    return may_hold_json<typename T::value_type>();
  } else if constexpr (is_text_map_v<T>) {
    return may_hold_json<typename T::mapped_type>();
  } else if constexpr (AirRecord<T>) {
    bool any = false;
    for_each_field<T>([&](const auto& field) {
      any = any || may_hold_json<typename std::remove_cvref_t<decltype(field)>::member_type>();
    });
    return any;
  } else {
    return false;
  }
}

// The first failure writing `value` in the given order would meet; only the parts that can
// hold a JSON value are visited.
template <KeyOrder order, class T>
std::expected<void, JsonError> check_text(const T& value) {
  // Whole subtrees that cannot fail are skipped at compile time, so checking a document costs
  // nothing for the parts made only of text, numbers and enums.
  if constexpr (!may_hold_json<T>()) {
    return {};
  } else if constexpr (std::is_same_v<T, Json>) {
    return check_json_text(value);
  } else if constexpr (is_vector_v<T>) {
    for (const auto& item : value) {
      if (auto checked = check_text<order>(item); !checked) return checked;
    }
    return {};
  } else if constexpr (is_text_map_v<T>) {
    for (const auto& [name, item] : value) {
      if (auto checked = check_text<order>(item); !checked) return checked;
    }
    return {};
  } else {
    // The result starts as success. Once a member fails, later members are not checked, so the
    // failure returned is the first one met in the written order.
    std::expected<void, JsonError> result;
    for_each_written_field<order>(value, [&](std::string_view, const auto& member) {
      using M = std::remove_cvref_t<decltype(member)>;
      // A nullptr stands for an absent field written as null and holds nothing that could fail.
      if constexpr (!std::is_same_v<M, std::nullptr_t>) {
        if (result) result = check_text<order>(member);
      }
    });
    return result;
  }
}

// ---- value rendering ----------------------------------------------------

template <class T>
Json to_value(const T& value) {
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return Json(nullptr);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Json(value);
  } else if constexpr (std::is_same_v<T, SharedText>) {
    return Json(value.str());
  } else if constexpr (std::is_same_v<T, AirId>) {
    return Json(value.text());
  } else if constexpr (std::is_same_v<T, bool>) {
    return Json(value);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    // Integers are held as JSON unsigned numbers, matching the value rendering's rule for
    // non-negative integers.
    return Json(static_cast<Json::number_unsigned_t>(value));
  } else if constexpr (NamedEnum<T>) {
    return Json(name_of(value));
  } else if constexpr (std::is_same_v<T, Json>) {
    return copy_json_value_unsigned(value);
  } else if constexpr (is_vector_v<T>) {
    Json array = Json::array();
    auto& items = array.template get_ref<Json::array_t&>();
    items.reserve(value.size());
    for (const auto& item : value) {
      items.push_back(to_value(item));
    }
    return array;
  } else if constexpr (is_text_map_v<T>) {
    Json object = Json::object();
    auto& members = object.template get_ref<Json::object_t&>();
    for (const auto& [name, item] : value) {
      // The hint at the end only speeds insertion when names arrive in ascending order; the object
      // still places each member by its key.
      members.emplace_hint(members.end(), name, to_value(item));
    }
    return object;
  } else {
    static_assert(AirRecord<T>, "no JSON form for this member type");
    Json object = Json::object();
    auto& members = object.template get_ref<Json::object_t&>();
    // Fields are visited in declared order, but the JSON object keeps its members ordered by key,
    // so the resulting value is sorted either way.
    for_each_written_field<KeyOrder::Declared>(
        value,
        [&](std::string_view key, const auto& member) { members.emplace(key, to_value(member)); });
    return object;
  }
}

// ---- text rendering -----------------------------------------------------

template <KeyOrder order>
class TextRendering {
 public:
  explicit TextRendering(JsonTextWriter& writer) : writer_(writer) {}

  template <class T>
  void write(const T& value) {
    // After the first failure every later write does nothing, and the error is kept for the
    // caller; stream_text checks beforehand so that a failure never leaves partial text behind.
    if (error_) {
      return;
    }
    if constexpr (std::is_same_v<T, std::nullptr_t>) {
      writer_.null_value();
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, SharedText>) {
      writer_.string_value(value);
    } else if constexpr (std::is_same_v<T, AirId>) {
      // The one buffer is cleared and reused for every id written, instead of building a new
      // string each time.
      id_text_.clear();
      value.append_to(id_text_);
      writer_.string_value(id_text_);
    } else if constexpr (std::is_same_v<T, bool>) {
      writer_.bool_value(value);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      writer_.unsigned_value(value);
    } else if constexpr (NamedEnum<T>) {
      writer_.string_value(name_of(value));
    } else if constexpr (std::is_same_v<T, Json>) {
      if (auto written = writer_.value(value); !written) {
        error_ = std::move(written.error());
      }
    } else if constexpr (is_vector_v<T>) {
      writer_.begin_array();
      for (const auto& item : value) {
        writer_.element();
        write(item);
      }
      writer_.end_array();
    } else if constexpr (is_text_map_v<T>) {
      writer_.begin_object();
      for (const auto& [name, item] : value) {
        writer_.key(name);
        write(item);
      }
      writer_.end_object();
    } else {
      static_assert(AirRecord<T>, "no JSON form for this member type");
      writer_.begin_object();
      for_each_written_field<order>(value, [&](std::string_view key, const auto& member) {
        writer_.key(key);
        write(member);
      });
      writer_.end_object();
    }
  }

  std::optional<JsonError>& error() { return error_; }

 private:
  JsonTextWriter& writer_;
  std::optional<JsonError> error_;
  std::string id_text_;  // the text of the id being written
};

// Writes `value` at the writer's position, after making sure nothing in it fails.
template <KeyOrder order, class T>
std::expected<void, JsonError> stream_text(const T& value, JsonTextWriter& writer) {
  // Checking first means nothing reaches the writer when any JSON value inside would fail.
  if (auto checked = check_text<order>(value); !checked) return checked;
  TextRendering<order> rendering(writer);
  rendering.write(value);
  if (rendering.error()) {
    return std::unexpected(std::move(*rendering.error()));
  }
  return {};
}

// Builds the writer chain over a local string. The buffer must be flushed before `out` is
// returned, or text still held in the buffer would be missing from it; on failure the partial
// string is dropped.
template <class R>
std::expected<std::string, JsonError> render_text(const R& record) {
  std::string out;
  StringDrain drain(out);
  TextBuffer buffer(drain);
  JsonTextWriter writer(buffer);
  if (auto written = stream_text<KeyOrder::Declared>(record, writer); !written) {
    return std::unexpected(std::move(written.error()));
  }
  buffer.flush();
  return out;
}

}  // namespace

// Value rendering cannot fail in this code, so the result is always the value; the expected type
// matches the text forms.
template <class R>
std::expected<nlohmann::json, JsonError> write_air_record_value(const R& record) {
  return to_value(record);
}

template <class R>
std::expected<std::string, JsonError> write_air_record_pretty(const R& record) {
  return render_text(record);
}

// The templates are defined only in this file, so each record listed by KAVOR_AIR_RECORDS gets an
// explicit instantiation here for other files to link against.
#define KAVOR_AIR_INSTANTIATE(R)                                                         \
  template std::expected<nlohmann::json, JsonError> write_air_record_value<R>(const R&); \
  template std::expected<std::string, JsonError> write_air_record_pretty<R>(const R&);
KAVOR_AIR_RECORDS(KAVOR_AIR_INSTANTIATE)
#undef KAVOR_AIR_INSTANTIATE

std::expected<nlohmann::json, JsonError> write_air_document_value(const AirDocument& document) {
  return to_value(document);
}

std::expected<std::string, JsonError> write_air_document_pretty(const AirDocument& document) {
  return render_text(document);
}

// Unlike the string form, this does not flush `out`; whatever the buffer still holds reaches its
// drain only when the caller flushes it.
std::expected<void, JsonError> write_air_document_pretty(const AirDocument& document,
                                                         TextBuffer& out) {
  JsonTextWriter writer(out);
  return stream_text<KeyOrder::Declared>(document, writer);
}

// Runs the same traversal as the sorted write but outputs nothing, giving the failure the sorted
// text would meet.
std::expected<void, JsonError> check_air_document_sorted(const AirDocument& document) {
  return check_text<KeyOrder::Sorted>(document);
}

std::expected<void, JsonError> write_air_document_sorted(const AirDocument& document,
                                                         JsonTextWriter& writer) {
  return stream_text<KeyOrder::Sorted>(document, writer);
}

// No check and no error result: the static assertion proves a diagnostic holds no JSON value, so
// the rendering never records an error.
void write_diagnostic_list_sorted(std::span<const Diagnostic> diagnostics, JsonTextWriter& writer) {
  static_assert(!may_hold_json<Diagnostic>(), "writing a diagnostic cannot fail");
  TextRendering<KeyOrder::Sorted> rendering(writer);
  writer.begin_array();
  for (const Diagnostic& diagnostic : diagnostics) {
    writer.element();
    rendering.write(diagnostic);
  }
  writer.end_array();
}

std::expected<nlohmann::json, JsonError> write_diagnostic_value(const Diagnostic& diagnostic) {
  return to_value(diagnostic);
}

// Stops at the first diagnostic that fails and returns only that error; items already converted
// are discarded.
std::expected<nlohmann::json, JsonError> write_diagnostic_list_value(
    std::span<const Diagnostic> diagnostics) {
  Json array = Json::array();
  auto& items = array.get_ref<Json::array_t&>();
  items.reserve(diagnostics.size());
  for (const Diagnostic& diagnostic : diagnostics) {
    auto value = write_diagnostic_value(diagnostic);
    if (!value) {
      return std::unexpected(std::move(value.error()));
    }
    items.push_back(std::move(*value));
  }
  return array;
}

}  // namespace kavor::air
