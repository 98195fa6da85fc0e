# The tree-sitter runtime compiled from its C source (the version of the library the default build
# links, fetched by scripts/setup), for the Windows build and the sanitized builds: compiled with
# AddressSanitizer, its reads of the parse memory are checked like the compiler's own.
# UndefinedBehaviorSanitizer is left to the compiler's code.

set(KAVOR_TREE_SITTER_SOURCE "${CMAKE_SOURCE_DIR}/.deps/tree-sitter-src" CACHE PATH
    "Source tree of the tree-sitter 0.26 runtime (scripts/setup fetches it)")
if(NOT EXISTS "${KAVOR_TREE_SITTER_SOURCE}/lib/src/lib.c")
  message(FATAL_ERROR "no tree-sitter source in ${KAVOR_TREE_SITTER_SOURCE}: run scripts/setup")
endif()
add_library(tree_sitter_runtime STATIC "${KAVOR_TREE_SITTER_SOURCE}/lib/src/lib.c")
target_include_directories(tree_sitter_runtime
  PUBLIC "${KAVOR_TREE_SITTER_SOURCE}/lib/include"
  PRIVATE "${KAVOR_TREE_SITTER_SOURCE}/lib/src")
target_compile_definitions(tree_sitter_runtime PRIVATE _POSIX_C_SOURCE=200112L _DEFAULT_SOURCE)
target_compile_options(tree_sitter_runtime PRIVATE -w)
if(KAVOR_SANITIZE OR KAVOR_FUZZ)
  target_compile_options(tree_sitter_runtime PRIVATE -fno-sanitize=undefined)
endif()
