// The stand-in compile step: a document listing every input, findings set off by marker words.

#include "fake_compile.hpp"

#include <limits>

#include "air/json_text.hpp"

namespace kavor::cli::testing {
namespace {

// The span runs from 0 to the first newline, or to the end when there is none. For example,
// "module a\nx" gives end 8; the other positions are zero.
air::SourceRef first_line(std::string_view source_id, std::string_view text) {
  const std::size_t end = std::min(text.find('\n'), text.size());
  return {std::string(source_id), 0, end, 0, 0, 0, end};
}

// Checks each input for every marker word independently. The module's reference is the first line
// of inputs.front(), so inputs must not be empty.
project::CompileOutcome outcome_of(std::string_view entry_source_id,
                                   const std::vector<project::ProjectInput>& inputs,
                                   bool entry_only) {
  project::CompileOutcome outcome;
  air::AirDocument document;
  document.module = {"module:fake", "fake",
                     first_line(entry_source_id, inputs.front().source_text)};
  // Starts true and can only turn false, once any input holds "nodoc".
  bool produce = true;
  for (const project::ProjectInput& input : inputs) {
    const std::string_view text = input.source_text;
    if (text.find("warn") != std::string_view::npos) {
      outcome.diagnostics.push_back(air::make_diagnostic(air::DiagnosticCode::UnknownReference,
                                                         "unknown Kavor reference `warn`",
                                                         first_line(input.source_id, text)));
    }
    // The diagnostic carries an empty reference, so it names no source position.
    if (text.find("global") != std::string_view::npos) {
      outcome.diagnostics.push_back(
          {air::DiagnosticCode::ProjectEntryModuleNotFound, "no entry module", {}});
    }
    if (text.find("nonfinite") != std::string_view::npos) {
      // A type whose text fills more than the output buffer, then a default JSON text cannot
      // hold.
      air::AirType first{.id = "type:fake/Long",
                         .name = std::string(2 * air::TextBuffer::capacity, 'n'),
                         .source_ref = first_line(input.source_id, text)};
      air::AirType second{
          .id = "type:fake/Bad", .name = "Bad", .source_ref = first_line(input.source_id, text)};
      second.fields.push_back({.name = "x",
                               .type_ref = "builtin:Float",
                               .default_ = std::numeric_limits<double>::infinity(),
                               .source_ref = first_line(input.source_id, text)});
      // Later inputs holding "nonfinite" replace these types rather than adding more.
      document.definitions.types = {std::move(first), std::move(second)};
    }
    produce = produce && text.find("nodoc") == std::string_view::npos;
    // With entry_only, only the input whose id equals the entry's is listed. Each listed input
    // records its byte count, so "module b\n" gives "9 bytes".
    if (!entry_only || input.source_id == entry_source_id) {
      document.imports.push_back({"source", std::to_string(text.size()) + " bytes", "", "",
                                  first_line(input.source_id, text)});
    }
  }
  // Without a document, the outcome holds only the diagnostics gathered above.
  if (produce) outcome.document = std::move(document);
  return outcome;
}

}  // namespace

// Every input is listed in the document.
project::CompileOutcome fake_compile(std::string_view entry_source_id,
                                     std::vector<project::ProjectInput> inputs,
                                     std::vector<syntax::ParseOutcome> /*parsed*/) {
  return outcome_of(entry_source_id, inputs, false);
}

// Only the entry is listed, as for "--module".
project::CompileOutcome fake_compile_entry(std::string_view entry_source_id,
                                           std::vector<project::ProjectInput> inputs,
                                           std::vector<syntax::ParseOutcome> /*parsed*/) {
  return outcome_of(entry_source_id, inputs, true);
}

}  // namespace kavor::cli::testing
