# cmake -DSOURCE_DIR=<this project> -DWORK=<scratch folder> -DGENERATOR=<generator>
#       -DMAKE_PROGRAM=<its build tool> -DC_COMPILER=<cc> -DCXX_COMPILER=<c++>
#       -P HostAddsProject.cmake
# A host project that adds this one with add_subdirectory, as the README
# says a host may, and links tavrix: its C source includes <tavrix.h> with no
# include folder of its own, so the folder must come from the tavrix target.
# Only the host's object is built (the library itself is what the other host
# tests build and run); the whole project is configured inside the host.
cmake_minimum_required(VERSION 3.25)

set(host ${WORK}/host)
set(build ${WORK}/build)
file(REMOVE_RECURSE ${WORK})
file(WRITE ${host}/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)
project(adding_host LANGUAGES C CXX)
set(TAVRIX_BUILD_TESTS OFF CACHE BOOL \"\")
set(TAVRIX_BUILD_BENCH OFF CACHE BOOL \"\")
add_subdirectory([==[${SOURCE_DIR}]==] tavrix)
add_executable(adding_host host.c)
target_link_libraries(adding_host PRIVATE tavrix)
")
file(WRITE ${host}/host.c "#include <tavrix.h>\n\nint main(void) { return tavrixGetVersion() == 0; }\n")

execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${host} -B ${build} -G ${GENERATOR} -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}
          -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_BUILD_TYPE=Debug
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "A host that adds the project does not configure:\n${output}")
endif()
# The object alone: Ninja builds a file of the build by its path.
execute_process(COMMAND ${MAKE_PROGRAM} -C ${build} CMakeFiles/adding_host.dir/host.c.o
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "A host that adds the project and links tavrix cannot compile a source that "
    "includes <tavrix.h>:\n${output}")
endif()
message(STATUS "a host that adds the project compiles against <tavrix.h> through the tavrix target")
