# cmake -DSOURCE_DIR=<this project> -DWORK=<scratch folder> [-DGENERATOR=<generator>
#       -DMAKE_PROGRAM=<its build tool>] -DC_COMPILER=<cc> -DCXX_COMPILER=<c++>
#       -P HostAddsProject.cmake
# A host project that adds this one with add_subdirectory, as
# docs/hosting.md says a host may, sets none of its options and links
# tavrix. Without a GENERATOR it is configured with CMake's default one.
# - It configures without GoogleTest and Google Benchmark (finding either is
#   refused), and its build holds no target of the project's tests/ and
#   bench/ folders, nor its CTest any test, although the host enables
#   testing.
# - Its C source includes <tavrix.h> with no include folder of its own, so the
#   folder must come from the tavrix target.
# - The compiler launcher the host set compiles the project's objects too;
#   under Ninja the layer check's tool still runs in front of it and keeps
#   the compiler's record.
# - The compile database is the host's choice for its whole build: under
#   Ninja the host asks for one, which lists its source and the project's;
#   under the default generator it does not, and gets none.
# Only two objects are built, the host's and one of the project's (the
# library itself is what the other host tests build and run); the whole
# project is configured inside the host.
cmake_minimum_required(VERSION 3.25)

set(host ${WORK}/host)
set(build ${WORK}/build)
set(launched ${WORK}/launched.txt)
file(REMOVE_RECURSE ${WORK})
# The host's launcher notes each compile it runs, then runs it.
file(WRITE ${WORK}/launcher/launch.sh "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '${launched}'\nexec \"$@\"\n")
file(CHMOD ${WORK}/launcher/launch.sh PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
set(export_line "")
if(GENERATOR)
  set(export_line "set(CMAKE_EXPORT_COMPILE_COMMANDS ON)\n")
endif()
file(WRITE ${host}/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)
project(adding_host LANGUAGES C CXX)
enable_testing()
${export_line}\
set(CMAKE_C_COMPILER_LAUNCHER [==[${WORK}/launcher/launch.sh]==])
set(CMAKE_CXX_COMPILER_LAUNCHER [==[${WORK}/launcher/launch.sh]==])
add_subdirectory([==[${SOURCE_DIR}]==] tavrix)
add_executable(adding_host host.c)
target_link_libraries(adding_host PRIVATE tavrix)
")
file(WRITE ${host}/host.c "#include <tavrix.h>\n\nint main(void) { return tavrixGetVersion() == 0; }\n")
# The file API's list of the build's folders and targets.
file(WRITE ${build}/.cmake/api/v1/query/codemodel-v2 "")

set(generator_arguments "")
if(GENERATOR)
  set(generator_arguments -G ${GENERATOR} -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
else()
  # CMake's own default, not one the environment names.
  unset(ENV{CMAKE_GENERATOR})
  unset(ENV{CMAKE_GENERATOR_PLATFORM})
  unset(ENV{CMAKE_GENERATOR_TOOLSET})
endif()
unset(ENV{CMAKE_C_COMPILER_LAUNCHER})
unset(ENV{CMAKE_CXX_COMPILER_LAUNCHER})
unset(ENV{CMAKE_EXPORT_COMPILE_COMMANDS})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${host} -B ${build} ${generator_arguments}
          -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_BUILD_TYPE=Debug
          -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "A host that adds the project, without GoogleTest and Google Benchmark, does not "
    "configure:\n${output}")
endif()
file(STRINGS ${build}/CMakeCache.txt used_generator REGEX "^CMAKE_GENERATOR:")
string(REGEX REPLACE "^[^=]*=" "" used_generator "${used_generator}")
message(STATUS "host configured with ${used_generator}")

# No target of the project's tests or benchmarks.
set(tests_folder ${SOURCE_DIR}/tests)
set(bench_folder ${SOURCE_DIR}/bench)
file(GLOB replies ${build}/.cmake/api/v1/reply/codemodel-v2-*.json)
list(LENGTH replies reply_count)
if(NOT reply_count EQUAL 1)
  message(FATAL_ERROR "expected one codemodel reply of the file API, found: ${replies}")
endif()
file(READ ${replies} model)
string(JSON directories GET "${model}" configurations 0 directories)
string(JSON targets GET "${model}" configurations 0 targets)
string(JSON directory_count LENGTH "${directories}")
math(EXPR last_directory "${directory_count} - 1")
set(unwanted "")
foreach(index RANGE ${last_directory})
  string(JSON folder GET "${directories}" ${index} source)
  cmake_path(ABSOLUTE_PATH folder BASE_DIRECTORY ${host} NORMALIZE)
  cmake_path(IS_PREFIX tests_folder "${folder}" NORMALIZE in_tests)
  cmake_path(IS_PREFIX bench_folder "${folder}" NORMALIZE in_bench)
  if(NOT in_tests AND NOT in_bench)
    continue()
  endif()
  string(JSON target_indexes ERROR_VARIABLE none GET "${directories}" ${index} targetIndexes)
  if(none)
    list(APPEND unwanted "${folder} (no target)")
    continue()
  endif()
  string(JSON index_count LENGTH "${target_indexes}")
  math(EXPR last_index "${index_count} - 1")
  foreach(position RANGE ${last_index})
    string(JSON target_index GET "${target_indexes}" ${position})
    string(JSON name GET "${targets}" ${target_index} name)
    list(APPEND unwanted "${name} (${folder})")
  endforeach()
endforeach()
if(unwanted)
  string(REPLACE ";" "\n  " unwanted "${unwanted}")
  message(FATAL_ERROR "A host that adds the project without setting its options gets the project's tests or "
    "benchmarks:\n  ${unwanted}")
endif()
execute_process(COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${build} -N
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0 OR NOT output MATCHES "Total Tests: 0\n")
  message(FATAL_ERROR "The CTest of a host that adds the project lists the project's tests:\n${output}")
endif()

# The compile database as the host chose it.
set(database ${build}/compile_commands.json)
if(NOT GENERATOR AND EXISTS ${database})
  message(FATAL_ERROR "A host that asks for no compile database gets one: the project turned it on for "
    "its own targets")
elseif(GENERATOR)
  if(NOT EXISTS ${database})
    message(FATAL_ERROR "A host that asks for a compile database gets none")
  endif()
  file(READ ${database} commands)
  foreach(source ${host}/host.c ${SOURCE_DIR}/src/foundation/product_version.cc)
    string(FIND "${commands}" "\"file\": \"${source}\"" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "The host's compile database does not list ${source}")
    endif()
  endforeach()
endif()

# The host's object and one of the project's, without the library.
set(project_source ${SOURCE_DIR}/src/foundation/product_version.cc)
set(project_object tavrix/CMakeFiles/tavrix_foundation.dir/src/foundation/product_version.cc.o)
function(build_object folder name)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${folder} --target ${name}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "A host that adds the project and links tavrix cannot build ${name}:\n${output}")
  endif()
endfunction()
if(used_generator MATCHES "^Ninja")
  # Ninja builds a file of the build by its path.
  build_object(${build} CMakeFiles/adding_host.dir/host.c.o)
  build_object(${build} ${project_object})
else()
  # Make builds an object by its name in the Makefile of its folder.
  build_object(${build} host.c.o)
  build_object(${build}/tavrix src/foundation/product_version.cc.o)
endif()
if(NOT EXISTS ${build}/${project_object})
  message(FATAL_ERROR "The project's object ${project_object} was not built")
endif()

set(compiles "")
if(EXISTS ${launched})
  file(STRINGS ${launched} compiles)
endif()
foreach(source ${host}/host.c ${project_source})
  set(seen FALSE)
  foreach(compile IN LISTS compiles)
    string(FIND "${compile}" "${source}" at)
    if(NOT at EQUAL -1)
      set(seen TRUE)
    endif()
  endforeach()
  if(NOT seen)
    string(REPLACE ";" "\n" compiles "${compiles}")
    message(FATAL_ERROR "The compiler launcher the host set did not compile ${source}; it ran:\n${compiles}")
  endif()
endforeach()
if(used_generator MATCHES "^Ninja" AND NOT EXISTS ${build}/${project_object}.d.kept)
  message(FATAL_ERROR "Under the host's launcher the layer check's tool kept no record of ${project_object}")
endif()
message(STATUS "a host that adds the project configures without its tests, and compiles against <tavrix.h> "
  "through the tavrix target with its own compiler launcher")
