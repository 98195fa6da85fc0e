# The compiler's libraries for the mingw-w64 build (the tree-sitter runtime comes from its C
# source, cmake/tree-sitter-source.cmake): fmt header-only and nlohmann::json from the build
# machine's headers. Those headers are reached through a folder that holds only them, so that no
# other header of the build machine comes into reach.

set(KAVOR_HOST_INCLUDE "/usr/include" CACHE PATH "Where the fmt and nlohmann headers are")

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
