# cmake -DMODULE=<cmake/TavrixTestSuites.cmake> -DWORK=<scratch folder> -P read_test_suites_test.cmake
# Runs tavrix_read_test_suites over small test files: every way of writing a
# declaration must give its suite (and say whether the filter <suite>.*
# selects its cases), and a declaration it cannot read must fail the
# configuration instead of leaving its cases in no CTest test.
cmake_minimum_required(VERSION 3.25)

set(failures "")

# read_case(<name> <expected output or "fails: <text>"> <file text>)
function(read_case name expected text)
  string(MAKE_C_IDENTIFIER "${name}" id)
  set(dir ${WORK}/${id})
  file(REMOVE_RECURSE ${dir})
  file(WRITE ${dir}/suites_timing_test.cc "${text}")
  file(WRITE ${dir}/driver.cmake
    "include(${MODULE})\n"
    "tavrix_read_test_suites(suites plain ${dir}/suites_timing_test.cc)\n"
    "message(\"suites: \${suites}; plain: \${plain}\")\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -P ${dir}/driver.cmake
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(REGEX REPLACE "[ \t\r\n]+" " " folded "${output}")
  string(STRIP "${folded}" folded)
  if(expected MATCHES "^fails: (.*)")
    string(FIND "${folded}" "${CMAKE_MATCH_1}" at)
    if(result EQUAL 0 OR at EQUAL -1)
      set(failures "${failures}${name}: expected a failure saying \"${CMAKE_MATCH_1}\", got (${result}): ${output}\n"
        PARENT_SCOPE)
    endif()
  elseif(NOT result EQUAL 0 OR NOT folded STREQUAL expected)
    set(failures "${failures}${name}: expected \"${expected}\", got (${result}): ${output}\n" PARENT_SCOPE)
  endif()
endfunction()

read_case("one line each"
  "suites: Alpha;Beta; plain: Alpha;Beta"
  "TEST(Alpha, One) {}\nTEST_F(Beta, Two) {\n  GTEST_SKIP() << \"not here\";\n}\nTEST(Alpha, Three) {}\n")
read_case("over two lines"
  "suites: Alpha;Beta; plain: Alpha;Beta"
  "TEST(Alpha, One) {}\nTEST_F(\n    Beta, WithAVeryLongName) {}\n  TEST_F (Beta\n    , Spaced) {}\n")
read_case("typed and parameterised"
  "suites: Alpha;Typed;Param;TypedP; plain: Alpha"
  "TEST(Alpha, One) {}\nTYPED_TEST(Typed, Two) {}\nTEST_P(Param, Three) {}\nTYPED_TEST_P(TypedP, Four) {}\n")
read_case("after a bracket and a semicolon"
  "suites: Alpha;Beta; plain: Alpha;Beta"
  "// operator[ and ; in a comment\nTEST(Alpha, One) { int a[2]; (void)a; }\nTEST_F(Beta, Two) {}\n")
read_case("a comment before the suite"
  "fails: suites_timing_test.cc: 1 of its 2 GoogleTest declarations do not name their suite"
  "TEST(Alpha, One) {}\nTEST_F(  // the slow one\n    Beta, Two) {}\n")
read_case("a macro for the suite"
  "fails: suites_timing_test.cc: 1 of its 1 GoogleTest declarations do not name their suite"
  "#define SUITE(name) Beta##name\nTEST_F(SUITE(Slow), Two) {}\n")

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "every test file was read as expected")
