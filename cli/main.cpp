// kavor-compile: compiles a Kavor project and prints its AIR document.

#include <memory>
#include <utility>

#include "cli/main_flow.hpp"
#include "project/compile.hpp"

namespace {

// The compiler library's compile, fed as the command line finds the inputs.
class ProjectSession final : public kavor::cli::CompileSession {
 public:
  ProjectSession(std::string_view entry_source_id, bool merge_project)
      : compile_(std::string(entry_source_id), merge_project) {}

  void take(kavor::project::ProjectInput input, kavor::syntax::ParseOutcome parsed) override {
    compile_.take(std::move(input), std::move(parsed));
  }
  kavor::project::CompileOutcome finish() override { return compile_.finish(); }

 private:
  kavor::project::ProjectCompile compile_;
};

}  // namespace

int main(int argc, char** argv) {
  return kavor::cli::run_compiler_process(
      argc, argv,
      {[](std::string_view entry) { return std::make_unique<ProjectSession>(entry, true); },
       [](std::string_view entry) { return std::make_unique<ProjectSession>(entry, false); }});
}
