#pragma once

// A stand-in compile step for testing the command line: its document lists every input it was
// given as an import whose source_ref names that input, so the output shows what was loaded.
// An input holding "warn" adds a diagnostic on its first line, one holding "global" a
// diagnostic without a position, one holding "nodoc" takes the document away, one holding
// "nonfinite" gives it a type default that JSON text cannot hold, after a long type name.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/main_flow.hpp"

namespace kavor::cli::testing {

project::CompileOutcome fake_compile(std::string_view entry_source_id,
                                     std::vector<project::ProjectInput> inputs,
                                     std::vector<syntax::ParseOutcome> parsed);
// "--module": the document lists the entry alone.
project::CompileOutcome fake_compile_entry(std::string_view entry_source_id,
                                           std::vector<project::ProjectInput> inputs,
                                           std::vector<syntax::ParseOutcome> parsed);

using FakeCompile = project::CompileOutcome (*)(std::string_view entry_source_id,
                                                std::vector<project::ProjectInput> inputs,
                                                std::vector<syntax::ParseOutcome> parsed);

// Gathers every input it is given and hands them all to a fake compile at the end.
class GatheringSession final : public CompileSession {
 public:
  GatheringSession(std::string_view entry_source_id, FakeCompile compile)
      : entry_source_id_(entry_source_id), compile_(compile) {}
  void take(project::ProjectInput input, syntax::ParseOutcome parsed) override {
    inputs_.push_back(std::move(input));
    parsed_.push_back(std::move(parsed));
  }
  project::CompileOutcome finish() override {
    return compile_(entry_source_id_, std::move(inputs_), std::move(parsed_));
  }

 private:
  std::string entry_source_id_;
  FakeCompile compile_;
  std::vector<project::ProjectInput> inputs_;
  std::vector<syntax::ParseOutcome> parsed_;
};

inline CompileSteps fake_compile_steps() {
  const auto gathering = [](FakeCompile compile) -> CompileStep {
    return [compile](std::string_view entry_source_id) {
      return std::make_unique<GatheringSession>(entry_source_id, compile);
    };
  };
  return {gathering(&fake_compile), gathering(&fake_compile_entry)};
}

}  // namespace kavor::cli::testing
