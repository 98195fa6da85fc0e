// Reading the compiler's arguments, then the entry source and every module it imports from.

#include "cli/command_line.hpp"

#include <fmt/format.h>

#include <optional>
#include <unordered_set>
#include <utility>

#include "cli/source_files.hpp"
#include "syntax/parse.hpp"

namespace kavor::cli {
namespace {

std::string cannot_read(std::string_view path, std::string_view error) {
  return fmt::format("cannot read {}: {}", lossy_text(path), error);
}

// The nearest of path and its ancestors whose last name is exactly "src".
std::optional<SourcePath> nearest_src(SourcePath path) {
  do {
    if (path_file_name(path) == "src") return path;
  } while (pop_path(path));
  return std::nullopt;
}

// The modules that a parsed source imports from, in source order.
std::vector<std::string> imported_modules(const syntax::ParseOutcome& outcome) {
  std::vector<std::string> names;
  if (outcome.module) {
    for (const syntax::ImportDecl& import : outcome.module->imports) {
      names.push_back(import.from_module);
    }
  }
  return names;
}

std::string relative_module_path(std::string_view module_name) {
  std::string path(module_name);
  for (char& c : path) {
    if (c == '.') c = '/';
  }
  return path + ".kv";
}

// Every root under which the module file exists as a regular file, in root order.
std::vector<std::string> existing_module_candidates(const std::vector<std::string>& roots,
                                                    std::string_view relative) {
  std::vector<std::string> candidates;
  for (const std::string& root : roots) {
    std::string candidate = path_text(join_path(split_path(root), relative));
    if (is_regular_file(candidate)) candidates.push_back(std::move(candidate));
  }
  return candidates;
}

}  // namespace

std::expected<Arguments, CommandLineError> read_arguments(
    std::span<const std::string_view> arguments) {
  Arguments result;
  bool have_entry = false;
  auto absolute = [](std::string_view path) { return absolute_source_path(path); };
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    // Each argument is checked when it is taken, the value of an option included.
    auto take = [&](std::size_t at) -> std::expected<std::string_view, CommandLineError> {
      if (!is_valid_utf8(arguments[at])) {
        return std::unexpected(CommandLineError{
            fmt::format("argument is not valid Unicode: {}", lossy_text(arguments[at])), true});
      }
      return arguments[at];
    };
    auto argument = take(i);
    if (!argument) return std::unexpected(argument.error());
    const std::string_view text = *argument;
    if (text == "--json") {
      result.json = true;
    } else if (text == "--stdin") {
      result.stdin_entry = true;
    } else if (text == "--module") {
      result.module_only = true;
    } else if (text == "--source-root" || text == "--module-source") {
      const bool root = text == "--source-root";
      if (i + 1 == arguments.size()) {
        return std::unexpected(CommandLineError{root ? "--source-root requires a path"
                                                     : "--module-source requires a path"});
      }
      auto value = take(++i);
      if (!value) return std::unexpected(value.error());
      if (root) {
        auto directory = absolute(*value);
        if (!directory) return std::unexpected(CommandLineError{directory.error()});
        result.module_search_roots.push_back(std::move(*directory));
      } else {
        result.module_source_paths.emplace_back(*value);
      }
    } else if (text.starts_with('-')) {
      return std::unexpected(CommandLineError{fmt::format("unknown compiler option {}", text)});
    } else if (have_entry) {
      return std::unexpected(CommandLineError{
          "only one entry source is allowed; use --module-source for dependencies"});
    } else {
      auto entry = absolute(text);
      if (!entry) return std::unexpected(CommandLineError{entry.error()});
      result.entry_path = std::move(*entry);
      have_entry = true;
    }
  }
  if (!have_entry) return std::unexpected(CommandLineError{std::string(usage_text)});
  return result;
}

std::string entry_source_id(const Arguments& arguments) {
  return lossy_text(arguments.entry_path);
}

std::expected<CliOptions, std::string> load_sources(Arguments arguments, SourceStreams streams,
                                                    const InputSink& sink) {
  const SourcePath entry = split_path(arguments.entry_path);
  std::vector<std::string>& roots = arguments.module_search_roots;

  // The entry's own search root: its nearest "src", else its directory.
  const std::optional<SourcePath> src = nearest_src(entry);
  if (src) {
    roots.push_back(path_text(*src));
  } else if (SourcePath parent = entry; pop_path(parent)) {
    roots.push_back(path_text(parent));
  }

  std::expected<std::string, std::string> entry_text =
      arguments.stdin_entry ? read_source_descriptor(streams.standard_input)
                            : read_source_file(arguments.entry_path);
  if (!entry_text) {
    return std::unexpected(arguments.stdin_entry
                               ? entry_text.error()
                               : cannot_read(arguments.entry_path, entry_text.error()));
  }

  // The source root: the parent of that "src", else the entry's directory.
  SourcePath source_root = src.value_or(entry);
  if (!src || !pop_path(source_root)) {
    source_root = entry;
    if (!pop_path(source_root))
      return std::unexpected(std::string("source has no parent directory"));
  }

  CliOptions options;
  options.json = arguments.json;
  options.module_only = arguments.module_only;
  options.entry_source_id = entry_source_id(arguments);
  std::unordered_set<std::string> seen_source_ids{options.entry_source_id};
  // Every input's id, and the modules each imports from once it is parsed, in input order.
  std::vector<std::string> source_ids{options.entry_source_id};
  std::vector<std::vector<std::string>> imports;
  std::vector<project::ProjectInput> unparsed;
  unparsed.push_back({options.entry_source_id, std::move(*entry_text)});

  // Appends the file as an input unless its id was taken before; says whether it did.
  auto take_file = [&](const std::string& path) -> std::expected<bool, std::string> {
    std::string id = lossy_text(path);
    if (!seen_source_ids.insert(id).second) return false;
    auto text = read_source_file(path);
    if (!text) return std::unexpected(cannot_read(path, text.error()));
    source_ids.push_back(id);
    unparsed.push_back({std::move(id), std::move(*text)});
    return true;
  };

  for (const std::string& written : arguments.module_source_paths) {
    auto path = absolute_source_path(written);
    if (!path) return std::unexpected(std::move(path.error()));
    if (auto taken = take_file(*path); !taken) return std::unexpected(std::move(taken.error()));
  }

  // Each source is parsed once, when it is taken, and handed on; the walk reads its imports
  // from that parse.
  std::unordered_set<std::string> known_module_names;
  auto parse_taken = [&]() {
    for (project::ProjectInput& input : unparsed) {
      syntax::ParseOutcome outcome = syntax::parse_source(input.source_id, input.source_text);
      if (outcome.module) known_module_names.insert(std::string(outcome.module->name));
      imports.push_back(imported_modules(outcome));
      if (sink) {
        sink(std::move(input), std::move(outcome));
      } else {
        options.sources.push_back(std::move(input));
        options.parsed.push_back(std::move(outcome));
      }
    }
    unparsed.clear();
  };
  parse_taken();

  // The walk appends to the list it walks, so it goes by index.
  for (std::size_t index = 0; index < imports.size(); ++index) {
    const std::vector<std::string> imported = std::move(imports[index]);
    for (const std::string& module_name : imported) {
      if (known_module_names.contains(module_name)) continue;
      for (const std::string& candidate :
           existing_module_candidates(roots, relative_module_path(module_name))) {
        auto canonical = canonical_path(candidate);
        if (!canonical) return std::unexpected(std::move(canonical.error()));
        auto taken = take_file(*canonical);
        if (!taken) return std::unexpected(std::move(taken.error()));
        parse_taken();
      }
    }
  }

  // The root shortens until it starts every input.
  for (const std::string& source_id : source_ids) {
    const SourcePath id = split_path(source_id);
    while (!path_starts_with(id, source_root)) {
      if (!pop_path(source_root)) {
        return std::unexpected(std::string("source files must share a filesystem root"));
      }
    }
  }
  options.source_root = std::move(source_root);
  return options;
}

}  // namespace kavor::cli
