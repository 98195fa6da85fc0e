#include "cli/main_flow.hpp"

#include <fmt/format.h>

#include <csignal>
#include <iterator>
#include <string>
#include <utility>

#include "air/json_text.hpp"
#include "air/writer.hpp"
#include "cli/source_ids.hpp"

namespace kavor::cli {
namespace {

constexpr int status_document = 0;
constexpr int status_no_document = 1;
constexpr int status_usage = 2;
constexpr int status_internal = 101;

// Ends the run on an internal error; the message goes out as far as standard error allows.
int internal_error(CliStreams& streams, std::string_view message) {
  (void)streams.standard_error.write(fmt::format("internal error: {}\n", message));
  return status_internal;
}

// Writes text to one stream; a failure is an internal error naming the stream.
bool print(CliStreams& streams, bool to_output, std::string_view text, int& status) {
  TextSink& sink = to_output ? streams.standard_output : streams.standard_error;
  if (auto written = sink.write(text); !written) {
    status = internal_error(streams, fmt::format("failed printing to {}: {}",
                                                 to_output ? "stdout" : "stderr", written.error()));
    return false;
  }
  return true;
}

std::string diagnostic_lines(const std::vector<air::Diagnostic>& diagnostics,
                             std::string_view entry_source_id) {
  std::string lines;
  for (const air::Diagnostic& diagnostic : diagnostics) {
    const std::string_view code = air::diagnostic_code_name(diagnostic.code);
    if (const auto& at = diagnostic.source_ref) {
      fmt::format_to(std::back_inserter(lines), "{}:{}:{}-{}:{}: {}: {}\n", at->source_id,
                     at->start_line + 1, at->start_column + 1, at->end_line + 1, at->end_column + 1,
                     code, diagnostic.message);
    } else {
      fmt::format_to(std::back_inserter(lines), "{}: {}: {}\n", entry_source_id, code,
                     diagnostic.message);
    }
  }
  return lines;
}

int print_text(CliStreams& streams, const CliOptions& options,
               const project::CompileOutcome& outcome) {
  int status = status_no_document;
  if (!outcome.diagnostics.empty() &&
      !print(streams, false, diagnostic_lines(outcome.diagnostics, options.entry_source_id),
             status)) {
    return status;
  }
  if (!outcome.document) {
    if (outcome.diagnostics.empty() &&
        !print(streams, false, "error: compilation produced no document\n", status)) {
      return status;
    }
    return status_no_document;
  }
  auto text = air::write_air_document_pretty(*outcome.document);
  if (!text) {
    if (!print(streams, false,
               fmt::format("error: AIR serialization failed: {}\n", text.error().message),
               status)) {
      return status;
    }
    return status_no_document;
  }
  text->push_back('\n');
  if (!print(streams, true, *text, status)) return status;
  return status_document;
}

int print_envelope(CliStreams& streams, const CliOptions& options,
                   const project::CompileOutcome& outcome) {
  const std::string source_root = path_text(options.source_root);
  if (!is_valid_utf8(source_root)) {
    return internal_error(
        streams, fmt::format("source root is not valid Unicode: {}", lossy_text(source_root)));
  }
  nlohmann::json air = nullptr;
  if (outcome.document) air = air::write_air_document_value(*outcome.document).value_or(nullptr);
  nlohmann::json diagnostics =
      air::write_diagnostic_list_value(outcome.diagnostics).value_or(nullptr);

  // Written member by member in sorted key order, so the document value is not copied.
  std::string text;
  air::JsonTextWriter writer(text);
  writer.begin_object();
  writer.key("air");
  if (auto written = writer.value(air); !written) {
    return internal_error(streams,
                          fmt::format("JSON envelope serializes: {}", written.error().message));
  }
  writer.key("diagnostics");
  if (auto written = writer.value(diagnostics); !written) {
    return internal_error(streams,
                          fmt::format("JSON envelope serializes: {}", written.error().message));
  }
  writer.key("ok");
  writer.bool_value(outcome.document.has_value());
  writer.key("source_root");
  writer.string_value(source_root);
  writer.end_object();
  text.push_back('\n');
  int status = status_no_document;
  if (!print(streams, true, text, status)) return status;
  return outcome.document ? status_document : status_no_document;
}

}  // namespace

int run_compiler_cli(std::span<const std::string_view> process_arguments,
                     const CompileSteps& compile, CliStreams streams) {
  if (!process_arguments.empty() && !is_valid_utf8(process_arguments.front())) {
    return internal_error(streams, fmt::format("argument is not valid Unicode: {}",
                                               lossy_text(process_arguments.front())));
  }
  const std::span<const std::string_view> arguments =
      process_arguments.empty() ? process_arguments : process_arguments.subspan(1);
  auto options = parse_command_line(arguments, SourceStreams{streams.standard_input});
  if (!options) {
    if (options.error().internal) return internal_error(streams, options.error().message);
    int status = status_usage;
    if (!print(streams, false, fmt::format("error: {}\n", options.error().message), status))
      return status;
    return status_usage;
  }

  const CompileStep& step = options->module_only ? compile.entry_module : compile.project;
  project::CompileOutcome outcome =
      step(options->entry_source_id, std::move(options->sources), std::move(options->parsed));

  // Root-relative source ids, rewritten on the document itself: the same document as writing it
  // as a JSON value, rewriting that and reading it back, without the copies.
  if (outcome.document) relativize_document_source_ids(*outcome.document, options->source_root);

  return options->json ? print_envelope(streams, *options, outcome)
                       : print_text(streams, *options, outcome);
}

int run_compiler_process(int argc, char** argv, const CompileSteps& compile) {
  // A closed pipe shows up as a failed write, not as a signal.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string_view> arguments(argv, argv + argc);
  DescriptorSink standard_output(1);
  DescriptorSink standard_error(2);
  return run_compiler_cli(arguments, compile, {standard_output, standard_error, 0});
}

}  // namespace kavor::cli
