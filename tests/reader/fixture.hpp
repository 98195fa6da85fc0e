#pragma once

// Documents for the reader tests: one that fills every record, every optional field
// and every enum value, and its minimal twin holding only what the writers always write.

#include <cstddef>
#include <cstdint>
#include <string>

#include "air/model.hpp"

namespace kavor::reader::testing {

air::AirDocument full_document();
air::AirDocument minimal_document();

}  // namespace kavor::reader::testing
