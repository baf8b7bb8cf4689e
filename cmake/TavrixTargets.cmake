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
# tests/<area>/*_test.cc become <area>_tests (run in parallel);
# tests/<area>/*_timing_test.cc become <area>_timing_tests, which CTest runs
# serially under the label "timing" so that loaded cores do not skew them.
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
    gtest_discover_tests(${area}_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${area} TIMEOUT 300)
  endif()
  if(timing_tests)
    add_executable(${area}_timing_tests ${timing_tests})
    target_link_libraries(${area}_timing_tests PRIVATE ${ARG_DEPENDS} tavrix_test_support GTest::gmock_main tavrix_warnings)
    gtest_discover_tests(${area}_timing_tests DISCOVERY_TIMEOUT 60 TEST_LIST ${area}_timing_tests_TESTS)
    # A list-valued property (two labels) does not survive gtest_discover_tests'
    # argument passing: it splits and shifts every property after it. So the
    # properties are set by a script that CTest reads after the discovered tests.
    set(properties_script ${CMAKE_CURRENT_BINARY_DIR}/${area}_timing_tests_properties.cmake)
    file(WRITE ${properties_script}
      "if(${area}_timing_tests_TESTS)\n"
      "  set_tests_properties(\${${area}_timing_tests_TESTS} PROPERTIES LABELS \"${area};timing\" RUN_SERIAL TRUE TIMEOUT 300)\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${properties_script})
  endif()
endfunction()
