#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kavor::bench {

// A valid Kavor module of at least `min_bytes` bytes: one module header, then
// numbered units that each hold every declaration kind, nested blocks and every
// statement and expression form. The same size always gives the same text.
std::string generate_source(std::size_t min_bytes);

// The same units under another module header: "module <name>", then `header` as given.
std::string generate_module(std::string_view name, std::string_view header, std::size_t min_bytes);

// A benchmark argument: a whole number N gives a generated source of N MB
// (label "N MB generated"), anything else is read as a file.
std::optional<std::string> load_source(std::string_view argument, std::string& label);

// CPU seconds of the calling thread, less disturbed by other load than wall time.
double thread_cpu_seconds();

}  // namespace kavor::bench
