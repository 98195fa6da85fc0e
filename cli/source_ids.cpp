// Rewriting the source ids of a document or a JSON value relative to the source root.

#include "cli/source_ids.hpp"

#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "air/fields.hpp"

namespace kavor::cli {
namespace {

// Rewrites one source id; most ids of a document repeat the one before, so the last result is
// kept.
class IdRewriter {
 public:
  explicit IdRewriter(const SourcePath& root) : root_(root) {}

  void rewrite(std::string& text) {
    if (!last_from_ || text != *last_from_) {
      last_from_ = text;
      const SourcePath path = split_path(text, root_.style);
      last_to_ = path_starts_with(path, root_)
                     ? std::optional(lossy_text(relative_path_text(path, root_), root_.style))
                     : std::nullopt;
    }
    if (last_to_) text = *last_to_;
  }

  // A shared id: references that shared one buffer share the rewritten one.
  void rewrite(air::SharedText& text) {
    if (!shared_from_ || text != *shared_from_) {
      shared_from_ = text;
      std::string rewritten(text.view());
      rewrite(rewritten);
      shared_to_ = air::SharedText(std::move(rewritten));
    }
    text = *shared_to_;
  }

 private:
  const SourcePath& root_;
  std::optional<std::string> last_from_;
  std::optional<std::string> last_to_;
  std::optional<air::SharedText> shared_from_;
  std::optional<air::SharedText> shared_to_;
};

void relativize_source_ref(nlohmann::json& object, IdRewriter& rewriter) {
  const auto source_ref = object.find("source_ref");
  if (source_ref == object.end() || !source_ref->is_object()) return;
  const auto source_id = source_ref->find("source_id");
  if (source_id == source_ref->end() || !source_id->is_string()) return;
  rewriter.rewrite(source_id->get_ref<std::string&>());
}

void relativize_value(nlohmann::json& value, IdRewriter& rewriter) {
  // A work list instead of recursion: the value may be nested as deep as its input went.
  std::vector<nlohmann::json*> pending{&value};
  while (!pending.empty()) {
    nlohmann::json& current = *pending.back();
    pending.pop_back();
    if (current.is_object()) {
      relativize_source_ref(current, rewriter);
      for (auto& member : current.items()) pending.push_back(&member.value());
    } else if (current.is_array()) {
      for (nlohmann::json& element : current) pending.push_back(&element);
    }
  }
}

// Records nest only as deep as the model declares them, so this recursion is bounded.
class DocumentRewriter {
 public:
  explicit DocumentRewriter(IdRewriter& rewriter) : rewriter_(rewriter) {}

  template <class T>
  void visit(T& value) {
    if constexpr (std::is_same_v<T, nlohmann::json>) {
      relativize_value(value, rewriter_);
    } else if constexpr (air::is_optional_v<T>) {
      if (value) visit(*value);
    } else if constexpr (air::is_vector_v<T>) {
      for (auto& item : value) visit(item);
    } else if constexpr (air::is_text_map_v<T>) {
      // A map is an object of the JSON form; only free values can hold a "source_id" text.
      if constexpr (std::is_same_v<typename T::mapped_type, nlohmann::json>) {
        if (const auto source_ref = value.find("source_ref"); source_ref != value.end()) {
          nlohmann::json& ref = source_ref->second;
          if (ref.is_object()) {
            const auto source_id = ref.find("source_id");
            if (source_id != ref.end() && source_id->is_string()) {
              rewriter_.rewrite(source_id->template get_ref<std::string&>());
            }
          }
        }
      }
      for (auto& [name, item] : value) visit(item);
    } else if constexpr (air::AirRecord<T>) {
      air::for_each_field<T>([&](const auto& field) {
        if (!field.held(value)) return;  // nothing out of line to rewrite, nothing made
        auto& member = field.get(value);
        using M = std::remove_cvref_t<decltype(member)>;
        if constexpr (std::is_same_v<M, air::SourceRef>) {
          if (field.key == "source_ref") rewriter_.rewrite(member.source_id);
        } else if constexpr (std::is_same_v<M, std::optional<air::SourceRef>>) {
          if (field.key == "source_ref" && member) rewriter_.rewrite(member->source_id);
        } else {
          visit(member);
        }
      });
    }
  }

 private:
  IdRewriter& rewriter_;
};

}  // namespace

void relativize_source_ids(nlohmann::json& value, const SourcePath& root) {
  IdRewriter rewriter(root);
  relativize_value(value, rewriter);
}

void relativize_document_source_ids(air::AirDocument& document, const SourcePath& root) {
  IdRewriter rewriter(root);
  DocumentRewriter(rewriter).visit(document);
}

}  // namespace kavor::cli
