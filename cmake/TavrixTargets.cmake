# Shared compile settings and the helpers that turn a folder into a target.

add_library(tavrix_warnings INTERFACE)
target_compile_options(tavrix_warnings INTERFACE -Wall -Wextra)

if(TAVRIX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

if(TAVRIX_FUZZ)
  # Coverage instrumentation for everything the fuzz targets link.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# tavrix_add_area(<area> DEPENDS <libs...>)
# Builds src/<area>/*.cc into the static library tavrix_<area>.
function(tavrix_add_area area)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${area}/*.cc)
  if(NOT sources)
    # An area with no sources yet is a placeholder that only carries its links.
    add_library(tavrix_${area} INTERFACE)
    target_include_directories(tavrix_${area} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
    target_link_libraries(tavrix_${area} INTERFACE ${ARG_DEPENDS})
    return()
  endif()
  add_library(tavrix_${area} STATIC ${sources})
  target_include_directories(tavrix_${area} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(tavrix_${area} PUBLIC ${ARG_DEPENDS} PRIVATE tavrix_warnings)
endfunction()

# tavrix_add_area_tests(<area> DEPENDS <libs...>)
# tests/<area>/*_test.cc become <area>_tests, registered with CTest as
# TAVRIX_TEST_SHARDS shards (GoogleTest's own sharding) so that they run in
# parallel without paying one sanitizer start-up per test case;
# tests/<area>/*_timing_test.cc become <area>_timing_tests, which CTest runs
# on its own (RUN_SERIAL, label "timing") so that loaded cores do not skew them.
set(TAVRIX_TEST_SHARDS 4 CACHE STRING "CTest shards per unit-test executable")

function(tavrix_add_area_tests area)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  file(GLOB all_tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${area}/*_test.cc)
  set(timing_tests ${all_tests})
  list(FILTER timing_tests INCLUDE REGEX "_timing_test\\.cc$")
  set(plain_tests ${all_tests})
  list(FILTER plain_tests EXCLUDE REGEX "_timing_test\\.cc$")
  if(plain_tests)
    add_executable(${area}_tests ${plain_tests})
    target_link_libraries(${area}_tests PRIVATE ${ARG_DEPENDS} tavrix_test_support GTest::gmock_main tavrix_warnings)
    math(EXPR last "${TAVRIX_TEST_SHARDS} - 1")
    foreach(shard RANGE ${last})
      add_test(NAME ${area}_tests.shard${shard} COMMAND ${area}_tests --gtest_brief=1)
      set_tests_properties(${area}_tests.shard${shard} PROPERTIES
        LABELS ${area} TIMEOUT 600
        ENVIRONMENT "GTEST_SHARD_INDEX=${shard};GTEST_TOTAL_SHARDS=${TAVRIX_TEST_SHARDS}")
    endforeach()
  endif()
  if(timing_tests)
    add_executable(${area}_timing_tests ${timing_tests})
    target_link_libraries(${area}_timing_tests PRIVATE ${ARG_DEPENDS} tavrix_test_support GTest::gmock_main tavrix_warnings)
    add_test(NAME ${area}_timing_tests COMMAND ${area}_timing_tests --gtest_brief=1)
    set_tests_properties(${area}_timing_tests PROPERTIES LABELS "${area};timing" RUN_SERIAL TRUE TIMEOUT 900)
  endif()
endfunction()
