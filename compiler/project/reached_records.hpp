#pragma once

// What the project document can draw from the documents of modules other than the entry,
// gathered while the modules are lowered, and the cut of those documents to it.
//
// Assembly reaches another module's records only through ids: those that reached records
// name (definitions, their graphs, the graphs' trace points), the targets of imports and the
// callers of callable_by rules. A module's document names
// ids of its own module, of the modules it imports, directly or not, and callers; so once
// every module that imports a module has been lowered, what is reached of it is known.

#include <cstddef>
#include <span>
#include <vector>

#include "air/model.hpp"
#include "index/declaration_index.hpp"

namespace kavor::project {

class ReachedRecords {
 public:
  // Every caller that a callable_by rule names: assembly looks each up, wherever it is.
  void add_callers(const index::CallableByTable& rules);

  // The targets of the document's imports.
  void add_imports(const air::AirDocument& document);

  // Every id that the document's records name; for the entry module's document.
  void add_named_ids(const air::AirDocument& document);

  // Drops from the documents every definition, graph and trace point that is not reached,
  // reaching in turn what each kept record names; imports, run limits and triggers stay.
  // The documents are one group of modules that import each other, and every module that
  // imports one of them must have been added before.
  void cut(std::span<air::AirDocument* const> documents);

 private:
  // Adds the ids a text of a record can name; calls reached(id) for each new one.
  template <class F>
  void add_text(std::string_view text, F&& reached);

  index::TextSet ids_;
};

// The modules in groups that import each other (a module alone when it is in no import
// cycle), each group after every group that imports one of its modules; members in input
// order. imports[m] holds the positions of the modules that module m imports.
std::vector<std::vector<std::size_t>> importers_first(
    const std::vector<std::vector<std::size_t>>& imports);

}  // namespace kavor::project
