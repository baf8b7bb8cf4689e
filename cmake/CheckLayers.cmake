# cmake -DSOURCE_DIR=<root> -DRULES=<layer_rules.cmake> -DSTAMP=<file> -P CheckLayers.cmake
# Every file under src/<area>/ may include the headers of its own area and of
# the areas it builds on (the areas its library links, and theirs), and
# nothing else. A file in src/tavrix/group that includes
# "tavrix/engine/engine.h" fails the build with its name, and so does a file
# in src/discovery that includes "relay/leaf.h": neither builds on the other.
# RULES sets `areas` (in the order they are declared), `uses_of_<name>` for
# each area (<name> its last folder), and `unlayered`: folders under src/
# that are no area but hold sources, which may include no area's header.
#
# An include is judged by the file the compiler would open, not by its text:
# "../relay/leaf.h", "net/../relay/leaf.h" and <relay/leaf.h> all name
# src/relay/leaf.h. Every source kind is read, the included fragments (.inc)
# among them.
cmake_minimum_required(VERSION 3.25)
include(${RULES})

set(source_globs *.h *.hh *.hpp *.hxx *.c *.cc *.cpp *.cxx *.inc *.ipp *.tcc)

# The area a path below src/ belongs to: the longest listed area it starts
# with, or empty when it is none of them.
function(area_of path out)
  set(best "")
  foreach(area ${areas} ${unlayered})
    string(LENGTH "${area}/" n)
    string(SUBSTRING "${path}" 0 ${n} head)
    string(LENGTH "${best}" b)
    if(head STREQUAL "${area}/" AND n GREATER b)
      set(best ${area})
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

# The path below src/ of the file that `#include <form>header` in
# src/<file> opens, or empty when it opens none under src/. A quoted name
# is looked for next to the including file first, then under src/ (the
# areas' include folder); one found in neither place still counts by its
# normalised name, since the compiler finds it nowhere else under src/. An
# angled name is looked for under src/ only, and one not there is a system
# header (<net/if.h> is no include of the area net).
function(resolve_include file form header out)
  set(candidates "")
  if(form STREQUAL "\"")
    get_filename_component(dir "${SOURCE_DIR}/src/${file}" DIRECTORY)
    list(APPEND candidates "${dir}/${header}")
  endif()
  list(APPEND candidates "${SOURCE_DIR}/src/${header}")
  set(found "")
  foreach(candidate ${candidates})
    cmake_path(NORMAL_PATH candidate)
    if(EXISTS "${candidate}" AND NOT IS_DIRECTORY "${candidate}")
      set(found "${candidate}")
      break()
    endif()
  endforeach()
  if(found STREQUAL "")
    if(NOT form STREQUAL "\"")
      set(${out} "" PARENT_SCOPE)
      return()
    endif()
    set(found "${SOURCE_DIR}/src/${header}")
    cmake_path(NORMAL_PATH found)
  endif()
  set(root "${SOURCE_DIR}/src")
  cmake_path(NORMAL_PATH root)
  file(RELATIVE_PATH relative "${root}" "${found}")
  if(relative MATCHES "^\\.\\./" OR IS_ABSOLUTE "${relative}")
    set(relative "")
  endif()
  set(${out} "${relative}" PARENT_SCOPE)
endfunction()

set(globs "")
foreach(pattern ${source_globs})
  list(APPEND globs "${SOURCE_DIR}/src/${pattern}")
endforeach()
file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR}/src ${globs})
list(SORT files)

set(faults "")
foreach(file ${files})
  area_of("${file}" own)
  if(own STREQUAL "")
    string(APPEND faults "  src/${file} lies in no area\n")
    continue()
  endif()
  get_filename_component(own_name ${own} NAME)
  if(own IN_LIST unlayered)
    set(allowed "")
  else()
    set(allowed ${uses_of_${own_name}})
  endif()
  file(STRINGS ${SOURCE_DIR}/src/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line ${lines})
    if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
      set(form "\"")
      set(written "\"${CMAKE_MATCH_1}\"")
    elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<([^>]+)>")
      set(form "<")
      set(written "<${CMAKE_MATCH_1}>")
    else()
      continue()
    endif()
    set(header "${CMAKE_MATCH_1}")
    resolve_include("${file}" "${form}" "${header}" opened)
    area_of("${opened}" used)
    if(used STREQUAL "" OR used STREQUAL own)
      continue()
    endif()
    if(NOT used IN_LIST allowed)
      string(REPLACE ";" ", " allowed_text "${allowed}")
      if(allowed_text STREQUAL "")
        set(allowed_text "none")
      endif()
      set(named "")
      if(NOT header STREQUAL opened)
        set(named " (src/${opened})")
      endif()
      string(APPEND faults "  src/${file} includes ${written}${named}: ${own} may not use ${used} "
        "(${own} builds on: ${allowed_text})\n")
    endif()
  endforeach()
endforeach()

if(faults)
  # No stamp of an earlier pass may stand for this tree.
  file(REMOVE ${STAMP})
  message(FATAL_ERROR "Includes of areas that the including area does not build on "
    "(CMakeLists.txt declares what each area builds on):\n${faults}")
endif()
file(WRITE ${STAMP} "ok\n")
