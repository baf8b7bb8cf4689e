# cmake -DSETTINGS=<settings.cmake> -P CheckLayers.cmake
# (tavrix_add_layer_check in cmake/TavrixLayerCheck.cmake writes SETTINGS
# for each target it judges: TARGET, OBJECTS, SOURCES, OWN_FOLDERS, RULES,
# WORK, STAMP and COMPILE_DIR, the folder the compiler runs in; a
# multi-config build passes CONFIG.)
# Judges the objects of one target by the files the compiler really opened
# for them, as its dependency output lists them: however an include is spelt
# (a comment before the #, a macro, a link, a "..", a path through /proc/self,
# any file name), the header it opens is in the record. RECORD says where the
# record is kept: "ninja", Ninja's deps log, or "depfiles", the depfile
# (<object>.d) the compiler writes beside each object in a Makefiles build.
#
# An object is judged by its source file: one under src/<area>/ may open the
# files of its own area, of the areas it builds on, the public headers in
# include/ and system headers (anything outside the source and build trees),
# and nothing else; each file counts as the file it really is, every link
# resolved. Any other file of the source tree fails it, a header under
# tools/, tests/ or bench/ among them: it could carry an include from one
# area to another. RULES sets `areas` (in the order they are declared),
# `uses_of_<name>` for each area (<name> its last folder), `unlayered`
# (folders under src/ that are no area but hold sources, which may open no
# area's file), SOURCE_DIR, BINARY_DIR, RECORD and NINJA. The public headers
# are judged as the area "include", which builds on nothing: an object made
# for each of them opens it alone.
#
# OWN_FOLDERS lists the folders of the build tree whose files CMake writes
# for TARGET itself: a unity batch, which includes the target's own sources,
# and the file that includes a public header for its check. Those may be
# opened (what they include is in the record too). An object whose source is
# one of them is judged, file by file, as the last of TARGET's sources (listed
# in SOURCES, one real path below the source root a line) that the record
# lists before the file: the batch's source that opened it first; before
# any, as the first file of the source tree the record lists (the public
# header). Any other file of the build tree fails: nothing there is meant to
# be included by an area.
cmake_minimum_required(VERSION 3.25)
include(${SETTINGS})
include(${RULES})

file(REAL_PATH "${SOURCE_DIR}" source_root)
file(REAL_PATH "${BINARY_DIR}" binary_root)
set(own_roots "")
foreach(folder IN LISTS OWN_FOLDERS)
  file(REAL_PATH "${folder}" folder)
  list(APPEND own_roots "${folder}")
endforeach()
# A build in the source folder itself (or around it) has no files of its own
# to tell apart from the sources but those CMake writes for the target.
cmake_path(IS_PREFIX binary_root "${source_root}" build_holds_sources)

# CMake lists join elements across an unbalanced "[" and split them at ";"
# and after "\": these stand in for the three while file names are in a list.
string(ASCII 1 open_mark)
string(ASCII 2 close_mark)
string(ASCII 3 semicolon_mark)
string(ASCII 4 backslash_mark)
string(ASCII 5 root_mark)

function(mark text out)
  string(REPLACE "\\" "${backslash_mark}" text "${text}")
  string(REPLACE "[" "${open_mark}" text "${text}")
  string(REPLACE "]" "${close_mark}" text "${text}")
  string(REPLACE ";" "${semicolon_mark}" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(restore text out)
  string(REPLACE "${open_mark}" "[" text "${text}")
  string(REPLACE "${close_mark}" "]" text "${text}")
  string(REPLACE "${semicolon_mark}" ";" text "${text}")
  string(REPLACE "${backslash_mark}" "\\" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# <path> below <root>/ as a relative path in <out>, or empty when it is not.
function(below root path out)
  string(LENGTH "${root}/" n)
  string(SUBSTRING "${path}" 0 ${n} head)
  if(head STREQUAL "${root}/")
    string(SUBSTRING "${path}" ${n} -1 relative)
    set(${out} "${relative}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# The file <path> really is, in <out>, or "" when it names none. Each ".."
# steps up from the folder before it as the system does: up from where a
# link leads (file(REAL_PATH) alone would first shorten it by the letter, as
# if the link were a plain folder). /proc/self/cwd is the folder this step
# runs in, the one the compiler ran in.
function(physical path out)
  set(${out} "" PARENT_SCOPE)
  while(TRUE)
    string(FIND "${path}/" "/../" at)
    if(at EQUAL -1)
      break()
    endif()
    string(SUBSTRING "${path}" 0 ${at} head)
    math(EXPR at "${at} + 4")
    string(SUBSTRING "${path}/" ${at} -1 rest)
    if(head STREQUAL "")
      set(head "/")
    endif()
    if(NOT IS_DIRECTORY "${head}")
      return()
    endif()
    file(REAL_PATH "${head}" head)
    cmake_path(GET head PARENT_PATH head)
    string(REGEX REPLACE "/+$" "" rest "${rest}")
    if(NOT rest STREQUAL "")
      cmake_path(APPEND head "${rest}")
    endif()
    set(path "${head}")
  endwhile()
  if(EXISTS "${path}")
    file(REAL_PATH "${path}" real)
    set(${out} "${real}" PARENT_SCOPE)
  endif()
endfunction()

# The area a path below the source root belongs to: "include" for the public
# headers, else the longest listed area or unlayered folder under src/ it
# starts with, or empty when it is none of them.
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

# What a file the compiler opened is, in <kind_out>: "source" (below the
# source root: <path_out> is then its real path below it), "own" (a file
# CMake writes for the target), "build" (any other file of the build tree:
# <path_out> is then its real path, shown below the source root when the
# build tree lies in it), "missing" or "system". <written_out> is the path as
# the record gives it, made relative to the source root where it lies in it.
function(classify recorded kind_out path_out written_out)
  set(${path_out} "" PARENT_SCOPE)
  cmake_path(ABSOLUTE_PATH recorded BASE_DIRECTORY "${COMPILE_DIR}" OUTPUT_VARIABLE opened)
  physical("${opened}" real)
  # Shown with its ".." shortened where that names the same file.
  cmake_path(NORMAL_PATH opened OUTPUT_VARIABLE absolute)
  if(NOT absolute STREQUAL opened AND NOT real STREQUAL "")
    physical("${absolute}" same)
    if(NOT same STREQUAL real)
      set(absolute "${opened}")
    endif()
  endif()
  below("${source_root}" "${absolute}" written)
  if(written STREQUAL "")
    below("${SOURCE_DIR}" "${absolute}" written)
  endif()
  if(written STREQUAL "")
    set(written "${absolute}")
  endif()
  set(${written_out} "${written}" PARENT_SCOPE)
  if(real STREQUAL "")
    set(${kind_out} missing PARENT_SCOPE)
    return()
  endif()
  foreach(folder IN LISTS own_roots)
    below("${folder}" "${real}" inside)
    if(NOT inside STREQUAL "")
      set(${kind_out} own PARENT_SCOPE)
      return()
    endif()
  endforeach()
  below("${binary_root}" "${real}" inside)
  if(NOT inside STREQUAL "" AND NOT build_holds_sources)
    below("${source_root}" "${real}" shown)
    if(shown STREQUAL "")
      set(shown "${real}")
    endif()
    set(${kind_out} build PARENT_SCOPE)
    set(${path_out} "${shown}" PARENT_SCOPE)
    return()
  endif()
  below("${source_root}" "${real}" inside)
  if(NOT inside STREQUAL "")
    set(${kind_out} source PARENT_SCOPE)
    set(${path_out} "${inside}" PARENT_SCOPE)
    return()
  endif()
  set(${kind_out} system PARENT_SCOPE)
endfunction()

# What the area <own> may open besides its own files, for the messages.
function(uses_text own out)
  set(allowed "")
  if(NOT own IN_LIST unlayered AND NOT own STREQUAL "include")
    get_filename_component(own_name "${own}" NAME)
    set(allowed ${uses_of_${own_name}})
  endif()
  string(REPLACE ";" ", " text "${allowed}")
  if(text STREQUAL "")
    set(text "none")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# A Makefiles build keeps the compiler's depfile beside each object: one
# make rule, the object, a colon, and the files it opened, split at blanks.
# <out> gets them as the lines of the record (each indented by four spaces),
# and <found_out> whether the file holds a rule.
string(ASCII 16 blank_mark)
string(ASCII 17 tab_mark)
string(ASCII 18 end_mark)
function(read_depfile file out found_out)
  set(${out} "" PARENT_SCOPE)
  set(${found_out} FALSE PARENT_SCOPE)
  if(NOT EXISTS "${file}")
    return()
  endif()
  file(READ "${file}" text)
  string(REPLACE "\\\r\n" " " text "${text}")
  string(REPLACE "\\\n" " " text "${text}")
  string(FIND "${text}" "\n" end)
  if(NOT end EQUAL -1)
    string(SUBSTRING "${text}" 0 ${end} text)
  endif()
  # Make's quoting, as the compiler writes it: "$$" is a "$", "\#" a "#",
  # and a blank after 2N+1 backslashes N backslashes and a blank in the name;
  # after 2N backslashes the name ends, the backslashes its own. Longer runs
  # go first, so that no shorter one is taken from the end of one.
  string(REPLACE "$$" "$" text "${text}")
  string(REGEX REPLACE "\\\\#" "#" text "${text}")
  string(REGEX MATCHALL "\\\\+[ \t]" runs "${text}")
  list(REMOVE_DUPLICATES runs)
  list(SORT runs ORDER DESCENDING)
  foreach(run IN LISTS runs)
    string(LENGTH "${run}" length)
    math(EXPR slashes "${length} - 1")
    string(SUBSTRING "${run}" ${slashes} 1 blank)
    math(EXPR half "${slashes} / 2")
    math(EXPR odd "${slashes} % 2")
    if(odd EQUAL 0)
      string(REPEAT "\\" ${slashes} replacement)
      string(APPEND replacement "${end_mark}")
    else()
      string(REPEAT "\\" ${half} replacement)
      if(blank STREQUAL " ")
        string(APPEND replacement "${blank_mark}")
      else()
        string(APPEND replacement "${tab_mark}")
      endif()
    endif()
    string(REPLACE "${run}" "${replacement}" text "${text}")
  endforeach()
  string(REPLACE "${end_mark}" " " text "${text}")
  # The object's name holds no blank but a quoted one: the first colon
  # before a blank ends it.
  string(APPEND text " ")
  string(FIND "${text}" ": " colon)
  string(FIND "${text}" ":\t" tab_colon)
  if(colon EQUAL -1 OR (NOT tab_colon EQUAL -1 AND tab_colon LESS colon))
    set(colon ${tab_colon})
  endif()
  if(colon EQUAL -1)
    return()
  endif()
  math(EXPR colon "${colon} + 1")
  string(SUBSTRING "${text}" ${colon} -1 text)
  string(STRIP "${text}" text)
  string(REGEX REPLACE "[ \t]+" "\n    " text "${text}")
  string(REPLACE "${blank_mark}" " " text "${text}")
  string(REPLACE "${tab_mark}" "\t" text "${text}")
  set(${out} "    ${text}\n" PARENT_SCOPE)
  set(${found_out} TRUE PARENT_SCOPE)
endfunction()

file(MAKE_DIRECTORY "${WORK}")
file(READ "${SOURCES}" source_text)
mark("${source_text}" source_text)
string(REPLACE "\n" ";" target_sources "${source_text}")
file(READ "${OBJECTS}" object_text)
mark("${object_text}" object_text)
string(REPLACE "\n" ";" objects "${object_text}")
set(arguments "")
set(record "")
foreach(object IN LISTS objects)
  if(object STREQUAL "")
    continue()
  endif()
  restore("${object}" object)
  below("${BINARY_DIR}" "${object}" relative)
  if(relative STREQUAL "")
    set(relative "${object}")
  endif()
  if(RECORD STREQUAL "ninja")
    string(APPEND arguments " [==[${relative}]==]")
  else()
    read_depfile("${object}.d" listed found)
    if(found)
      string(APPEND record "${relative}: #deps 0, deps mtime 0\n${listed}\n")
    else()
      string(APPEND record "${relative}: deps not found\n")
    endif()
  endif()
endforeach()

# Ninja's deps log is read from a copy: Ninja goes on appending to it while
# this runs, and a reader that meets a record half written cuts the file
# there. The copy is read through a build file of one line that points Ninja
# at it; -n keeps Ninja from compacting or writing any log. Every
# configuration of Ninja Multi-Config writes the one log.
if(RECORD STREQUAL "ninja")
  file(COPY_FILE "${BINARY_DIR}/.ninja_deps" "${WORK}/.ninja_deps")
  string(REPLACE "$" "$$" work_escaped "${WORK}")
  file(WRITE "${WORK}/deps.ninja" "builddir = ${work_escaped}\n")
  cmake_language(EVAL CODE "
    execute_process(COMMAND [==[${NINJA}]==] -C [==[${BINARY_DIR}]==] -f [==[${WORK}/deps.ninja]==] -n -t deps
      ${arguments}
      RESULT_VARIABLE result OUTPUT_VARIABLE record ERROR_VARIABLE record_error)")
  if(NOT result EQUAL 0)
    file(REMOVE "${STAMP}")
    message(FATAL_ERROR "The layer check could not read what the compiler opened for ${TARGET} "
      "from Ninja's deps log:\n${record_error}")
  endif()
endif()

# System headers are most of the record: the lines of absolute paths outside
# the two trees go before the record is split, in one pass. A path outside
# them may still lead into them (through a link, /proc/self/root or
# /proc/self/cwd): each such path is resolved first, once however many
# objects list it, and kept when it does.
string(ASCII 6 keep_mark)
mark("${record}" record)
string(APPEND record "\n")
set(root_number 0)
foreach(root source_root binary_root SOURCE_DIR BINARY_DIR)
  mark("${${root}}" marked_${root_number})
  string(REPLACE "\n    ${marked_${root_number}}/" "\n    ${root_mark}${root_number}" record "${record}")
  math(EXPR root_number "${root_number} + 1")
endforeach()
string(REGEX MATCHALL "\n    /[^\n]*" outside "${record}")
list(REMOVE_DUPLICATES outside)
foreach(line IN LISTS outside)
  string(SUBSTRING "${line}" 5 -1 marked_path)
  restore("${marked_path}" path)
  physical("${path}" real)
  if(NOT real STREQUAL "")
    below("${source_root}" "${real}" in_source)
    below("${binary_root}" "${real}" in_build)
    if(in_source STREQUAL "" AND in_build STREQUAL "")
      continue()
    endif()
  endif()
  string(REPLACE "${line}\n" "\n    ${keep_mark}${marked_path}\n" record "${record}")
endforeach()
string(REGEX REPLACE "\n    /[^\n]*" "" record "${record}")
string(REPLACE "\n    ${keep_mark}" "\n    " record "${record}")
foreach(number RANGE 3)
  string(REPLACE "\n    ${root_mark}${number}" "\n    ${marked_${number}}/" record "${record}")
endforeach()
string(REPLACE "\n" ";" lines "${record}")

# Adds a line to `faults`, once (the C and the C++ object of a public header
# open the same files), joining the pieces it is written in.
function(fault)
  set(text "")
  math(EXPR last "${ARGC} - 1")
  foreach(at RANGE ${last})
    string(APPEND text "${ARGV${at}}")
  endforeach()
  string(FIND "${faults}" "  ${text}\n" seen)
  if(seen EQUAL -1)
    set(faults "${faults}  ${text}\n" PARENT_SCOPE)
  endif()
endfunction()

# The place of the file that the record's next files count as opened by:
# where the record says it is (a linked file belongs to the folder that holds
# the link), in `named`, with its area in `own`. Clears `object` (the rest of
# the record goes unjudged) when it lies in no area.
macro(take_place)
  if(NOT IS_ABSOLUTE "${written}")
    set(named "${written}")
  else()
    set(named "${real}")
  endif()
  area_of("${named}" own)
  if(own STREQUAL "")
    fault("${named}${note}, built into ${TARGET}, lies in no area")
    set(object "")
  endif()
endmacro()

set(faults "")
set(object "")
foreach(line IN LISTS lines)
  if(line MATCHES "^(.*): #deps [0-9]+, deps mtime")
    restore("${CMAKE_MATCH_1}" object)
    set(main "")
    continue()
  elseif(line MATCHES "^(.*): deps not found$")
    restore("${CMAKE_MATCH_1}" missing_object)
    fault("${missing_object} has no record of the files its compiler opened: "
      "delete it and build again")
    set(object "")
    continue()
  elseif(NOT line MATCHES "^    (.+)" OR object STREQUAL "")
    continue()
  endif()
  restore("${CMAKE_MATCH_1}" recorded)

  if(main STREQUAL "")
    # The object's source comes first.
    set(main "${recorded}")
    set(named "")
    classify("${recorded}" kind real written)
    set(batch "")
    set(note "")
    if(kind STREQUAL "own")
      set(batch "${written}")
      continue()
    endif()
    if(kind STREQUAL "system" AND IS_ABSOLUTE "${written}")
      fault("${object} is built from ${written}, which lies outside the source tree")
      set(object "")
      continue()
    endif()
    take_place()
    if(object STREQUAL "")
      continue()
    endif()
  else()
    if(batch STREQUAL "" AND DEFINED "judged ${own} ${recorded}")
      continue()
    endif()
    classify("${recorded}" kind real written)
    mark("${real}" marked_real)
    if(NOT batch STREQUAL "" AND kind STREQUAL "source"
       AND (named STREQUAL "" OR marked_real IN_LIST target_sources))
      # The next source of a batch, or the header that a public header's
      # object opens: it and what follows count as its own.
      set(note "")
      if(marked_real IN_LIST target_sources)
        set(note " (in ${batch})")
      endif()
      take_place()
      if(object STREQUAL "")
        continue()
      endif()
    endif()
  endif()

  # A file counts as the file it really is: a link to another area's header
  # is that area's header.
  if(kind STREQUAL "system" OR kind STREQUAL "own")
    set("judged ${own} ${recorded}" 1)
    continue()
  elseif(named STREQUAL "")
    continue()
  endif()
  set(shown "${written}")
  if(NOT real STREQUAL written AND NOT real STREQUAL "")
    set(shown "${written} (${real})")
  endif()
  if(kind STREQUAL "missing")
    if(RECORD STREQUAL "ninja")
      fault("${named}${note} opens ${written}, which is not there: Ninja records a "
        "name cut at a character it does not take in names (a \";\" among them), and a \"..\" after a "
        "linked folder as if the link were a plain folder, so the check cannot tell which file the "
        "compiler opened: rename the file, or write the path without the \"..\"")
    else()
      fault("${named}${note} opens ${written}, which is not there: the file is gone since it was "
        "compiled, or its name holds what a depfile cannot (a line break), so the check cannot tell "
        "which file the compiler opened: rename the file, or delete the object and build again")
    endif()
    continue()
  elseif(kind STREQUAL "build")
    fault("${named}${note} opens ${shown}, a file of the build tree that is no "
      "file CMake writes for ${TARGET}: ${own} may open no such file")
    continue()
  endif()
  area_of("${real}" used)
  uses_text("${own}" allowed_text)
  if(used STREQUAL "")
    fault("${named}${note} opens ${shown}, which lies in no area: "
      "${own} may open only its own files, those of the areas it builds on, include/ and system "
      "headers (${own} builds on: ${allowed_text})")
    continue()
  endif()
  get_filename_component(own_name "${own}" NAME)
  if(used STREQUAL own OR used STREQUAL "include"
     OR (NOT own IN_LIST unlayered AND NOT own STREQUAL "include" AND used IN_LIST uses_of_${own_name}))
    set("judged ${own} ${recorded}" 1)
    continue()
  endif()
  fault("${named}${note} opens ${shown}: ${own} may not use ${used} "
    "(${own} builds on: ${allowed_text})")
endforeach()

if(faults)
  # No stamp of an earlier pass may stand for these objects.
  file(REMOVE "${STAMP}")
  message(FATAL_ERROR "The compiler opened files for ${TARGET} that the including source's area "
    "may not use (CMakeLists.txt declares what each area builds on):\n${faults}")
endif()
file(WRITE "${STAMP}" "ok\n")
