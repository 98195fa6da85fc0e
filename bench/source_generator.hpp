#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavor::bench {

// A valid Kavor module of at least `min_bytes` bytes: one module header, then
// numbered units that each hold every declaration kind, nested blocks and every
// statement and expression form. The same size always gives the same text.
std::string generate_source(std::size_t min_bytes);

// Units that also compile without a diagnostic, under the module header "module <name>" and then
// `header` as given.
std::string generate_module(std::string_view name, std::string_view header, std::size_t min_bytes);

// One file of a generated project: its path under the project folder and its text.
struct GeneratedFile {
  std::string path;
  std::string text;
};

// A project of about `bytes` over `modules` modules that compiles without a diagnostic: the entry
// src/main.kv (module main) imports one constant from each of src/parts/part<N>.kv (module
// parts.part<N>). Entry first.
std::vector<GeneratedFile> generate_project(std::size_t bytes, int modules);

// A chain of `modules` modules of about `bytes` together: src/main.kv (module main) imports one
// constant of chain.link1, each link the one of the next. Entry first.
std::vector<GeneratedFile> generate_import_chain(std::size_t bytes, int modules);

// One module (src/main.kv) of the units above and one function whose name is `name_length`
// characters long, with a body of a few dozen statements.
std::vector<GeneratedFile> generate_long_name_module(std::size_t name_length);

// One module (src/main.kv) of `count` functions of one statement each.
std::vector<GeneratedFile> generate_tiny_functions(std::size_t count);

// A benchmark argument: a whole number N gives a generated source of N MB
// (label "N MB generated"), anything else is read as a file.
std::optional<std::string> load_source(std::string_view argument, std::string& label);

// CPU seconds of the calling thread, less disturbed by other load than wall time.
double thread_cpu_seconds();

}  // namespace kavor::bench
