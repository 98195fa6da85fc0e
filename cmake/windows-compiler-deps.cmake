# The compiler's libraries for the mingw-w64 build: the tree-sitter runtime compiled from its C
# source (the version the Linux build links, fetched by scripts/setup), fmt header-only and
# nlohmann::json from the build machine's headers. Those headers are reached through a folder
# that holds only them, so that no other header of the build machine comes into reach.

set(KAVOR_TREE_SITTER_SOURCE "${CMAKE_SOURCE_DIR}/.deps/tree-sitter-src" CACHE PATH
    "Source tree of the tree-sitter 0.26 runtime (scripts/setup fetches it)")
set(KAVOR_HOST_INCLUDE "/usr/include" CACHE PATH "Where the fmt and nlohmann headers are")

if(NOT EXISTS "${KAVOR_TREE_SITTER_SOURCE}/lib/src/lib.c")
  message(FATAL_ERROR "no tree-sitter source in ${KAVOR_TREE_SITTER_SOURCE}: run scripts/setup")
endif()
add_library(tree_sitter_runtime STATIC "${KAVOR_TREE_SITTER_SOURCE}/lib/src/lib.c")
target_include_directories(tree_sitter_runtime
  PUBLIC "${KAVOR_TREE_SITTER_SOURCE}/lib/include"
  PRIVATE "${KAVOR_TREE_SITTER_SOURCE}/lib/src")
target_compile_definitions(tree_sitter_runtime PRIVATE _POSIX_C_SOURCE=200112L _DEFAULT_SOURCE)
target_compile_options(tree_sitter_runtime PRIVATE -w)

set(kavor_host_headers "${CMAKE_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${kavor_host_headers}")
foreach(library fmt nlohmann)
  if(NOT EXISTS "${KAVOR_HOST_INCLUDE}/${library}")
    message(FATAL_ERROR "no ${library} headers in ${KAVOR_HOST_INCLUDE}")
  endif()
  file(CREATE_LINK "${KAVOR_HOST_INCLUDE}/${library}" "${kavor_host_headers}/${library}" SYMBOLIC)
endforeach()

add_library(fmt::fmt INTERFACE IMPORTED GLOBAL)
target_include_directories(fmt::fmt SYSTEM INTERFACE "${kavor_host_headers}")
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY=1)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE "${kavor_host_headers}")
