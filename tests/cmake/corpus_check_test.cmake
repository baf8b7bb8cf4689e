# cmake -DCHECK=<tests/fuzz/corpus_check.cmake> -DWORK=<scratch folder> -P corpus_check_test.cmake
# Runs the corpus check against a stand-in maker that makes two seeds of one
# target: "fixed", the same bytes on every run, and "keyed", new bytes on
# every run, which it lists as made anew. A committed corpus passes only
# when it holds those two seeds and "fixed" byte for byte; each failure
# names the seed at fault.
cmake_minimum_required(VERSION 3.25)

set(failures "")
set(maker ${WORK}/maker.sh)
file(REMOVE_RECURSE ${WORK})
file(WRITE ${maker} [=[#!/bin/bash
# <corpus folder> <source folder> <list of the seeds made anew>
[ -e "$2/maker-fails" ] && exit 3
mkdir -p "$1/target"
printf 'the same bytes' > "$1/target/fixed"
head -c 32 /dev/urandom > "$1/target/keyed"
echo target/keyed > "$3"
]=])
file(CHMOD ${maker} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

# check_case(<name> <"passes" or "fails: <text>"> [<seed> <bytes>]...): the
# committed corpus holds each seed given with its bytes.
function(check_case name expected)
  string(MAKE_C_IDENTIFIER "${name}" id)
  set(source ${WORK}/${id}/source)
  file(REMOVE_RECURSE ${WORK}/${id})
  file(MAKE_DIRECTORY ${source}/tests/fuzz/corpus)
  set(seeds ${ARGN})
  while(seeds)
    list(POP_FRONT seeds seed bytes)
    if(seed STREQUAL "maker-fails")
      file(WRITE ${source}/maker-fails "")
    else()
      file(WRITE ${source}/tests/fuzz/corpus/${seed} "${bytes}")
    endif()
  endwhile()
  execute_process(COMMAND ${CMAKE_COMMAND} -DMAKER=${maker} -DSOURCE=${source} -DWORK=${WORK}/${id}/check
    -P ${CHECK} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(REGEX REPLACE "[ \t\r\n]+" " " folded "${output}")
  if(expected STREQUAL "passes")
    if(NOT result EQUAL 0)
      set(failures "${failures}${name}: expected to pass, got (${result}): ${output}\n" PARENT_SCOPE)
    endif()
  elseif(expected MATCHES "^fails: (.*)")
    string(FIND "${folded}" "${CMAKE_MATCH_1}" at)
    if(result EQUAL 0 OR at EQUAL -1)
      set(failures "${failures}${name}: expected a failure saying \"${CMAKE_MATCH_1}\", got (${result}): ${output}\n"
        PARENT_SCOPE)
    endif()
  endif()
endfunction()

check_case("what the maker makes, the seed made anew with other bytes" passes
  target/fixed "the same bytes" target/keyed "bytes of an earlier run")
check_case("a committed seed whose bytes differ"
  "fails: committed seeds whose bytes differ from what the corpus maker makes: target/fixed."
  target/fixed "other bytes" target/keyed "x")
check_case("a committed seed one byte longer"
  "fails: committed seeds whose bytes differ from what the corpus maker makes: target/fixed."
  target/fixed "the same bytes!" target/keyed "x")
check_case("a committed seed the maker does not make"
  "fails: committed seeds that the corpus maker does not make: target/found."
  target/fixed "the same bytes" target/keyed "x" target/found "a crash input")
check_case("a made seed not committed"
  "fails: seeds the corpus maker makes that are not committed: target/keyed."
  target/fixed "the same bytes")
check_case("a maker that fails" "fails: the corpus maker failed (3)"
  target/fixed "the same bytes" target/keyed "x" maker-fails "")

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "the corpus check told every corpus apart")
