#pragma once

#include <string>
#include <type_traits>
#include <vector>

#include "air_builders.hpp"
#include "lowering/compile_outcome.hpp"

namespace kavor::project::testing {

// Assembles the documents with the first one's module as the entry module, once from copies
// and once taking them over; the two must agree.
lowering::CompileOutcome assemble(const std::vector<ModuleBuilder>& modules);

// The ids of a definition list, in order.
template <class T>
std::vector<std::string> ids_of(const std::vector<T>& records) {
  std::vector<std::string> ids;
  for (const T& record : records) {
    if constexpr (std::is_same_v<decltype(record.id), air::AirId>) {
      ids.push_back(record.id.text());
    } else {
      ids.push_back(record.id);
    }
  }
  return ids;
}

}  // namespace kavor::project::testing
