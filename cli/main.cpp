// kavor-compile: compiles a Kavor project and prints its AIR document.

#include "cli/main_flow.hpp"
#include "project/compile.hpp"

int main(int argc, char** argv) {
  return kavor::cli::run_compiler_process(
      argc, argv, {&kavor::project::compile_project, &kavor::project::compile_entry_module});
}
