#include "cli/source_ids.hpp"

#include <vector>

namespace kavor::cli {
namespace {

void relativize_source_ref(nlohmann::json& object, const SourcePath& root) {
  const auto source_ref = object.find("source_ref");
  if (source_ref == object.end() || !source_ref->is_object()) return;
  const auto source_id = source_ref->find("source_id");
  if (source_id == source_ref->end() || !source_id->is_string()) return;
  std::string& text = source_id->get_ref<std::string&>();
  const SourcePath path = split_path(text, root.style);
  if (path_starts_with(path, root)) text = lossy_text(relative_path_text(path, root));
}

}  // namespace

void relativize_source_ids(nlohmann::json& value, const SourcePath& root) {
  // A work list instead of recursion: the value may be nested as deep as its input went.
  std::vector<nlohmann::json*> pending{&value};
  while (!pending.empty()) {
    nlohmann::json& current = *pending.back();
    pending.pop_back();
    if (current.is_object()) {
      relativize_source_ref(current, root);
      for (auto& member : current.items()) pending.push_back(&member.value());
    } else if (current.is_array()) {
      for (nlohmann::json& element : current) pending.push_back(&element);
    }
  }
}

}  // namespace kavor::cli
