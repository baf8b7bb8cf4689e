# cmake -DNM=<nm> -DINPUT=<json_parse_sites_input.cmake> -P json_parse_sites_test.cmake
# INPUT sets `libraries` (the area libraries as built), `allowed` (the one
# object, "<archive>:<member>", that may hold the JSON library's parser: the
# reader config/json_text_reader.cc) and `probes` (an archive of one object
# per way of reading JSON text directly, built with the same flags).
#
# Judges the compiled objects, not the sources: an object holds the JSON
# library's parser when nm lists an instantiation of its text parser or
# lexer (parse, accept, sax_parse, operator>>, the _json literal) or of its
# binary reader (from_cbor, from_msgpack, from_bson, from_ubjson,
# from_bjdata), defined or called. Every probe must be seen, so the check is
# known to see each form in this build; then every area object other than
# the reader's fails the test, named.
cmake_minimum_required(VERSION 3.25)

include(${INPUT})
set(kinds "parser|lexer|binary_reader")

# objects_holding_parser(<archive> <out>): "<archive name>:<member> <kind>"
# for each member of the archive that holds one of the kinds, once per kind.
function(objects_holding_parser archive out)
  if(NOT EXISTS "${archive}")
    message(FATAL_ERROR "${archive} is not built: build every target before running this test")
  endif()
  get_filename_component(name "${archive}" NAME)
  # The symbols' text is never held here (it is full of brackets): only the
  # member names leave the pipe.
  execute_process(
    COMMAND ${NM} -C -A "${archive}"
    COMMAND grep -E "detail::(${kinds})<"
    COMMAND sed -E "s/^[^:]*:([^:]*):.*detail::(${kinds})<.*$/${name}:\\1 \\2/"
    COMMAND sort -u
    RESULTS_VARIABLE results OUTPUT_VARIABLE found ERROR_VARIABLE errors)
  list(GET results 0 nmResult)
  if(NOT nmResult EQUAL 0)
    message(FATAL_ERROR "nm failed on ${archive}: ${errors}")
  endif()
  string(REPLACE "\n" ";" found "${found}")
  list(FILTER found EXCLUDE REGEX "^$")
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

set(failures "")

# Each probe's object must be seen.
objects_holding_parser("${probes}" seenProbes)
get_filename_component(probeArchive "${probes}" NAME)
foreach(form ${forms})
  set(matches ${seenProbes})
  list(FILTER matches INCLUDE REGEX "^${probeArchive}:json_probe_${form}\\.cc\\.o ")
  if(NOT matches)
    string(APPEND failures "a direct read by ${form} (json_probe_${form}.cc.o) is not seen: this check cannot "
      "judge this build\n")
  endif()
endforeach()

set(allowedSeen FALSE)
foreach(library ${libraries})
  objects_holding_parser("${library}" held)
  set(objects ${held})
  list(TRANSFORM objects REPLACE " .*$" "")
  list(REMOVE_DUPLICATES objects)
  foreach(object ${objects})
    if(object STREQUAL allowed)
      set(allowedSeen TRUE)
      continue()
    endif()
    set(kindsHeld ${held})
    list(FILTER kindsHeld INCLUDE REGEX "^${object} ")
    list(TRANSFORM kindsHeld REPLACE "^.* " "")
    list(JOIN kindsHeld ", " kindsHeld)
    string(APPEND failures "${object} holds the JSON library's ${kindsHeld}: read JSON text only through "
      "ConfigurationObjects::parseJsonText (config/json_text_reader.h)\n")
  endforeach()
endforeach()
if(NOT allowedSeen)
  string(APPEND failures "${allowed}, the reader itself, holds no parser: this check is not looking at the "
    "objects it should\n")
endif()

if(failures)
  message(FATAL_ERROR "JSON text read outside the one reader:\n${failures}"
    "(A unity_<n>_cxx.cxx.o object batches several sources: its .cxx file in the build tree lists them.)")
endif()
list(LENGTH libraries count)
list(LENGTH forms formCount)
message(STATUS "Only ${allowed} reads JSON text in the ${count} area libraries; all ${formCount} probe forms seen")
