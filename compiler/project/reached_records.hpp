#pragma once

// What the project document can draw from the documents of modules other than the entry,
// gathered while the modules are lowered, and the cut of those documents to it.
//
// Assembly reaches another module's records only through ids: those that reached records
// name (definitions, their graphs, the graphs' trace points), the targets of imports and the
// callers of callable_by rules. A module's document names ids of its own module, of the
// modules it imports, directly or not, and callers; so once every module that imports a
// module has been lowered, what is reached of it is known. A module cut before that is
// marked when a record it dropped is reached after all.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "air/model.hpp"
#include "index/declaration_index.hpp"
#include "syntax/ast.hpp"

namespace kavor::project {

class ReachedRecords {
 public:
  // Every caller that the callable_by rules name: assembly looks each up, wherever it is,
  // to see that it is there.
  void add_callers(const index::CallableByTable& rules);

  // The targets of the module's imports, from its syntax tree, before it is lowered.
  void add_import_targets(const syntax::ModuleAst& module);

  // The targets of the document's imports.
  void add_imports(const air::AirDocument& document);

  // Every id that the document's records name; for the entry module's document.
  void add_named_ids(const air::AirDocument& document);

  // Drops from the documents every definition, graph and trace point that is not reached,
  // reaching in turn what each kept record names; imports, run limits and triggers stay. A
  // record that is only looked up (a caller) keeps its id alone. The documents are modules
  // lowered together and cut as one; should a record one of them dropped be reached later,
  // lacks_reached() says so of its module.
  void cut(std::span<air::AirDocument* const> documents);

  // Whether the module was cut and an id of it that the cut did not keep is reached since;
  // its document must then be made and cut again.
  bool lacks_reached(std::string_view module_name) const;

 private:
  // Adds one id; a new id of a module cut before marks that module.
  bool add(std::string_view id);
  // Adds an id that assembly only looks up, never follows (a caller); the cut keeps its
  // record's id alone. A new one of a module cut before marks that module.
  bool add_present(std::string_view id);
  void mark_if_cut(std::string_view id);

  // Adds the ids a text of a record can name; calls reached(id) for each new one.
  template <class F>
  void add_text(std::string_view text, F&& reached);

  index::TextSet ids_;
  index::TextSet present_;  // callers; one reached in full as well is in ids_ too
  index::TextSet cut_modules_;
  index::TextSet lacking_modules_;
};

// The modules in groups that import each other (a module alone when it is in no import
// cycle), each group after every group that imports one of its modules; members in input
// order. imports[m] holds the positions of the modules that module m imports.
std::vector<std::vector<std::size_t>> importers_first(
    const std::vector<std::vector<std::size_t>>& imports);

}  // namespace kavor::project
