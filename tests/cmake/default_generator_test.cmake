# cmake -DSOURCE=<the project's source folder> -DWORK=<scratch folder> -DC_COMPILER=<cc>
#       -DCXX_COMPILER=<c++> -P default_generator_test.cmake
# Configures the project as a new user's `cmake -S . -B build` does, with
# CMake's default generator and settings, and builds its lowest area with the
# layer check's step for it. The build must pass, and the step must have run
# and judged the area; only under a generator that keeps no record the check
# can read may configuration say instead, once, that the check does not run.
cmake_minimum_required(VERSION 3.25)

set(build ${WORK}/build)
file(REMOVE_RECURSE ${WORK})
# The default generator, whatever the caller's environment chooses.
unset(ENV{CMAKE_GENERATOR})
unset(ENV{CMAKE_GENERATOR_PLATFORM})
unset(ENV{CMAKE_GENERATOR_TOOLSET})

execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${build} -DCMAKE_C_COMPILER=${C_COMPILER}
          -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "The project does not configure with the default generator:\n${output}")
endif()

set(area tavrix_platform)
set(without "The layer check does not run in this build")
string(REGEX MATCHALL "${without}" said "${output}")
list(LENGTH said said_count)
if(said_count GREATER 1)
  message(FATAL_ERROR "Configuration said ${said_count} times that the layer check does not run:\n${output}")
endif()
# GCC and Clang, the compilers this project builds with, write the depfiles
# the check reads under Make.
file(STRINGS ${build}/CMakeCache.txt generator REGEX "^CMAKE_GENERATOR:")
string(REGEX REPLACE "^[^=]*=" "" generator "${generator}")
if(said_count EQUAL 1 AND generator MATCHES "Makefiles$|^Ninja")
  message(FATAL_ERROR "Configuration said the layer check does not run under \"${generator}\", which "
    "keeps the record it reads:\n${output}")
endif()
set(target tavrix_layer_check_${area})
if(said_count EQUAL 1)
  set(target ${area})
endif()

execute_process(COMMAND ${CMAKE_COMMAND} --build ${build} --target ${target} --parallel 2
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${target} does not build with the default generator:\n${output}")
endif()
if(said_count EQUAL 1)
  message(STATUS "${area} builds; configuration said once that the layer check does not run")
  return()
endif()
string(FIND "${output}" "Checking the files the compiler opened for ${area}" ran)
if(ran EQUAL -1 OR NOT EXISTS ${build}/layer_check/${area}/passed)
  message(FATAL_ERROR "The layer check did not judge ${area}, and configuration did not say it "
    "cannot:\n${output}")
endif()
message(STATUS "${area} builds with the default generator, judged by the layer check")
