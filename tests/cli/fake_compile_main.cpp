// kavor-compile with the stand-in compile step, for the command line's end-to-end tests.

#include "fake_compile.hpp"

int main(int argc, char** argv) {
  return kavor::cli::run_compiler_process(argc, argv, kavor::cli::testing::fake_compile_steps());
}
