# cmake -DMODULES=<the project's cmake/> -DWORK=<scratch folder> -DGENERATOR=<generator>
#       -DMAKE_PROGRAM=<its build tool> -DC_COMPILER=<cc> -DCXX_COMPILER=<c++>
#       [-DCASES=<name>|<name>...] -P check_layers_test.cmake
# Builds a small project with the project's own CMake modules and layer
# check: relay and discovery each build on net, tavrix/group on relay,
# tavrix/engine (a unity build) on tavrix/group, glue is no area, and a
# program links discovery. The tree is configured once; each case writes its
# files over it, builds, and puts the tree back. Each wrong-way include,
# however it is written and wherever it hides, must fail the build with the
# check's line naming the source and the file it opened; the legal trees
# must build. The check reads the compiler's depfiles, kept by its launcher
# under the Ninja generators; CASES, when given, names the
# only cases to build besides the base tree (a short run for a generator
# whose reading of the record is tried on the cases that tell it apart).
cmake_minimum_required(VERSION 3.25)

set(tree ${WORK}/tree)
set(build ${tree}/build)
file(REMOVE_RECURSE ${WORK})

# The tree every case starts from, as pairs of a path and its text.
set(base_files
  CMakeLists.txt "cmake_minimum_required(VERSION 3.25)
project(layers LANGUAGES C CXX)
list(APPEND CMAKE_MODULE_PATH \"${MODULES}\")
include(TavrixTargets)
tavrix_add_area(net)
tavrix_add_area(relay DEPENDS tavrix_net)
tavrix_add_area(discovery DEPENDS tavrix_net)
tavrix_add_area(tavrix/group DEPENDS tavrix_relay)
tavrix_add_area(tavrix/engine DEPENDS tavrix_group)
set_target_properties(tavrix_engine PROPERTIES UNITY_BUILD ON)
add_library(glue STATIC src/glue/glue.c)
target_include_directories(glue PRIVATE src include)
tavrix_add_layer_check(UNLAYERED glue)
add_executable(finder_program program/main.cc)
target_link_libraries(finder_program PRIVATE tavrix_discovery)
"
  include/tavrix.h "#pragma once\n#include <stdint.h>\n"
  src/net/socket.h "#pragma once\n// net\n"
  src/net/socket.cc "#include \"net/socket.h\"\n"
  src/relay/leaf.h "#pragma once\n// relay\n"
  src/relay/leaf.cc "#include \"relay/leaf.h\"\n#include \"net/socket.h\"\n"
  src/discovery/finder.h "#pragma once\n// discovery\n"
  src/discovery/finder.cc "#include \"discovery/finder.h\"\n#include <net/socket.h>\n"
  src/tavrix/group/group.h "#pragma once\n// group\n"
  src/tavrix/group/group.cc "#include \"tavrix/group/group.h\"\n"
  src/tavrix/engine/engine.h "#pragma once\n// engine\n"
  src/tavrix/engine/engine.cc "#include \"tavrix/engine/engine.h\"\n"
  src/tavrix/engine/engine_more.cc "#include \"tavrix/engine/engine.h\"\n"
  src/glue/glue.c "#include <tavrix.h>\n"
  program/main.cc "int main() {}\n")

function(write_base root)
  list(LENGTH base_files count)
  math(EXPR last "${count} - 1")
  foreach(at RANGE 0 ${last} 2)
    math(EXPR next "${at} + 1")
    list(GET base_files ${at} path)
    list(GET base_files ${next} text)
    file(WRITE ${root}/${path} "${text}")
  endforeach()
endfunction()

# The text of <path> in the base tree, or "" when it has none.
function(base_text path out)
  list(FIND base_files "${path}" at)
  set(text "")
  if(at GREATER_EQUAL 0)
    math(EXPR next "${at} + 1")
    list(GET base_files ${next} text)
  endif()
  set(${out} "${text}" PARENT_SCOPE)
  if(at GREATER_EQUAL 0)
    set(${out}_found TRUE PARENT_SCOPE)
  else()
    set(${out}_found FALSE PARENT_SCOPE)
  endif()
endfunction()

set(failures "")
# Builds <target> (everything when empty) and judges the outcome: it must
# pass when <expected> is "pass", else fail saying each line of <expected>.
function(build_and_judge name target expected)
  set(target_arguments "")
  if(NOT target STREQUAL "")
    set(target_arguments --target ${target})
  endif()
  # Each build tool stops at the first step that fails unless told to go
  # on: a case may expect the faults of several steps.
  set(keep_going -- -k)
  if(GENERATOR MATCHES "^Ninja")
    set(keep_going -- -k 0)
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${build} ${target_arguments} ${keep_going}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  # The message wraps long lines: compare with the whitespace folded.
  string(REGEX REPLACE "[ \t\r\n]+" " " folded "${output}")
  if(expected STREQUAL "pass")
    if(NOT result EQUAL 0)
      string(APPEND failures "${name}: the build failed a legal tree:\n${output}\n")
    endif()
  elseif(result EQUAL 0)
    string(APPEND failures "${name}: the build passed it\n")
  else()
    # One expected line after the other, read without a list: a "[" or ";"
    # in them stays as written.
    set(rest "${expected}")
    while(NOT rest STREQUAL "")
      string(FIND "${rest}" "\n" end)
      if(end EQUAL -1)
        set(line "${rest}")
        set(rest "")
      else()
        string(SUBSTRING "${rest}" 0 ${end} line)
        math(EXPR end "${end} + 1")
        string(SUBSTRING "${rest}" ${end} -1 rest)
      endif()
      string(FIND "${folded}" "${line}" at)
      if(at EQUAL -1)
        string(APPEND failures "${name}: the build failed without saying \"${line}\":\n${output}\n")
      endif()
    endwhile()
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

# layer_case(<name> <expected> [TARGET <target>] <path> <text> [<path> <text>]...)
# Writes each <path> (below the tree's root) with <text>, or makes it a
# symbolic link when <text> is "-> <target>", or writes what printf writes
# for <format> when <text> is "printf <format>"; builds (only <target> when
# given) and judges the outcome as build_and_judge does; then puts back the
# base text of each path, or removes the path. Arguments are read one by
# one, never as a list, so that a "[" or ";" in them stays as written.
function(layer_case name expected)
  if(DEFINED CASES AND NOT name IN_LIST CASES)
    return()
  endif()
  set(first 2)
  set(target "")
  if(ARGV2 STREQUAL "TARGET")
    set(target "${ARGV3}")
    set(first 4)
  endif()
  math(EXPR last "${ARGC} - 1")
  foreach(at RANGE ${first} ${last} 2)
    math(EXPR next "${at} + 1")
    set(path "${ARGV${at}}")
    set(text "${ARGV${next}}")
    get_filename_component(folder "${tree}/${path}" DIRECTORY)
    file(MAKE_DIRECTORY "${folder}")
    file(REMOVE "${tree}/${path}")
    if(text MATCHES "^-> (.*)")
      file(CREATE_LINK "${CMAKE_MATCH_1}" "${tree}/${path}" SYMBOLIC)
    elseif(text MATCHES "^printf (.*)")
      # A text CMake cannot hold (a NUL character, bytes before the first
      # line), written by printf.
      execute_process(COMMAND printf "${CMAKE_MATCH_1}" OUTPUT_FILE "${tree}/${path}")
    elseif(path MATCHES "CMakeLists.txt$")
      file(WRITE "${tree}/${path}" "${text}\n")
    else()
      # No two headers alike: the compiler takes a header with "#pragma once"
      # for one it has read when its size, time and text are the same.
      file(WRITE "${tree}/${path}" "${text}\n// ${path}\n")
    endif()
  endforeach()
  build_and_judge("${name}" "${target}" "${expected}")
  foreach(at RANGE ${first} ${last} 2)
    set(path "${ARGV${at}}")
    base_text("${path}" text)
    file(REMOVE "${tree}/${path}")
    if(text_found)
      file(WRITE "${tree}/${path}" "${text}")
    endif()
  endforeach()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

# Names of cases are separated by "|" on the command line.
if(DEFINED CASES)
  string(REPLACE "|" ";" CASES "${CASES}")
endif()
write_base(${tree})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${tree} -B ${build} -G ${GENERATOR} -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}
          -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
          -DCMAKE_BUILD_TYPE=Debug -DTAVRIX_LINKER=default -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "The small project does not configure:\n${output}")
endif()
build_and_judge("the base tree" "" pass)

set(leaf_in_finder "src/discovery/finder.cc opens src/relay/leaf.h: discovery may not use relay (discovery builds on: net)")
set(as_leaf "(src/relay/leaf.h): discovery may not use relay")

string(CONCAT up_from_link "src/net/socket.cc opens src/net/engine_dir/../group/group.h "
  "(src/tavrix/group/group.h): net may not use tavrix/group")

# However the include is written.
layer_case("angled" "${leaf_in_finder}"
  src/discovery/finder.cc "#include <relay/leaf.h>")
layer_case("quoted" "${leaf_in_finder}"
  src/discovery/finder.cc "#include \"relay/leaf.h\"")
layer_case("from the parent"
  "src/net/socket.cc opens src/relay/leaf.h: net may not use relay (net builds on: none)"
  src/net/socket.cc "#include \"../relay/leaf.h\"")
layer_case("through another area" "${leaf_in_finder}"
  src/discovery/finder.cc "#  include \"net/../relay/leaf.h\"")
layer_case("up from its own area"
  "src/tavrix/group/group.cc opens src/tavrix/engine/engine.h: tavrix/group may not use tavrix/engine"
  src/tavrix/group/group.cc "#include \"tavrix/group/../engine/engine.h\"")
layer_case("after a comment" "${leaf_in_finder}"
  src/discovery/finder.cc "/* the link */ #include \"relay/leaf.h\"")
layer_case("after a comment over two lines" "${leaf_in_finder}"
  src/discovery/finder.cc "/* the link,\n   found here */ #include \"relay/leaf.h\"")
layer_case("after a comment that ends on the line before" "${leaf_in_finder}"
  src/discovery/finder.cc "/* the link,\n   found here */\n#include \"relay/leaf.h\"")
layer_case("with a comment inside" "${leaf_in_finder}"
  src/discovery/finder.cc "# /* the link */ include /* here */ \"relay/leaf.h\"")
layer_case("after a form feed" "${leaf_in_finder}"
  src/discovery/finder.cc "printf \\f#include \"relay/leaf.h\"\\n")
layer_case("after a byte-order mark" "${leaf_in_finder}"
  src/discovery/finder.cc "printf \\357\\273\\277#include \"relay/leaf.h\"\\n")
layer_case("written with a digraph" "${leaf_in_finder}"
  src/discovery/finder.cc "%:include <relay/leaf.h>")
layer_case("continued on the next line" "${leaf_in_finder}"
  src/discovery/finder.cc "#include \\\n  \"relay/leaf.h\"")
layer_case("after lines ended by carriage returns" "${leaf_in_finder}"
  src/discovery/finder.cc "#include <vector>\r#include \"relay/leaf.h\"\r")
layer_case("after a NUL character" "${leaf_in_finder}"
  src/discovery/finder.cc "printf #include <net/socket.h>\\0\\n#include <relay/leaf.h>\\n")
layer_case("after a comment with a bracket" "${leaf_in_finder}"
  src/discovery/finder.cc "#include <vector>  // operator[\n#include <net/socket.h>\n#include \"relay/leaf.h\"")
layer_case("after a semicolon and a closing bracket" "${leaf_in_finder}"
  src/discovery/finder.cc "#include <net/socket.h> // ;] \\;\n#include <relay/leaf.h>")
layer_case("through a macro" "${leaf_in_finder}"
  src/discovery/finder.cc "#define LEAF_HEADER \"relay/leaf.h\"\n#include LEAF_HEADER")
layer_case("through a macro that builds the name" "${leaf_in_finder}"
  src/discovery/finder.cc "#define NAME(area, file) <area/file.h>\n#include NAME(relay,leaf)")

# Whatever the names around it hold.
layer_case("after a folder with a bracket" "${leaf_in_finder}"
  "src/discovery/odd[dir/helper.h" "#pragma once"
  src/discovery/finder.cc "#include \"odd[dir/helper.h\"\n#include \"relay/leaf.h\"")
layer_case("after a folder with a semicolon" "${leaf_in_finder}"
  "src/discovery/odd;dir/helper.h" "#pragma once"
  src/discovery/finder.cc "#include \"odd;dir/helper.h\"\n#include \"relay/leaf.h\"")
layer_case("of a header with a bracket"
  "src/discovery/finder.cc opens src/relay/le[af].h: discovery may not use relay"
  "src/relay/le[af].h" "#pragma once"
  src/discovery/finder.cc "#include \"relay/le[af].h\"")
# Ninja's deps log cuts a name at a ";": the check reads the compiler's own
# record.
layer_case("of a header with a semicolon" "pass"
  "src/discovery/odd;dir/helper.h" "#pragma once"
  src/discovery/finder.cc "#include \"odd;dir/helper.h\"")

# Wherever it hides.
layer_case("in a fragment" "${leaf_in_finder}"
  src/discovery/tables.inc "#include \"relay/leaf.h\""
  src/discovery/finder.cc "#include \"tables.inc\"")
layer_case("in an inline part" "${leaf_in_finder}"
  src/discovery/finder.inl "#include \"relay/leaf.h\""
  src/discovery/finder.cc "#include \"finder.inl\"")
layer_case("in a definition list" "${leaf_in_finder}"
  src/discovery/codes.def "#include <relay/leaf.h>"
  src/discovery/finder.cc "#include \"codes.def\"")
layer_case("in a CMake file" "${leaf_in_finder}"
  src/discovery/tables.cmake "#include \"relay/leaf.h\""
  src/discovery/finder.cc "#include \"tables.cmake\"")
layer_case("in a file without extension" "${leaf_in_finder}"
  src/discovery/tables "#include \"relay/leaf.h\""
  src/discovery/finder.cc "#include \"tables\"")
layer_case("through a header under tools/"
  "src/discovery/finder.cc opens tools/carrier.h, which lies in no area\n${leaf_in_finder}"
  tools/carrier.h "#include \"relay/leaf.h\""
  src/discovery/finder.cc "#include \"../../tools/carrier.h\"")
layer_case("through a header under tests/support/"
  "src/discovery/finder.cc opens tests/support/carrier.h, which lies in no area"
  tests/support/carrier.h "#pragma once"
  src/discovery/finder.cc "#include \"../../tests/support/carrier.h\"")
layer_case("through a header under bench/"
  "src/discovery/finder.cc opens bench/carrier.h, which lies in no area\n${leaf_in_finder}"
  bench/carrier.h "#include <relay/leaf.h>"
  src/discovery/finder.cc "#include \"../../bench/carrier.h\"")
layer_case("through a header of the build tree"
  "src/discovery/finder.cc opens build/carrier.h, a file of the build tree that is no file CMake writes for tavrix_discovery"
  build/carrier.h "#pragma once"
  src/discovery/finder.cc "#include \"../../build/carrier.h\"")
layer_case("through a folder of src/ that is no area"
  "src/discovery/finder.cc opens src/tavrix/common.h, which lies in no area"
  src/tavrix/common.h "#pragma once"
  src/discovery/finder.cc "#include \"tavrix/common.h\"")
layer_case("carried through include/"
  "include/carrier.h opens src/relay/leaf.h: include may not use relay (include builds on: none)\n${leaf_in_finder}"
  include/carrier.h "#include \"relay/leaf.h\""
  src/discovery/finder.cc "#include <carrier.h>")
layer_case("in a public header that no area includes, for C++ only"
  "include/carrier.h opens src/relay/leaf.h: include may not use relay (include builds on: none)"
  include/carrier.h "#ifdef __cplusplus\n#include \"relay/leaf.h\"\n#endif")
layer_case("through a linked header"
  "src/discovery/finder.cc opens src/discovery/leaf_alias.h (src/relay/leaf.h): discovery may not use relay"
  src/discovery/leaf_alias.h "-> ../relay/leaf.h"
  src/discovery/finder.cc "#include \"leaf_alias.h\"")
layer_case("through a linked folder"
  "src/discovery/finder.cc opens src/discovery/relay_dir/leaf.h (src/relay/leaf.h): discovery may not use relay"
  src/discovery/relay_dir "-> ../relay"
  src/discovery/finder.cc "#include \"relay_dir/leaf.h\"")
layer_case("up from a linked folder" "${up_from_link}"
  src/net/engine_dir "-> ../tavrix/engine"
  src/net/socket.cc "#include \"engine_dir/../group/group.h\"")
# Ninja's deps log keeps the name with its ".." taken out by the letter, as
# if the link were a plain folder: a file where that name points must not
# stand for the one the compiler opened.
layer_case("up from a linked folder, with a file where the name shortened by the letter points" "${up_from_link}"
  src/net/engine_dir "-> ../tavrix/engine"
  src/net/group/group.h "#pragma once"
  src/net/socket.cc "#include \"engine_dir/../group/group.h\"")
layer_case("through a link in include/"
  "src/discovery/finder.cc opens include/leaf.h (src/relay/leaf.h): discovery may not use relay\ninclude/leaf.h opens include/leaf.h (src/relay/leaf.h): include may not use relay"
  include/leaf.h "-> ../src/relay/leaf.h"
  src/discovery/finder.cc "#include <leaf.h>")
# Through a path outside both trees that leads into them: what lies outside
# them is no system header until it is known where it leads. The build
# folder is the compiler's working folder, one below the tree.
layer_case("through /proc/self/cwd" "src/discovery/finder.cc opens /proc/self/cwd/../src/relay/leaf.h ${as_leaf}"
  src/discovery/finder.cc "#include \"/proc/self/cwd/../src/relay/leaf.h\"")
layer_case("through /proc/self/root"
  "src/discovery/finder.cc opens /proc/self/root${tree}/src/relay/leaf.h ${as_leaf}"
  src/discovery/finder.cc "#include \"/proc/self/root${tree}/src/relay/leaf.h\"")
layer_case("through a link outside the trees"
  "src/discovery/finder.cc opens ${WORK}/outside/leaf.h ${as_leaf}"
  ../outside/leaf.h "-> ${tree}/src/relay/leaf.h"
  src/discovery/finder.cc "#include \"${WORK}/outside/leaf.h\"")
layer_case("through a linked folder outside the trees"
  "src/discovery/finder.cc opens ${WORK}/relay_dir/leaf.h ${as_leaf}"
  ../relay_dir "-> ${tree}/src/relay"
  src/discovery/finder.cc "#include \"${WORK}/relay_dir/leaf.h\"")
layer_case("of a header with a blank, a hash and a dollar"
  "src/discovery/finder.cc opens src/relay/le\\ af#$.h: discovery may not use relay"
  "src/relay/le\\ af#$.h" "#pragma once"
  src/discovery/finder.cc "#include \"relay/le\\ af#$.h\"")

layer_case("in a unity batch"
  "src/tavrix/engine/engine_more.cc (in build/CMakeFiles/tavrix_engine.dir/Unity/unity_0_cxx.cxx) opens src/discovery/finder.h: tavrix/engine may not use discovery"
  src/tavrix/engine/engine_more.cc "#include \"tavrix/engine/engine.h\"\n#include \"discovery/finder.h\"")
layer_case("in C that is no area"
  "src/glue/glue.c opens src/net/socket.h: glue may not use net (glue builds on: none)"
  src/glue/glue.c "#include <tavrix.h>\n#include <net/socket.h>")
base_text(CMakeLists.txt base_CMakeLists)
layer_case("in a source that is no area"
  "src/stray/stray.cc, built into stray, lies in no area"
  src/stray/stray.cc "int stray;"
  CMakeLists.txt "${base_CMakeLists}add_library(stray STATIC src/stray/stray.cc)")
# A precompiled header's files are in the record of each object that uses
# it: they count as opened by the object's source.
layer_case("in a precompiled header" "${leaf_in_finder}"
  CMakeLists.txt "${base_CMakeLists}target_precompile_headers(tavrix_discovery PRIVATE <relay/leaf.h>)")
# Another area's precompiled header, reused: the compiler records its files
# in each object that uses it.
layer_case("in a precompiled header reused from another area" "${leaf_in_finder}"
  CMakeLists.txt "${base_CMakeLists}target_precompile_headers(tavrix_relay PRIVATE <relay/leaf.h>)
target_precompile_headers(tavrix_discovery REUSE_FROM tavrix_relay)")
layer_case("in a precompiled header reused from an area it builds on" "pass"
  CMakeLists.txt "${base_CMakeLists}target_precompile_headers(tavrix_net PRIVATE <net/socket.h>)
target_precompile_headers(tavrix_discovery REUSE_FROM tavrix_net)")
# Reused through an ALIAS: the files lie in the folder of the target it names.
layer_case("in a precompiled header reused through an ALIAS of another area" "${leaf_in_finder}"
  CMakeLists.txt "${base_CMakeLists}target_precompile_headers(tavrix_relay PRIVATE <relay/leaf.h>)
add_library(layers::relay ALIAS tavrix_relay)
target_precompile_headers(tavrix_discovery REUSE_FROM layers::relay)")
layer_case("in a precompiled header reused through an ALIAS of an area it builds on" "pass"
  CMakeLists.txt "${base_CMakeLists}target_precompile_headers(tavrix_net PRIVATE <net/socket.h>)
add_library(layers::net ALIAS tavrix_net)
target_precompile_headers(tavrix_discovery REUSE_FROM layers::net)")
# A precompiled header a target gets from a library it links (INTERFACE),
# directly or through an area it builds on, is in the record of its objects
# as its own is.
layer_case("in a precompiled header that a linked area gives" "${leaf_in_finder}"
  CMakeLists.txt "${base_CMakeLists}target_precompile_headers(tavrix_net INTERFACE <relay/leaf.h>)")
layer_case("in a precompiled header that a linked area gives, legal" "pass"
  CMakeLists.txt "${base_CMakeLists}target_precompile_headers(tavrix_net INTERFACE <net/socket.h>)")
layer_case("in a precompiled header that a linked library gives" "${leaf_in_finder}"
  CMakeLists.txt "${base_CMakeLists}add_library(carrier INTERFACE)
target_precompile_headers(carrier INTERFACE <relay/leaf.h>)
target_link_libraries(tavrix_discovery PRIVATE carrier)")
# Another area's header listed among the target's sources is no source a
# batch holds: what follows it still counts as opened by the batched source.
layer_case("in a unity batch, with another area's header among the sources"
  "src/discovery/finder.cc (in build/CMakeFiles/tavrix_discovery.dir/Unity/unity_0_cxx.cxx) opens src/relay/leaf.h: discovery may not use relay"
  src/discovery/finder.cc "#include \"discovery/finder.h\"\n#include \"relay/leaf.h\""
  CMakeLists.txt "${base_CMakeLists}set_target_properties(tavrix_discovery PROPERTIES UNITY_BUILD ON)
target_sources(tavrix_discovery PRIVATE src/relay/leaf.h)")
# A link in another area to a source the batch holds is no source of the
# batch: what follows it still counts as opened by the batched source that
# included it.
layer_case("in a unity batch, through a link in another area to a source it holds"
  "src/discovery/finder.cc (in build/CMakeFiles/tavrix_discovery.dir/Unity/unity_0_cxx.cxx) opens src/relay/leaf.h: discovery may not use relay"
  src/relay/more_link.h "-> ../discovery/more.cc"
  src/discovery/more.cc "#include \"relay/leaf.h\""
  src/discovery/finder.cc "#include \"discovery/finder.h\"\n#include \"relay/more_link.h\""
  CMakeLists.txt "${base_CMakeLists}set_target_properties(tavrix_discovery PROPERTIES UNITY_BUILD ON)")
layer_case("in a precompiled header, with another area's header among the sources" "${leaf_in_finder}"
  CMakeLists.txt "${base_CMakeLists}target_precompile_headers(tavrix_discovery PRIVATE <relay/leaf.h>)
target_sources(tavrix_discovery PRIVATE src/relay/leaf.h)")
# A source outside both trees is the object's source, not a system header
# to pass over.
layer_case("in a source outside both trees"
  "is built from ${WORK}/outside/stray.cc, which lies outside the source tree"
  ../outside/stray.cc "#include \"relay/leaf.h\""
  CMakeLists.txt "${base_CMakeLists}target_sources(tavrix_discovery PRIVATE ${WORK}/outside/stray.cc)")
# A source listed in an area, linked to a file outside both trees, lies
# where it is listed.
layer_case("in a source of an area linked to a file outside both trees"
  "src/discovery/linked.cc opens src/relay/leaf.h: discovery may not use relay (discovery builds on: net)"
  ../outside/linked.cc "#include \"relay/leaf.h\""
  src/discovery/linked.cc "-> ${WORK}/outside/linked.cc")
layer_case("in a source outside both trees, in a unity batch"
  "is built from ${WORK}/outside/stray.cc (in build/CMakeFiles/tavrix_discovery.dir/Unity/unity_0_cxx.cxx), which lies outside the source tree"
  ../outside/stray.cc "int stray;"
  CMakeLists.txt "${base_CMakeLists}set_target_properties(tavrix_discovery PROPERTIES UNITY_BUILD ON)
target_sources(tavrix_discovery PRIVATE ${WORK}/outside/stray.cc)")
# A source generated into the build tree, outside the target's own folder,
# is a source of the target that lists it.
string(CONCAT generated_source "${base_CMakeLists}"
  "add_custom_command(OUTPUT \${CMAKE_BINARY_DIR}/generated/gen.cc\n"
  "  COMMAND \${CMAKE_COMMAND} -E copy \${CMAKE_SOURCE_DIR}/templates/gen.cc.in \${CMAKE_BINARY_DIR}/generated/gen.cc\n"
  "  DEPENDS \${CMAKE_SOURCE_DIR}/templates/gen.cc.in)\n"
  "target_sources(tavrix_discovery PRIVATE \${CMAKE_BINARY_DIR}/generated/gen.cc)")
layer_case("in a source generated into the build tree"
  "build/generated/gen.cc opens src/relay/leaf.h: discovery may not use relay (discovery builds on: net)"
  templates/gen.cc.in "#include \"relay/leaf.h\""
  CMakeLists.txt "${generated_source}")
layer_case("in a source generated into the build tree, legal" "pass"
  templates/gen.cc.in "#include <net/socket.h>"
  CMakeLists.txt "${generated_source}")
# The target's own area, not that of the source it lists first.
string(CONCAT led_by_relay "${generated_source}\n"
  "get_target_property(discovery_sources tavrix_discovery SOURCES)\n"
  "set_property(TARGET tavrix_discovery PROPERTY SOURCES \${CMAKE_SOURCE_DIR}/src/relay/lead.cc \${discovery_sources})")
layer_case("in a source generated into the build tree, for a target led by another area's source"
  "build/generated/gen.cc opens src/relay/leaf.h: discovery may not use relay (discovery builds on: net)"
  src/relay/lead.cc "int lead;"
  templates/gen.cc.in "#include \"relay/leaf.h\""
  CMakeLists.txt "${led_by_relay}")
# A target whose sources are all named through generator expressions (a
# ".cpp" no area's glob takes) is judged once they are known, when one lies
# under src/.
layer_case("in a target made only of generator-expression sources"
  "src/discovery/extra.cpp opens src/relay/leaf.h: discovery may not use relay (discovery builds on: net)"
  src/discovery/extra.cpp "#include \"relay/leaf.h\""
  CMakeLists.txt "${base_CMakeLists}add_library(extra STATIC \"$<1:src/discovery/extra.cpp>\")
target_include_directories(extra PRIVATE src)")
layer_case("in a target made only of generator-expression sources outside src/" "pass"
  tools/extra.cpp "#include \"relay/leaf.h\""
  CMakeLists.txt "${base_CMakeLists}add_library(extra STATIC \"$<1:tools/extra.cpp>\")
target_include_directories(extra PRIVATE src)")
# A source that is a link counts as the file it leads to.
layer_case("in a source that is a link to another area's source"
  "src/discovery/linked.cc, built into tavrix_discovery, leads to src/relay/impl.cc: discovery may not use relay"
  src/relay/impl.cc "int impl;"
  src/discovery/linked.cc "-> ../relay/impl.cc")
layer_case("when only a program that links the area is built" "${leaf_in_finder}" TARGET finder_program
  src/discovery/finder.cc "#include \"relay/leaf.h\"")

layer_case("legal" "pass"
  src/tavrix/engine/engine.cc
  "#include \"engine.h\"\n#include <net/socket.h>\n#include \"../../relay/leaf.h\"\n#include <net/if.h>\n#include \"tavrix/group/../group/group.h\"\n#include <vector>  // operator[\n#include <tavrix.h>\n#include \\\n  <net/socket.h>\n// #include \"discovery/finder.h\"\n/* #include \"discovery/finder.h\" */"
  "src/discovery/odd[dir/helper.h" "#include \"relay/../net/socket.h\""
  src/discovery/socket_alias.h "-> ../net/socket.h"
  ../outside/int_alias.h "-> /usr/include/stdint.h"
  src/discovery/finder.cc "#include \"socket_alias.h\"\n#include \"${WORK}/outside/int_alias.h\"\n#include \"/proc/self/root/usr/include/stdint.h\"\n#include \"odd[dir/helper.h\"\n#if 0\n#include \"relay/leaf.h\"\n#endif\n/* see C:\\dir\\\n#include \"relay/leaf.h\" */"
  src/glue/glue.c "#include \"tavrix.h\"")
# The tree put back builds again: no failed step stays failed.
build_and_judge("the base tree again" "" pass)

# GCC lists a precompiled header's files only with -fpch-deps, which the
# clang tools that read the compile database refuse: the flag is on the
# commands the check's launcher runs, never in the database.
set(database_case "a precompiled header, not in the compile database")
if(NOT DEFINED CASES OR database_case IN_LIST CASES)
  file(APPEND ${tree}/CMakeLists.txt "target_precompile_headers(tavrix_discovery PRIVATE <net/socket.h>)\n")
  execute_process(COMMAND ${CMAKE_COMMAND} ${build} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    string(APPEND failures "${database_case}: the small project does not configure:\n${output}\n")
  elseif(NOT EXISTS ${build}/compile_commands.json)
    string(APPEND failures "${database_case}: ${GENERATOR} wrote no compile database\n")
  else()
    file(READ ${build}/compile_commands.json database)
    if(database MATCHES "-fpch-deps" OR NOT database MATCHES "cmake_pch")
      string(APPEND failures "${database_case}: the database holds -fpch-deps, or no precompiled header:\n"
        "${database}\n")
    endif()
  endif()
  base_text(CMakeLists.txt text)
  file(WRITE ${tree}/CMakeLists.txt "${text}")
endif()

# Built in the source folder itself, a source generated outside src/ is one
# of its target's area all the same.
set(in_source_case "in a source generated in an in-source build")
if(NOT DEFINED CASES OR in_source_case IN_LIST CASES)
  set(in_source ${WORK}/in_source)
  write_base(${in_source})
  file(WRITE ${in_source}/templates/gen.cc.in "#include <net/socket.h>\n")
  file(WRITE ${in_source}/CMakeLists.txt "${generated_source}\n")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${in_source} -B ${in_source} -G ${GENERATOR} -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}
            -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DTAVRIX_LINKER=default
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(result EQUAL 0)
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${in_source}
      RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  endif()
  if(NOT result EQUAL 0)
    string(APPEND failures "${in_source_case}: the build failed a legal tree:\n${output}\n")
  endif()
endif()

# Make keeps no depfile when CMake is told not to use the compiler's: the
# configuration says once that the check does not run, naming that setting.
if(GENERATOR MATCHES "Makefiles")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${tree} -B ${WORK}/without_depfiles -G ${GENERATOR}
            -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_C_COMPILER=${C_COMPILER}
            -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DTAVRIX_LINKER=default -DCMAKE_DEPENDS_USE_COMPILER=OFF
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(REGEX MATCHALL "The layer check does not run in this build: CMAKE_DEPENDS_USE_COMPILER is off"
    said "${output}")
  list(LENGTH said said_count)
  if(NOT result EQUAL 0 OR NOT said_count EQUAL 1)
    string(APPEND failures "without the compiler's depfiles: configuration did not say once that "
      "the check does not run because CMAKE_DEPENDS_USE_COMPILER is off:\n${output}\n")
  endif()
endif()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "the layer check judged every case as expected")
