# cmake -DCHECK=<cmake/CheckLayers.cmake> -DWORK=<scratch folder> -P check_layers_test.cmake
# Runs the layer check over a small tree per case: relay and discovery each
# build on net, tavrix/group on relay, tavrix/engine on tavrix/group, and
# glue is no area. Each wrong-way include, however it is written and
# wherever it hides, must fail the check naming the file and the include;
# the legal ones must pass.
cmake_minimum_required(VERSION 3.25)

set(rules "set(areas net relay discovery tavrix/group tavrix/engine)\n")
string(APPEND rules "set(unlayered glue)\n")
string(APPEND rules "set(uses_of_net )\nset(uses_of_relay net)\nset(uses_of_discovery net)\n")
string(APPEND rules "set(uses_of_group relay net)\nset(uses_of_engine tavrix/group relay net)\n")
set(headers net/socket.h relay/leaf.h tavrix/group/group.h tavrix/engine/engine.h)

set(failures "")
set(index 0)

# layer_case(<name> <what the check must say, or "pass"> <path> <text> [<path> <text>]...)
# Writes each <path> (below the tree's root) with <text>, or makes it a
# symbolic link when <text> is "-> <target>", or with what printf writes for
# <format> when <text> is "printf <format>", over src/ holding the headers
# above, and runs the check. Arguments are read one by one, never as a list,
# so that a "[" or ";" in a text stays as written.
function(layer_case name expected)
  math(EXPR index "${index} + 1")
  set(index ${index} PARENT_SCOPE)
  set(root ${WORK}/case${index})
  file(REMOVE_RECURSE ${root})
  foreach(header ${headers})
    file(WRITE ${root}/src/${header} "#pragma once\n")
  endforeach()
  math(EXPR last "${ARGC} - 1")
  foreach(at RANGE 2 ${last} 2)
    math(EXPR next "${at} + 1")
    set(path "${ARGV${at}}")
    set(text "${ARGV${next}}")
    get_filename_component(folder ${root}/${path} DIRECTORY)
    file(MAKE_DIRECTORY ${folder})
    if(text MATCHES "^-> (.*)")
      file(CREATE_LINK "${CMAKE_MATCH_1}" ${root}/${path} SYMBOLIC)
    elseif(text MATCHES "^printf (.*)")
      # A text CMake cannot hold (a NUL character), written by printf.
      execute_process(COMMAND printf "${CMAKE_MATCH_1}" OUTPUT_FILE ${root}/${path})
    else()
      file(WRITE ${root}/${path} "// ${name}\n${text}\n")
    endif()
  endforeach()
  file(WRITE ${root}/rules.cmake "${rules}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${root} -DRULES=${root}/rules.cmake -DSTAMP=${root}/stamp -P ${CHECK}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  # The message wraps long lines: compare with the whitespace folded.
  string(REGEX REPLACE "[ \t\r\n]+" " " folded "${output}")
  if(expected STREQUAL "pass")
    if(NOT result EQUAL 0)
      set(failures "${failures}${name}: the check failed a legal tree:\n${output}\n" PARENT_SCOPE)
    endif()
  elseif(result EQUAL 0)
    set(failures "${failures}${name}: the check passed it\n" PARENT_SCOPE)
  else()
    string(FIND "${folded}" "${expected}" at)
    if(at EQUAL -1)
      set(failures "${failures}${name}: the check failed without saying \"${expected}\":\n${output}\n"
        PARENT_SCOPE)
    endif()
  endif()
endfunction()

layer_case("angled"
  "src/discovery/finder.cc includes <relay/leaf.h>: discovery may not use relay"
  src/discovery/finder.cc "#include <relay/leaf.h>")
layer_case("quoted"
  "src/discovery/finder.cc includes \"relay/leaf.h\": discovery may not use relay"
  src/discovery/finder.cc "#include \"relay/leaf.h\"")
layer_case("from the parent"
  "src/net/socket.cc includes \"../relay/leaf.h\" (src/relay/leaf.h): net may not use relay"
  src/net/socket.cc "#include \"../relay/leaf.h\"")
layer_case("through another area"
  "src/discovery/finder.cc includes \"net/../relay/leaf.h\" (src/relay/leaf.h): discovery may not use relay"
  src/discovery/finder.cc "#  include \"net/../relay/leaf.h\"")
layer_case("up from its own area"
  "src/tavrix/group/group.cc includes \"tavrix/group/../engine/engine.h\" (src/tavrix/engine/engine.h): tavrix/group may not use tavrix/engine"
  src/tavrix/group/group.cc "#include \"tavrix/group/../engine/engine.h\"")
layer_case("in a fragment"
  "src/discovery/tables.inc includes \"relay/leaf.h\": discovery may not use relay"
  src/discovery/tables.inc "#include \"relay/leaf.h\"")
layer_case("in an inline part"
  "src/discovery/finder.inl includes \"relay/leaf.h\": discovery may not use relay"
  src/discovery/finder.inl "#include \"relay/leaf.h\"")
layer_case("in a definition list"
  "src/discovery/codes.def includes <relay/leaf.h>: discovery may not use relay"
  src/discovery/codes.def "#include <relay/leaf.h>")
layer_case("in a file without extension"
  "src/discovery/finder includes \"relay/leaf.h\": discovery may not use relay"
  src/discovery/finder "#include \"relay/leaf.h\"")
layer_case("in C"
  "src/glue/glue.c includes <net/socket.h>: glue may not use net"
  src/glue/glue.c "#include <net/socket.h>")
layer_case("after a comment with a bracket"
  "src/discovery/finder.cc includes \"relay/leaf.h\": discovery may not use relay"
  src/discovery/finder.cc "#include <vector>  // operator[\n#include <net/socket.h>\n#include \"relay/leaf.h\"")
layer_case("after a semicolon and a closing bracket"
  "src/discovery/finder.cc includes <relay/leaf.h>: discovery may not use relay"
  src/discovery/finder.cc "#include <net/socket.h> // ;] \\;\n#include <relay/leaf.h>")
layer_case("continued on the next line"
  "src/discovery/finder.cc includes \"relay/leaf.h\": discovery may not use relay"
  src/discovery/finder.cc "#include \\\n  \"relay/leaf.h\"")
layer_case("after lines ended by carriage returns"
  "src/discovery/finder.cc includes \"relay/leaf.h\": discovery may not use relay"
  src/discovery/finder.cc "#include <vector>\r#include \"relay/leaf.h\"\r")
layer_case("with a comment inside"
  "src/discovery/finder.cc includes \"relay/leaf.h\": discovery may not use relay"
  src/discovery/finder.cc "# /* the link */ include /* here */ \"relay/leaf.h\"")
layer_case("written with a digraph"
  "src/discovery/finder.cc includes <relay/leaf.h>: discovery may not use relay"
  src/discovery/finder.cc "%:include <relay/leaf.h>")
layer_case("through a macro"
  "src/discovery/finder.cc includes LEAF_HEADER, which names no file the check can follow"
  src/discovery/finder.cc "#define LEAF_HEADER \"relay/leaf.h\"\n#include LEAF_HEADER")
layer_case("after a NUL character"
  "src/discovery/finder.cc holds a NUL character"
  src/discovery/finder.cc "printf #include <net/socket.h>\\n\\0#include <relay/leaf.h>\\n")
layer_case("carried through include/"
  "include/carrier.h includes \"relay/leaf.h\": include may not use relay"
  include/carrier.h "#include \"relay/leaf.h\""
  src/discovery/finder.cc "#include <carrier.h>")
layer_case("through a linked header"
  "src/discovery/finder.cc includes \"leaf_alias.h\" (src/relay/leaf.h): discovery may not use relay"
  src/discovery/leaf_alias.h "-> ../relay/leaf.h"
  src/discovery/finder.cc "#include \"leaf_alias.h\"")
layer_case("through a linked folder"
  "src/discovery/finder.cc includes \"relay_dir/leaf.h\" (src/relay/leaf.h): discovery may not use relay"
  src/discovery/relay_dir "-> ../relay"
  src/discovery/finder.cc "#include \"relay_dir/leaf.h\"")
layer_case("up from a linked folder"
  "src/net/socket.cc includes \"engine_dir/../group/group.h\" (src/tavrix/group/group.h): net may not use tavrix/group"
  src/net/engine_dir "-> ../tavrix/engine"
  src/net/socket.cc "#include \"engine_dir/../group/group.h\"")
layer_case("through a link in include/"
  "src/discovery/finder.cc includes <leaf.h> (src/relay/leaf.h): discovery may not use relay"
  include/leaf.h "-> ../src/relay/leaf.h"
  src/discovery/finder.cc "#include <leaf.h>")
layer_case("legal" "pass"
  src/tavrix/engine/engine.cc
  "#include \"engine.h\"\n#include <net/socket.h>\n#include \"../../relay/leaf.h\"\n#include <net/if.h>\n#include \"tavrix/group/../group/group.h\"\n#include <vector>  // operator[\n#include <tavrix.h>\n#include \"tavrix.h\"\n#include \\\n  <net/socket.h>"
  include/tavrix.h "#include <stdint.h>"
  src/glue/glue.c "#include <tavrix.h>"
  src/discovery/socket_alias.h "-> ../net/socket.h"
  src/discovery/finder.cc "#include \"socket_alias.h\"\n// #include \"relay/leaf.h\"\n/* see C:\\dir\\\n#include \"relay/leaf.h\" */"
  src/discovery/CMakeLists.txt "# include the finder in the library")

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "the layer check judged every case as expected")
