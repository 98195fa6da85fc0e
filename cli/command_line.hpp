#pragma once

// Reading the arguments and gathering every project input before anything is compiled.

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/paths.hpp"
#include "project/compile.hpp"
#include "syntax/ast.hpp"

namespace kavor::cli {

inline constexpr std::string_view usage_text =
    "usage: kavor-compile [--json] [--stdin] [--source-root <directory>] "
    "[--module-source <file.kv>] <source.kv>";

struct CliOptions {
  std::string entry_source_id;
  // Without an input sink, every input (entry first) and what parse_source gave for each of
  // them while imports were followed, in the same order.
  std::vector<project::ProjectInput> sources;
  std::vector<syntax::ParseOutcome> parsed;
  SourcePath source_root;
  bool json = false;
  bool module_only = false;
};

// What the arguments say, before any file is read.
struct Arguments {
  std::string entry_path;                        // absolute
  std::vector<std::string> module_search_roots;  // absolute, command-line order
  std::vector<std::string> module_source_paths;  // as written
  bool stdin_entry = false;
  bool json = false;
  bool module_only = false;
};

// Why reading stopped: a usage or input error (status 2) or an argument that is not UTF-8
// (an internal error).
struct CommandLineError {
  std::string message;
  bool internal = false;
};

// Arguments after the program name.
std::expected<Arguments, CommandLineError> read_arguments(
    std::span<const std::string_view> arguments);

// Where the entry's text comes from with "--stdin".
struct SourceStreams {
  int standard_input = 0;
};

// The id of the entry source: its absolute path as text.
std::string entry_source_id(const Arguments& arguments);

// Takes each input and what parse_source gave for it as soon as its imports are read, in
// input order.
using InputSink = std::function<void(project::ProjectInput, syntax::ParseOutcome)>;

// Entry text, module sources, discovery of imported modules, the source root. With a sink,
// the inputs go to it and CliOptions keeps none.
std::expected<CliOptions, std::string> load_sources(Arguments arguments, SourceStreams streams = {},
                                                    const InputSink& sink = {});

}  // namespace kavor::cli
