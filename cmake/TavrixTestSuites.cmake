# The GoogleTest suites a test file declares, read from its text at
# configuration (the side-by-side and alone entries need them before any
# test program is built). Included by TavrixTargets.cmake; the CTest test
# test_suite_reading (tests/cmake) runs it over small files.

# tavrix_read_test_suites(<suites> <plain suites> <file>...)
# Sets <suites> to the GoogleTest suites that <file>s declare, and <plain
# suites> to those among them whose cases GoogleTest names <suite>.<case>
# (TEST, TEST_F), so that the filter <suite>.* selects them all. A
# declaration may span lines. Fails the configuration for a line that
# starts a declaration whose suite this cannot read: its cases would
# otherwise run in no CTest test.
function(tavrix_read_test_suites out_suites out_plain)
  set(kinds "GTEST_TEST|TYPED_TEST_P|TYPED_TEST|TEST_F|TEST_P|TEST")
  set(suites "")
  set(plain "")
  foreach(file ${ARGN})
    file(READ ${file} text)
    # Every line that starts a declaration, and every declaration read up to
    # its suite's name. Neither match can hold a bracket or a semicolon, so
    # both lists count their matches exactly.
    string(REGEX MATCHALL "(^|\n)[ \t]*(${kinds})[ \t\r]*(\\(|\n|$)" starts "${text}")
    string(REGEX MATCHALL
      "(^|\n)[ \t]*(${kinds})[ \t\r\n]*\\([ \t\r\n]*[A-Za-z_][A-Za-z0-9_]*[ \t\r\n]*,"
      declarations "${text}")
    list(LENGTH starts started)
    list(LENGTH declarations read)
    if(NOT started EQUAL read)
      math(EXPR unread "${started} - ${read}")
      message(FATAL_ERROR "${file}: ${unread} of its ${started} GoogleTest declarations do not name "
        "their suite right after the opening parenthesis, as TEST_F(Suite, Case) does: their cases "
        "would run in no CTest test")
    endif()
    foreach(declaration ${declarations})
      string(REGEX REPLACE "^[ \t\r\n]*(${kinds})[ \t\r\n]*\\([ \t\r\n]*([A-Za-z0-9_]+).*"
        "\\1;\\2" parts "${declaration}")
      list(GET parts 0 kind)
      list(GET parts 1 suite)
      list(APPEND suites ${suite})
      if(kind MATCHES "^(TEST|TEST_F|GTEST_TEST)$")
        list(APPEND plain ${suite})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  list(REMOVE_DUPLICATES plain)
  set(${out_suites} "${suites}" PARENT_SCOPE)
  set(${out_plain} "${plain}" PARENT_SCOPE)
endfunction()
