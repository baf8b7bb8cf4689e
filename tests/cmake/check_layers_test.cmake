# cmake -DCHECK=<cmake/CheckLayers.cmake> -DWORK=<scratch folder> -P check_layers_test.cmake
# Runs the layer check over a small tree per case: relay and discovery each
# build on net, tavrix/group on relay, tavrix/engine on tavrix/group, and
# glue is no area. Each wrong-way include, however it is written, must fail
# the check naming the file and the include; the legal ones must pass.
cmake_minimum_required(VERSION 3.25)

# <name>|<file under src/>|<include line>|<what the check must say, or "pass">
set(cases
  "angled|discovery/finder.cc|#include <relay/leaf.h>|src/discovery/finder.cc includes <relay/leaf.h>: discovery may not use relay"
  "quoted|discovery/finder.cc|#include \"relay/leaf.h\"|src/discovery/finder.cc includes \"relay/leaf.h\": discovery may not use relay"
  "from the parent|net/socket.cc|#include \"../relay/leaf.h\"|src/net/socket.cc includes \"../relay/leaf.h\" (src/relay/leaf.h): net may not use relay"
  "through another area|discovery/finder.cc|#  include \"net/../relay/leaf.h\"|src/discovery/finder.cc includes \"net/../relay/leaf.h\" (src/relay/leaf.h): discovery may not use relay"
  "up from its own area|tavrix/group/group.cc|#include \"tavrix/group/../engine/engine.h\"|src/tavrix/group/group.cc includes \"tavrix/group/../engine/engine.h\" (src/tavrix/engine/engine.h): tavrix/group may not use tavrix/engine"
  "in a fragment|discovery/tables.inc|#include \"relay/leaf.h\"|src/discovery/tables.inc includes \"relay/leaf.h\": discovery may not use relay"
  "in C|glue/glue.c|#include <net/socket.h>|src/glue/glue.c includes <net/socket.h>: glue may not use net"
  "legal|tavrix/engine/engine.cc|#include \"engine.h\"\n#include <net/socket.h>\n#include \"../../relay/leaf.h\"\n#include <net/if.h>\n#include \"tavrix/group/../group/group.h\"\n#include <vector>|pass"
)

set(rules "set(areas net relay discovery tavrix/group tavrix/engine)\n")
string(APPEND rules "set(unlayered glue)\n")
string(APPEND rules "set(uses_of_net )\nset(uses_of_relay net)\nset(uses_of_discovery net)\n")
string(APPEND rules "set(uses_of_group relay net)\nset(uses_of_engine tavrix/group relay net)\n")
set(headers net/socket.h relay/leaf.h tavrix/group/group.h tavrix/engine/engine.h)

set(failures "")
set(index 0)
foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 name)
  list(GET fields 1 file)
  list(GET fields 2 include_line)
  list(GET fields 3 expected)
  string(REPLACE "\\n" "\n" include_line "${include_line}")
  math(EXPR index "${index} + 1")
  set(root ${WORK}/case${index})
  file(REMOVE_RECURSE ${root})
  foreach(header ${headers})
    file(WRITE ${root}/src/${header} "#pragma once\n")
  endforeach()
  file(WRITE ${root}/src/${file} "// ${name}\n${include_line}\n")
  file(WRITE ${root}/rules.cmake "${rules}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${root} -DRULES=${root}/rules.cmake -DSTAMP=${root}/stamp -P ${CHECK}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  # The message wraps long lines: compare with the whitespace folded.
  string(REGEX REPLACE "[ \t\r\n]+" " " folded "${output}")
  if(expected STREQUAL "pass")
    if(NOT result EQUAL 0)
      string(APPEND failures "${name}: the check failed a legal tree:\n${output}\n")
    endif()
  elseif(result EQUAL 0)
    string(APPEND failures "${name}: the check passed ${include_line} in src/${file}\n")
  else()
    string(FIND "${folded}" "${expected}" at)
    if(at EQUAL -1)
      string(APPEND failures "${name}: the check failed without saying \"${expected}\":\n${output}\n")
    endif()
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "the layer check judged every case as expected")
