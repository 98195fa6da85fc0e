// One run of kavor-compile: arguments, sources, compile, then text or JSON envelope output.

#include "cli/main_flow.hpp"

#include <fmt/format.h>

#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "air/json_text.hpp"
#include "air/writer.hpp"
#include "cli/platform/platform.hpp"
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

// A usage or input error ends the run with status 2; an argument that is not UTF-8 is internal.
int command_line_error(CliStreams& streams, const CommandLineError& error) {
  if (error.internal) return internal_error(streams, error.message);
  int status = status_usage;
  if (!print(streams, false, fmt::format("error: {}\n", error.message), status)) return status;
  return status_usage;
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

// Hands the buffered text to a sink; after the first failure nothing more is written and the
// failure is kept.
class SinkDrain final : public air::TextDrain {
 public:
  explicit SinkDrain(TextSink& sink) noexcept : sink_(sink) {}
  void drain(std::string_view text) override {
    if (error_) return;
    if (auto written = sink_.write(text); !written) error_ = std::move(written.error());
  }
  const std::optional<std::string>& error() const noexcept { return error_; }

 private:
  TextSink& sink_;
  std::optional<std::string> error_;
};

// Ends streamed output to standard output: the rest of the buffer goes out, and a failed
// write is an internal error as for any print.
int finish_output(CliStreams& streams, air::TextBuffer& out, const SinkDrain& drain, int status) {
  out.flush();
  if (drain.error()) {
    return internal_error(streams, fmt::format("failed printing to stdout: {}", *drain.error()));
  }
  return status;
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
  SinkDrain drain(streams.standard_output);
  air::TextBuffer out(drain);
  // A failure is found before the first byte is written.
  if (auto written = air::write_air_document_pretty(*outcome.document, out); !written) {
    if (!print(streams, false,
               fmt::format("error: AIR serialization failed: {}\n", written.error().message),
               status)) {
      return status;
    }
    return status_no_document;
  }
  out.push_back('\n');
  return finish_output(streams, out, drain, status_document);
}

int print_envelope(CliStreams& streams, const CliOptions& options,
                   const project::CompileOutcome& outcome) {
  const std::string source_root = path_text(options.source_root);
  if (!is_valid_utf8(source_root)) {
    return internal_error(
        streams, fmt::format("source root is not valid Unicode: {}", lossy_text(source_root)));
  }
  if (outcome.document) {
    if (auto checked = air::check_air_document_sorted(*outcome.document); !checked) {
      return internal_error(streams,
                            fmt::format("JSON envelope serializes: {}", checked.error().message));
    }
  }

  // Written member by member in sorted key order, straight from the records.
  SinkDrain drain(streams.standard_output);
  air::TextBuffer out(drain);
  air::JsonTextWriter writer(out);
  writer.begin_object();
  writer.key("air");
  if (outcome.document) {
    (void)air::write_air_document_sorted(*outcome.document, writer);  // checked above
  } else {
    writer.null_value();
  }
  writer.key("diagnostics");
  air::write_diagnostic_list_sorted(outcome.diagnostics, writer);
  writer.key("ok");
  writer.bool_value(outcome.document.has_value());
  writer.key("source_root");
  writer.string_value(source_root);
  writer.end_object();
  out.push_back('\n');
  return finish_output(streams, out, drain,
                       outcome.document ? status_document : status_no_document);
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
  auto read = read_arguments(arguments);
  if (!read) return command_line_error(streams, read.error());
  const CompileStep& step = read->module_only ? compile.entry_module : compile.project;
  const std::unique_ptr<CompileSession> session = step(entry_source_id(*read));
  // Each input goes to the compile as soon as discovery has read its imports.
  auto options = load_sources(std::move(*read), SourceStreams{streams.standard_input},
                              [&](project::ProjectInput input, syntax::ParseOutcome parsed) {
                                session->take(std::move(input), std::move(parsed));
                              });
  if (!options) return command_line_error(streams, CommandLineError{std::move(options.error())});

  project::CompileOutcome outcome = session->finish();

  // Root-relative source ids, rewritten on the document itself: the same document as writing it
  // as a JSON value, rewriting that and reading it back, without the copies.
  if (outcome.document) relativize_document_source_ids(*outcome.document, options->source_root);

  return options->json ? print_envelope(streams, *options, outcome)
                       : print_text(streams, *options, outcome);
}

int run_compiler_process(int argc, char** argv, const CompileSteps& compile) {
  platform::prepare_process();
  const std::vector<std::string> texts = platform::process_arguments(argc, argv);
  const std::vector<std::string_view> arguments(texts.begin(), texts.end());
  DescriptorSink standard_output(1);
  DescriptorSink standard_error(2);
  return run_compiler_cli(arguments, compile, {standard_output, standard_error, 0});
}

}  // namespace kavor::cli
