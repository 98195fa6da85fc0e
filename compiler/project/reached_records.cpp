#include "project/reached_records.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "air/fields.hpp"
#include "project/dependency_resolution.hpp"
#include "project/module_index.hpp"

namespace kavor::project {

namespace {

// Calls text(view) for every text of a record; free JSON values hold no ids that assembly
// follows. Records nest only as deep as the model declares them, so the recursion is bounded.
template <class F>
class TextVisitor {
 public:
  explicit TextVisitor(F& text) : text_(text) {}

  template <class T>
  void visit(const T& value) {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, air::SharedText>) {
      text_(std::string_view(value));
    } else if constexpr (std::is_same_v<T, air::AirId>) {
      // An id the graph numbers is local to it, never a definition.
      if (const air::SharedText* whole = value.whole_text()) text_(whole->view());
    } else if constexpr (air::is_optional_v<T>) {
      if (value) visit(*value);
    } else if constexpr (air::is_vector_v<T>) {
      for (const auto& item : value) visit(item);
    } else if constexpr (air::is_text_map_v<T>) {
      for (const auto& [key, item] : value) visit(item);
    } else if constexpr (air::AirRecord<T>) {
      air::for_each_field<T>([&](const auto& field) {
        if (field.held(value)) visit(field.get(value));
      });
    }
  }

 private:
  F& text_;
};

template <class T, class F>
void for_each_text(const T& record, F&& text) {
  TextVisitor<std::remove_reference_t<F>>(text).visit(record);
}

// Keeps the records whose flag is set, in order.
template <class T>
void keep_flagged(std::vector<T>& records, const std::vector<char>& flags) {
  std::size_t kept = 0;
  for (std::size_t at = 0; at < records.size(); ++at) {
    if (!flags[at]) continue;
    if (kept != at) records[kept] = std::move(records[at]);
    ++kept;
  }
  records.erase(records.begin() + static_cast<std::ptrdiff_t>(kept), records.end());
  records.shrink_to_fit();
}

}  // namespace

template <class F>
void ReachedRecords::add_text(std::string_view text, F&& reached) {
  const auto add = [&](std::string_view id) {
    if (ids_.emplace(id).second) reached(id);
  };
  if (is_definition_ref(text) || text.starts_with("graph:")) add(text);
  if (const auto declared = declared_type_of(text); declared && *declared != text) add(*declared);
}

void ReachedRecords::add_callers(const index::CallableByTable& rules) {
  for (const auto& [agent, accepted] : rules) {
    for (const air::AirCallableBy& rule : accepted) ids_.emplace(rule.caller_ref);
  }
}

void ReachedRecords::add_imports(const air::AirDocument& document) {
  for (const air::AirImport& import : document.imports) ids_.emplace(import.target_ref);
}

void ReachedRecords::add_named_ids(const air::AirDocument& document) {
  for_each_text(document, [&](std::string_view text) { add_text(text, [](std::string_view) {}); });
}

void ReachedRecords::cut(std::span<air::AirDocument* const> documents) {
  using Record =
      std::variant<const air::AirType*, const air::AirMemory*, const air::AirConstant*,
                   const air::AirFunction*, const air::AirTool*, const air::AirSkill*,
                   const air::AirAgent*, const air::AirStrategy*, const air::AirFlowGraph*>;
  // Each definition and graph of the group by id, the first of an id only, as in lookups.
  struct Slot {
    Record record;
    char* kept;
  };
  // Calls each(list) for the eight definition lists and the graphs of a document.
  const auto lists = [](air::AirDocument& document, auto&& each) {
    for_each_definition_type(
        [&]<class T>(std::type_identity<T>) { each(document.definitions.*definition_list<T>); });
    each(document.execution_graphs);
  };
  // kept[document][list][position]
  std::vector<std::vector<std::vector<char>>> kept(documents.size());
  std::unordered_map<std::string_view, Slot> slots;
  std::vector<Slot*> pending;
  const auto keep = [&](Slot& slot) {
    if (*slot.kept) return;
    *slot.kept = 1;
    pending.push_back(&slot);
  };
  for (std::size_t at = 0; at < documents.size(); ++at) {
    lists(*documents[at], [&](const auto& records) {
      std::vector<char>& flags = kept[at].emplace_back(records.size(), 0);
      for (std::size_t position = 0; position < records.size(); ++position) {
        const auto& record = records[position];
        const auto [slot, inserted] = slots.try_emplace(record.id, Slot{&record, &flags[position]});
        if (inserted && ids_.contains(record.id)) keep(slot->second);
      }
    });
  }

  // The trace points of the group by the id of their graph.
  std::unordered_map<std::string_view, std::vector<const air::AirTracePoint*>> points_of;
  for (air::AirDocument* document : documents) {
    for (const air::AirTracePoint& point : document->trace_points) {
      points_of[point.owner_ref.view()].push_back(&point);
    }
  }
  const auto reach = [&](std::string_view id) {
    if (const auto found = slots.find(id); found != slots.end()) keep(found->second);
  };
  const auto scan = [&](const auto& record) {
    for_each_text(record, [&](std::string_view text) { add_text(text, reach); });
  };
  while (!pending.empty()) {
    const Record record = pending.back()->record;
    pending.pop_back();
    std::visit([&](const auto* found) { scan(*found); }, record);
    if (const auto* graph = std::get_if<const air::AirFlowGraph*>(&record)) {
      if (const auto points = points_of.find((*graph)->id); points != points_of.end()) {
        for (const air::AirTracePoint* point : points->second) scan(*point);
      }
    }
  }

  // A trace point goes with its graph; one whose graph is not in the group stays. All are
  // judged before any record moves, since the slots view the records' ids.
  std::vector<std::vector<char>> points_kept;
  for (air::AirDocument* document : documents) {
    std::vector<char>& flags = points_kept.emplace_back();
    for (const air::AirTracePoint& point : document->trace_points) {
      const auto owner = slots.find(point.owner_ref.view());
      flags.push_back(owner == slots.end() ||
                      !std::holds_alternative<const air::AirFlowGraph*>(owner->second.record) ||
                      *owner->second.kept != 0);
    }
  }
  slots.clear();
  for (std::size_t at = 0; at < documents.size(); ++at) {
    keep_flagged(documents[at]->trace_points, points_kept[at]);
    std::size_t list = 0;
    lists(*documents[at], [&](auto& records) { keep_flagged(records, kept[at][list++]); });
  }
}

// Tarjan's algorithm with an explicit stack, so import chains of any length are safe. It
// finds each group after the groups its modules import, so the list is turned round.
std::vector<std::vector<std::size_t>> importers_first(
    const std::vector<std::vector<std::size_t>>& imports) {
  const std::size_t count = imports.size();
  constexpr std::size_t unvisited = static_cast<std::size_t>(-1);
  std::vector<std::size_t> order(count, unvisited);
  std::vector<std::size_t> low(count, 0);
  std::vector<char> on_stack(count, 0);
  std::vector<std::size_t> stack;
  std::vector<std::vector<std::size_t>> groups;
  struct Visit {
    std::size_t module;
    std::size_t next_import = 0;
  };
  std::vector<Visit> visits;
  std::size_t next_order = 0;
  const auto enter = [&](std::size_t module) {
    order[module] = low[module] = next_order++;
    stack.push_back(module);
    on_stack[module] = 1;
    visits.push_back(Visit{module});
  };
  for (std::size_t root = 0; root < count; ++root) {
    if (order[root] != unvisited) continue;
    enter(root);
    while (!visits.empty()) {
      const std::size_t module = visits.back().module;
      if (visits.back().next_import < imports[module].size()) {
        const std::size_t target = imports[module][visits.back().next_import++];
        if (order[target] == unvisited) {
          enter(target);
        } else if (on_stack[target] != 0) {
          low[module] = std::min(low[module], order[target]);
        }
        continue;
      }
      visits.pop_back();
      if (!visits.empty()) {
        std::size_t& parent_low = low[visits.back().module];
        parent_low = std::min(parent_low, low[module]);
      }
      if (low[module] != order[module]) continue;
      std::vector<std::size_t>& group = groups.emplace_back();
      std::size_t member = 0;
      do {
        member = stack.back();
        stack.pop_back();
        on_stack[member] = 0;
        group.push_back(member);
      } while (member != module);
      std::ranges::sort(group);
    }
  }
  std::ranges::reverse(groups);
  return groups;
}

}  // namespace kavor::project
