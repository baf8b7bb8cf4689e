# cmake -DCLANG_TIDY=<clang-tidy, or empty where it is not found> -DBUILD_DIR=<the build tree>
#       -DSOURCE_DIR=<the project> -P compile_database_test.cmake
# The clang tools a developer points at the build (clang-tidy, clangd) read
# the compile database it writes, compile_commands.json, and stop at an
# argument their compiler does not know. clang-tidy, with one cheap check,
# reads a source of several areas, the daemon's and the shared library's C
# glue through it and must meet no compiler error. Skipped, saying why, where
# clang-tidy is not found or the build writes no database.
cmake_minimum_required(VERSION 3.25)

if(NOT CLANG_TIDY)
  message(STATUS "compile_database: skipped: clang-tidy is not installed")
  return()
endif()
if(NOT EXISTS ${BUILD_DIR}/compile_commands.json)
  message(STATUS "compile_database: skipped: ${BUILD_DIR} has no compile_commands.json "
    "(CMAKE_EXPORT_COMPILE_COMMANDS is off)")
  return()
endif()

set(sources
  src/platform/stop_request.cc
  src/foundation/utils_text.cc
  src/config/json_text_reader.cc
  src/relay/message_header.cc
  src/tavrix/engine/engine_missions.cc
  src/bridge/main.cc
  src/tavrix/library/tavrix_library.c)
list(TRANSFORM sources PREPEND ${SOURCE_DIR}/)
execute_process(COMMAND ${CLANG_TIDY} -p ${BUILD_DIR} --quiet --checks=-*,misc-unused-alias-decls ${sources}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0 OR output MATCHES "error:")
  message(FATAL_ERROR "clang-tidy cannot read the sources through ${BUILD_DIR}/compile_commands.json "
    "(exit ${result}):\n${output}")
endif()
message(STATUS "clang-tidy read ${sources} through the compile database with no error")
