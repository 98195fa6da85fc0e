// The records a project reaches, cutting module documents to them, and modules importers first.

#include "project/reached_records.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "air/fields.hpp"
#include "index/declaration_kind.hpp"
#include "project/dependency_resolution.hpp"
#include "project/module_index.hpp"

namespace kavor::project {

namespace {

// Calls text(view) for every text of a record, but present(caller) for the caller of a
// callable_by rule: assembly only asks whether a caller is there, and never follows it. Free
// JSON values hold no ids that assembly follows. Records nest only as deep as the model
// declares them, so the recursion is bounded.
template <class F, class P>
class TextVisitor {
 public:
  TextVisitor(F& text, P& present) : text_(text), present_(present) {}

  template <class T>
  void visit(const T& value) {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, air::SharedText>) {
      text_(std::string_view(value));
    } else if constexpr (std::is_same_v<T, air::AirId>) {
      // An id the graph numbers is local to it, never a definition.
      if (const air::SharedText* whole = value.whole_text()) text_(whole->view());
    } else if constexpr (std::is_same_v<T, air::AirCallableBy>) {
      present_(std::string_view(value.caller_ref));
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
  P& present_;
};

template <class T, class F, class P>
void for_each_text(const T& record, F&& text, P&& present) {
  TextVisitor<std::remove_reference_t<F>, std::remove_reference_t<P>>(text, present).visit(record);
}

// What the cut does with a record.
enum Verdict : char { dropped = 0, kept = 1, only_present = 2 };

// Keeps the records judged kept, and of those judged only present their ids, in order.
template <class T>
void keep_judged(std::vector<T>& records, const std::vector<char>& verdicts) {
  std::size_t next = 0;
  for (std::size_t at = 0; at < records.size(); ++at) {
    if (verdicts[at] == dropped) continue;
    if (verdicts[at] == only_present) {
      T stand_in{};
      stand_in.id = std::move(records[at].id);
      records[at] = std::move(stand_in);
    }
    if (next != at) records[next] = std::move(records[at]);
    ++next;
  }
  records.erase(records.begin() + static_cast<std::ptrdiff_t>(next), records.end());
  records.shrink_to_fit();
}

// The module whose record an id names: "<kind>:<module>/<name>" or "graph:" and such an id.
std::optional<std::string_view> module_of_id(std::string_view id) {
  return index::declaration_id_module(index::graph_owner_id(id).value_or(id));
}

}  // namespace

void ReachedRecords::mark_if_cut(std::string_view id) {
  if (cut_modules_.empty()) return;
  if (const auto module = module_of_id(id); module && cut_modules_.contains(*module)) {
    lacking_modules_.emplace(*module);
  }
}

bool ReachedRecords::add(std::string_view id) {
  if (!ids_.emplace(id).second) return false;
  mark_if_cut(id);
  return true;
}

bool ReachedRecords::add_present(std::string_view id) {
  if (ids_.contains(id) || !present_.emplace(id).second) return false;
  mark_if_cut(id);
  return true;
}

template <class F>
void ReachedRecords::add_text(std::string_view text, F&& reached) {
  if ((is_definition_ref(text) || index::graph_owner_id(text)) && add(text)) reached(text);
  if (const auto declared = declared_type_of(text);
      declared && *declared != text && add(*declared)) {
    reached(*declared);
  }
}

void ReachedRecords::add_callers(const index::CallableByTable& rules) {
  for (const auto& [agent, accepted] : rules) {
    for (const air::AirCallableBy& rule : accepted) add_present(rule.caller_ref);
  }
}

void ReachedRecords::add_import_targets(const syntax::ModuleAst& module) {
  for (const syntax::ImportDecl& import : module.imports) {
    if (const auto kind = index::import_declaration_kind(import.kind)) {
      add(index::make_declaration_id(*kind, import.from_module, import.name));
    }
  }
}

void ReachedRecords::add_imports(const air::AirDocument& document) {
  for (const air::AirImport& import : document.imports) add(import.target_ref);
}

void ReachedRecords::add_named_ids(const air::AirDocument& document) {
  for_each_text(
      document, [&](std::string_view text) { add_text(text, [](std::string_view) {}); },
      [&](std::string_view caller) { add_present(caller); });
}

bool ReachedRecords::lacks_reached(std::string_view module_name) const {
  return lacking_modules_.contains(module_name);
}

void ReachedRecords::cut(std::span<air::AirDocument* const> documents) {
  using Record =
      std::variant<const air::AirType*, const air::AirMemory*, const air::AirConstant*,
                   const air::AirFunction*, const air::AirTool*, const air::AirSkill*,
                   const air::AirAgent*, const air::AirStrategy*, const air::AirFlowGraph*>;
  // Each definition and graph of the group by id, the first of an id only, as in lookups.
  struct Slot {
    Record record;
    char* verdict;
  };
  // Calls each(list) for the eight definition lists and the graphs of a document.
  const auto lists = [](air::AirDocument& document, auto&& each) {
    for_each_definition_type(
        [&]<class T>(std::type_identity<T>) { each(document.definitions.*definition_list<T>); });
    each(document.execution_graphs);
  };
  // The group's ids are reached through its slots while it is cut.
  for (air::AirDocument* document : documents) {
    cut_modules_.erase(document->module.name);
    lacking_modules_.erase(document->module.name);
  }
  // verdicts[document][list][position]
  std::vector<std::vector<std::vector<char>>> verdicts(documents.size());
  std::unordered_map<std::string_view, Slot> slots;
  std::vector<Slot*> pending;
  const auto keep = [&](Slot& slot) {
    if (*slot.verdict == kept) return;
    *slot.verdict = kept;
    pending.push_back(&slot);
  };
  const auto keep_present = [&](Slot& slot) {
    if (*slot.verdict == dropped) *slot.verdict = only_present;
  };
  for (std::size_t at = 0; at < documents.size(); ++at) {
    lists(*documents[at], [&](const auto& records) {
      std::vector<char>& judged = verdicts[at].emplace_back(records.size(), dropped);
      for (std::size_t position = 0; position < records.size(); ++position) {
        const auto& record = records[position];
        const auto [slot, inserted] =
            slots.try_emplace(record.id, Slot{&record, &judged[position]});
        if (!inserted) continue;
        if (ids_.contains(record.id)) {
          keep(slot->second);
        } else if (present_.contains(record.id)) {
          keep_present(slot->second);
        }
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
  const auto present = [&](std::string_view id) {
    if (!add_present(id)) return;
    if (const auto found = slots.find(id); found != slots.end()) keep_present(found->second);
  };
  const auto scan = [&](const auto& record) {
    for_each_text(
        record, [&](std::string_view text) { add_text(text, reach); }, present);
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
                      *owner->second.verdict == kept);
    }
  }
  slots.clear();
  for (std::size_t at = 0; at < documents.size(); ++at) {
    keep_judged(documents[at]->trace_points, points_kept[at]);
    std::size_t list = 0;
    lists(*documents[at], [&](auto& records) { keep_judged(records, verdicts[at][list++]); });
    cut_modules_.emplace(documents[at]->module.name);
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
