# cmake -DSOURCE_DIR=<root> -DRULES=<layer_rules.cmake> -DSTAMP=<file> -P CheckLayers.cmake
# Every file under src/<area>/ may include the headers of its own area and of
# the areas it builds on (the areas its library links, and theirs), and
# nothing else. A file in src/tavrix/group that includes
# "tavrix/engine/engine.h" fails the build with its name, and so does a file
# in src/discovery that includes "relay/leaf.h": neither builds on the other.
# RULES sets `areas` (in the order they are declared), `uses_of_<name>` for
# each area (<name> its last folder), and `unlayered`: folders under src/
# that are no area but hold sources, which may include no area's header.
# include/ holds the public headers: every area may include them, and they
# may include no area's header, so that none can carry one area's include
# to another.
#
# An include is judged by the file the compiler would open, not by its text:
# "../relay/leaf.h", "net/../relay/leaf.h" and <relay/leaf.h> all name
# src/relay/leaf.h, and a symbolic link counts as the file it leads to.
# Every file under src/ and include/ is read whatever its name (.inl, .def,
# a name without extension: anything can be included), except the build's
# own CMake files. Each line is read on its own, lines continued with a
# backslash joined as the compiler joins them; an include whose name the
# check cannot read (a macro) fails it too.
cmake_minimum_required(VERSION 3.25)
include(${RULES})

file(REAL_PATH "${SOURCE_DIR}" root)

# CMake lists join elements across an unbalanced "[" and split them at ";"
# and after "\": these stand in for the three while a file's lines are a list.
string(ASCII 1 open_mark)
string(ASCII 2 close_mark)
string(ASCII 3 semicolon_mark)
string(ASCII 4 backslash_mark)

# The area a path below the root belongs to: "include" for the public
# headers, else the longest listed area under src/ it starts with, or empty
# when it is none of them.
function(area_of path out)
  if(path MATCHES "^include/")
    set(${out} include PARENT_SCOPE)
    return()
  endif()
  set(best "")
  foreach(area ${areas} ${unlayered})
    string(LENGTH "src/${area}/" n)
    string(SUBSTRING "${path}" 0 ${n} head)
    string(LENGTH "${best}" b)
    if(head STREQUAL "src/${area}/" AND n GREATER b)
      set(best ${area})
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

# The real path of <relative> below the real folder <from>, resolved as the
# kernel does it: each ".." climbs from the real folder reached so far (the
# parent of a linked folder is that of its target), each link leads where it
# points. Empty when no such file or folder exists.
function(physical_path from relative out)
  string(REPLACE "/" ";" parts "${relative}")
  set(now "${from}")
  foreach(part IN LISTS parts)
    if(part STREQUAL "" OR part STREQUAL ".")
      continue()
    elseif(part STREQUAL "..")
      get_filename_component(now "${now}" DIRECTORY)
      continue()
    endif()
    if(now STREQUAL "/")
      set(next "/${part}")
    else()
      set(next "${now}/${part}")
    endif()
    if(NOT EXISTS "${next}")
      set(${out} "" PARENT_SCOPE)
      return()
    endif()
    file(REAL_PATH "${next}" now)
  endforeach()
  set(${out} "${now}" PARENT_SCOPE)
endfunction()

# The path below the root of the file that `#include <form>header` in <file>
# (a path below the root) opens, or empty when it opens none in the tree.
# A quoted name is looked for next to the including file first, then in the
# areas' include folders, src/ and include/, in that order; one found
# nowhere still counts by its normalised name under src/, since the compiler
# finds it nowhere else in the tree. An angled name is looked for in src/
# and include/ only, and one found in neither is a system header (<net/if.h>
# is no include of the area net).
function(resolve_include file form header out)
  get_filename_component(dir "${file}" DIRECTORY)
  set(found "")
  if(IS_ABSOLUTE "${header}")
    physical_path("/" "${header}" found)
  elseif(form STREQUAL "\"")
    physical_path("${root}" "${dir}/${header}" found)
  endif()
  foreach(folder src include)
    if((found STREQUAL "" OR IS_DIRECTORY "${found}") AND NOT IS_ABSOLUTE "${header}")
      physical_path("${root}" "${folder}/${header}" found)
    endif()
  endforeach()
  if(found STREQUAL "" OR IS_DIRECTORY "${found}")
    if(NOT form STREQUAL "\"")
      set(${out} "" PARENT_SCOPE)
      return()
    endif()
    set(found "${root}/src/${header}")
    cmake_path(NORMAL_PATH found)
  endif()
  string(LENGTH "${root}/" n)
  string(SUBSTRING "${found}" 0 ${n} head)
  if(head STREQUAL "${root}/")
    string(SUBSTRING "${found}" ${n} -1 relative)
  else()
    set(relative "")
  endif()
  set(${out} "${relative}" PARENT_SCOPE)
endfunction()

# Turns the stand-ins back into the characters they replace, for messages.
function(restore text out)
  string(REPLACE "${open_mark}" "[" text "${text}")
  string(REPLACE "${close_mark}" "]" text "${text}")
  string(REPLACE "${semicolon_mark}" ";" text "${text}")
  string(REPLACE "${backslash_mark}" "\\" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Linked folders are followed: a file reached through one is read as a file
# of the folder that holds the link.
file(GLOB_RECURSE files FOLLOW_SYMLINKS LIST_DIRECTORIES false RELATIVE ${root}
  ${root}/src/* ${root}/include/*)
list(FILTER files EXCLUDE REGEX "(^|/)CMakeLists\\.txt$|\\.cmake(\\.in)?$")
list(SORT files)

set(faults "")
foreach(file ${files})
  if(NOT EXISTS "${root}/${file}" OR IS_DIRECTORY "${root}/${file}")
    # A link that leads nowhere: the compiler cannot open it either.
    continue()
  endif()
  area_of("${file}" own)
  if(own STREQUAL "")
    string(APPEND faults "  ${file} lies in no area\n")
    continue()
  endif()
  get_filename_component(own_name ${own} NAME)
  if(own IN_LIST unlayered OR own STREQUAL "include")
    set(allowed "")
  else()
    set(allowed ${uses_of_${own_name}})
  endif()

  file(READ "${root}/${file}" text)
  # The regular expressions stop at a NUL character, which the compiler
  # skips: what follows one would go unread. Removing every line's text
  # leaves only the line ends, unless a NUL stopped the removal.
  string(REGEX REPLACE "[^\n]+" "" after_nul "${text}")
  string(STRIP "${after_nul}" after_nul)
  string(LENGTH "${after_nul}" after_nul_length)
  if(after_nul_length GREATER 0)
    string(APPEND faults "  ${file} holds a NUL character: the check cannot read it\n")
    continue()
  endif()
  # The compiler ends a line at a CR as at an LF, and a line continued with
  # a backslash is one line to it.
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\r" "\n" text "${text}")
  string(REGEX REPLACE "\\\\[ \t]*\n" "" text "${text}")
  string(REPLACE "\\" "${backslash_mark}" text "${text}")
  string(REPLACE "[" "${open_mark}" text "${text}")
  string(REPLACE "]" "${close_mark}" text "${text}")
  string(REPLACE ";" "${semicolon_mark}" text "${text}")
  # Every preprocessing directive, # written plain, as a digraph or as a
  # trigraph.
  string(REGEX MATCHALL "(^|\n)[ \t]*(#|%:|\\?\\?=)[^\n]*" directives "${text}")
  foreach(line IN LISTS directives)
    # A comment may stand anywhere between the words of a directive.
    string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" " " line "${line}")
    set(directive "^[\n \t]*(#|%:|\\?\\?=)[ \t]*(include_next|include|import)")
    if(NOT line MATCHES "${directive}([^A-Za-z0-9_]|$)")
      continue()
    endif()
    if(line MATCHES "${directive}[ \t]*\"([^\"]+)\"")
      set(form "\"")
      set(header "${CMAKE_MATCH_3}")
      set(written "\"${header}\"")
    elseif(line MATCHES "${directive}[ \t]*<([^>]+)>")
      set(form "<")
      set(header "${CMAKE_MATCH_3}")
      set(written "<${header}>")
    else()
      string(REGEX REPLACE "${directive}[ \t]*" "" rest "${line}")
      string(STRIP "${rest}" rest)
      restore("${rest}" rest)
      string(APPEND faults "  ${file} includes ${rest}, which names no file the check can follow: "
        "write the header's name in quotes or angle brackets\n")
      continue()
    endif()
    resolve_include("${file}" "${form}" "${header}" opened)
    area_of("${opened}" used)
    if(used STREQUAL "" OR used STREQUAL own OR used STREQUAL "include")
      continue()
    endif()
    if(NOT used IN_LIST allowed)
      string(REPLACE ";" ", " allowed_text "${allowed}")
      if(allowed_text STREQUAL "")
        set(allowed_text "none")
      endif()
      set(named "")
      string(REGEX REPLACE "^(src|include)/" "" opened_name "${opened}")
      if(NOT header STREQUAL opened_name)
        set(named " (${opened})")
      endif()
      restore("${written}" written)
      string(APPEND faults "  ${file} includes ${written}${named}: ${own} may not use ${used} "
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
