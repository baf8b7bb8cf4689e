# cmake -DSOURCE_DIR=<root> -DRULES=<layer_rules.cmake> -DSTAMP=<file> -P CheckLayers.cmake
# Every file under src/<area>/ may include the headers of its own area and of
# the areas it builds on (the areas its library links, and theirs), and
# nothing else. A file in src/tavrix/group that includes
# "tavrix/engine/engine.h" fails the build with its name, and so does a file
# in src/discovery that includes "relay/leaf.h": neither builds on the other.
# RULES sets `areas` (in the order they are declared) and `uses_of_<name>`
# for each area (<name> its last folder).
cmake_minimum_required(VERSION 3.25)
include(${RULES})

# The area a path below src/ belongs to: the longest listed area it starts
# with, or empty when it is none of them.
function(area_of path out)
  set(best "")
  foreach(area ${areas})
    string(LENGTH "${area}/" n)
    string(SUBSTRING "${path}" 0 ${n} head)
    string(LENGTH "${best}" b)
    if(head STREQUAL "${area}/" AND n GREATER b)
      set(best ${area})
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

set(faults "")
file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR}/src ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/src/*.cc)
foreach(file ${files})
  area_of("${file}" own)
  if(own STREQUAL "")
    string(APPEND faults "  src/${file} lies in no area\n")
    continue()
  endif()
  get_filename_component(own_name ${own} NAME)
  set(allowed ${uses_of_${own_name}})
  file(STRINGS ${SOURCE_DIR}/src/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
    area_of("${header}" used)
    if(used STREQUAL "" OR used STREQUAL own)
      continue()
    endif()
    if(NOT used IN_LIST allowed)
      string(REPLACE ";" ", " allowed_text "${allowed}")
      if(allowed_text STREQUAL "")
        set(allowed_text "none")
      endif()
      string(APPEND faults "  src/${file} includes \"${header}\": ${own} may not use ${used} "
        "(${own} builds on: ${allowed_text})\n")
    endif()
  endforeach()
endforeach()

if(faults)
  message(FATAL_ERROR "Includes of areas that the including area does not build on "
    "(CMakeLists.txt declares what each area builds on):\n${faults}")
endif()
file(WRITE ${STAMP} "ok\n")
