# The layer check: each object built from a source under src/ may open only
# the files of its own area, of the areas that area builds on (as
# tavrix_register_area recorded them), the public headers in include/ and
# system headers. It judges the files the compiler really opened, as the
# compiler's depfile lists them, so no way of writing or hiding an include
# escapes it. The reading of that record and the judging are a small program
# of the project's own, tavrix_layer_tool (cmake/layers/, one job a file),
# built with the build's compiler before the areas, without the sanitizers.
# This file only wires it into the build.

set(TAVRIX_LAYER_TOOL_DIR ${CMAKE_CURRENT_LIST_DIR}/layers)

# tavrix_add_layer_check([UNLAYERED <folder>...])
# After the last area. Once the whole project is read, every target built
# from a source under src/ (the area libraries, the daemon, the shared
# library; a target whose sources are named by generator expressions is
# judged once they are known, if one of them lies under src/) gets a build
# step, tavrix_layer_check_<target>, that runs once its
# objects are compiled and fails the build for a file its compiler opened
# that the including file's area may not use. Every program and shared
# library links only once the steps of all the judged targets it links,
# directly or not, passed, so that building a single test runs the steps
# of what it links; tavrix_layer_check, built by default, runs them all.
# UNLAYERED names folders under src/ that are no area but hold sources; they
# may open no area's file, and neither may the public headers in include/:
# each is compiled alone, as C and as C++ (tavrix_public_headers), and judged.
# The record is the depfile the compiler writes beside each object (<object>.d,
# GCC's and Clang's -MD): a Makefiles build keeps it as it is (CMake 3.20 and
# later, unless CMAKE_DEPENDS_USE_COMPILER is off); Ninja reads it into its
# deps log with each ".." taken out by the letter and deletes it, so under
# the Ninja generators tavrix_layer_tool is also each judged target's compiler
# launcher, in front of the target's own, and keeps a copy of the depfile
# (<object>.d.kept). Under GCC the launcher (the tool under Ninja, the script
# cmake/layers/pch_deps.sh under Make) adds -fpch-deps to every compile, so
# that the depfile lists the files of whatever precompiled header the object
# uses (the target's own, one reused, one a linked library gives), as Clang's
# does unasked. The flag is on the command the launcher runs only: the
# compile database CMake writes leaves launchers out, and the clang tools
# that read it refuse the flag. Under any other generator configuration says
# once that the check does not run, and goes on without it.
function(tavrix_add_layer_check)
  cmake_parse_arguments(ARG "" "" "UNLAYERED" ${ARGN})
  set(without "The layer check does not run in this build:")
  if(CMAKE_GENERATOR MATCHES "^Ninja")
    set(record_suffix .d.kept)
  elseif(NOT CMAKE_GENERATOR MATCHES "Makefiles$")
    message(STATUS "${without} the generator \"${CMAKE_GENERATOR}\" keeps no record of the files the "
      "compiler opened that it can read (Ninja, Ninja Multi-Config and Makefiles with GCC or Clang do)")
    return()
  elseif(DEFINED CMAKE_DEPENDS_USE_COMPILER AND NOT CMAKE_DEPENDS_USE_COMPILER)
    message(STATUS "${without} CMAKE_DEPENDS_USE_COMPILER is off, so Make keeps no depfile of the files "
      "the compiler opened (leave it on, as it is by default)")
    return()
  elseif(NOT (CMAKE_C_DEPENDS_USE_COMPILER AND CMAKE_C_DEPFILE_FORMAT STREQUAL "gcc"
              AND CMAKE_CXX_DEPENDS_USE_COMPILER AND CMAKE_CXX_DEPFILE_FORMAT STREQUAL "gcc"))
    message(STATUS "${without} the compilers (${CMAKE_C_COMPILER_ID}, ${CMAKE_CXX_COMPILER_ID}) write no "
      "depfile of the files they opened that it can read (GCC and Clang do)")
    return()
  else()
    set(record_suffix .d)
  endif()

  # The settings every judged target shares: the trees, where the record
  # lies, and each area with the areas it builds on.
  set(shared "source_dir ${PROJECT_SOURCE_DIR}\nbinary_dir ${CMAKE_BINARY_DIR}\nrecord_suffix ${record_suffix}\n")
  get_property(order GLOBAL PROPERTY TAVRIX_AREA_ORDER)
  foreach(area ${order})
    get_filename_component(name ${area} NAME)
    get_property(uses GLOBAL PROPERTY TAVRIX_AREA_USES_tavrix_${name})
    string(REPLACE ";" " " uses "${uses}")
    string(APPEND shared "area ${area} ${uses}\n")
  endforeach()
  foreach(folder ${ARG_UNLAYERED})
    string(APPEND shared "unlayered ${folder}\n")
  endforeach()
  set_property(GLOBAL PROPERTY TAVRIX_LAYER_SHARED_SETTINGS "${shared}")
  set_property(GLOBAL PROPERTY TAVRIX_LAYER_UNLAYERED ${ARG_UNLAYERED})
  set_property(GLOBAL PROPERTY TAVRIX_LAYER_RECORD_SUFFIX ${record_suffix})

  # A tool of the build, not of the product: none of the sanitizers,
  # coverage or linker the build gives its own code.
  file(GLOB tool_sources CONFIGURE_DEPENDS ${TAVRIX_LAYER_TOOL_DIR}/*.cc)
  add_executable(tavrix_layer_tool ${tool_sources})
  set_target_properties(tavrix_layer_tool PROPERTIES COMPILE_OPTIONS "" LINK_OPTIONS ""
    CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF)
  target_compile_options(tavrix_layer_tool PRIVATE -Wall -Wextra)

  file(GLOB_RECURSE public_headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/include
    ${PROJECT_SOURCE_DIR}/include/*.h)
  set(public_folder ${CMAKE_BINARY_DIR}/layer_check/public)
  set(public_sources "")
  foreach(header ${public_headers})
    foreach(extension c cc)
      # Written only when it differs, so that a new configuration compiles
      # nothing again.
      file(CONFIGURE OUTPUT ${public_folder}/${header}.${extension} CONTENT "#include <${header}>\n" @ONLY)
      list(APPEND public_sources ${public_folder}/${header}.${extension})
    endforeach()
  endforeach()
  if(public_sources)
    add_library(tavrix_public_headers OBJECT ${public_sources})
    # The folders an area sees, so that a public header that includes an
    # area's header compiles and the check names it.
    target_include_directories(tavrix_public_headers PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
    set_property(TARGET tavrix_public_headers PROPERTY TAVRIX_LAYER_PUBLIC_FOLDER ${public_folder})
    set_property(GLOBAL APPEND PROPERTY TAVRIX_LAYER_ALSO_JUDGED tavrix_public_headers)
  endif()
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL tavrix_judge_layered_targets)
endfunction()

# Every target of <dir> and of the folders below it.
function(tavrix_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    tavrix_targets_below(${subdir} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The judged targets that <target> links, directly or through other targets.
function(tavrix_judged_links target judged out)
  get_target_property(queue ${target} LINK_LIBRARIES)
  set(seen "")
  set(found "")
  while(queue)
    list(POP_FRONT queue item)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    string(REGEX REPLACE "^\\$<LINK_LIBRARY:[^,>]*,(.*)>$" "\\1" item "${item}")
    if(NOT TARGET "${item}" OR item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(aliased ${item} ALIASED_TARGET)
    if(aliased)
      set(item ${aliased})
    endif()
    get_target_property(imported ${item} IMPORTED)
    if(imported)
      continue()
    endif()
    if(item IN_LIST judged)
      list(APPEND found ${item})
    endif()
    get_target_property(more ${item} INTERFACE_LINK_LIBRARIES)
    if(more)
      list(APPEND queue ${more})
    endif()
  endwhile()
  list(REMOVE_DUPLICATES found)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Makes <waiting> wait for the target <needed>. Ninja sees every file of the
# build at once, and the file dependencies of the steps say all; Make builds
# what another target makes only through a dependency between the targets.
function(tavrix_layer_wait waiting needed)
  get_property(record_suffix GLOBAL PROPERTY TAVRIX_LAYER_RECORD_SUFFIX)
  if(record_suffix STREQUAL ".d")
    add_dependencies(${waiting} ${needed})
  endif()
endfunction()

# Sets <out> to the area of <target> itself, "" when it has none: the area
# whose library it is, else the area or unlayered folder under src/ of the
# CMakeLists.txt that declares it (the deepest that holds it).
function(tavrix_layer_target_area target out)
  get_property(area GLOBAL PROPERTY TAVRIX_AREA_OF_${target})
  if(NOT area)
    get_target_property(dir ${target} SOURCE_DIR)
    get_property(order GLOBAL PROPERTY TAVRIX_AREA_ORDER)
    get_property(unlayered GLOBAL PROPERTY TAVRIX_LAYER_UNLAYERED)
    set(area "")
    foreach(candidate ${order} ${unlayered})
      set(folder "${PROJECT_SOURCE_DIR}/src/${candidate}/")
      string(LENGTH "${folder}" length)
      string(SUBSTRING "${dir}/" 0 ${length} head)
      string(LENGTH "${area}" best)
      string(LENGTH "${candidate}" this)
      if(head STREQUAL folder AND this GREATER best)
        set(area ${candidate})
      endif()
    endforeach()
  endif()
  set(${out} "${area}" PARENT_SCOPE)
endfunction()

# Called once the top folder is read: adds the step of every judged target
# and makes the programs and shared libraries that link one wait for it.
function(tavrix_judge_layered_targets)
  set(src ${PROJECT_SOURCE_DIR}/src/)
  string(LENGTH "${src}" src_length)
  tavrix_targets_below(${PROJECT_SOURCE_DIR} targets)
  get_property(judged GLOBAL PROPERTY TAVRIX_LAYER_ALSO_JUDGED)
  # A compiled source named through a generator expression is known only
  # once the build is generated: told by its extension.
  set(extensions ${CMAKE_C_SOURCE_FILE_EXTENSIONS} ${CMAKE_CXX_SOURCE_FILE_EXTENSIONS})
  list(TRANSFORM extensions REPLACE "([.+])" "\\\\\\1")
  list(JOIN extensions "|" extensions)
  set(compiled "")
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    list(APPEND compiled ${target})
    get_target_property(sources ${target} SOURCES)
    get_target_property(dir ${target} SOURCE_DIR)
    set(source_lines "")
    set(in_src FALSE)
    set(expressions FALSE)
    set(expression "")
    set(depth 0)
    foreach(source ${sources})
      if(depth GREATER 0 OR source MATCHES "\\$<")
        # A generator expression, over several entries where a ";" in it
        # split it: its sources, evaluated, are taken from the target's
        # folder when relative. The objects of another target are none.
        list(APPEND expression "${source}")
        string(REGEX MATCHALL "\\$<" opened "${source}")
        string(REGEX MATCHALL ">" closed "${source}")
        list(LENGTH opened opened)
        list(LENGTH closed closed)
        math(EXPR depth "${depth} + ${opened} - ${closed}")
        if(depth LESS_EQUAL 0)
          if(NOT expression MATCHES "^\\$<TARGET_OBJECTS:[^>]*>$")
            string(APPEND source_lines "source $<JOIN:$<FILTER:${expression},INCLUDE,\\.(${extensions})$>,\nsource >\n")
            set(expressions TRUE)
          endif()
          set(expression "")
          set(depth 0)
        endif()
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} NORMALIZE)
      string(SUBSTRING "${source}" 0 ${src_length} head)
      if(head STREQUAL src)
        set(in_src TRUE)
      endif()
      # The compiled sources, wherever they lie: the object's source, and
      # what a unity batch holds. A header listed among the sources is none.
      get_source_file_property(language "${source}" TARGET_DIRECTORY ${target} LANGUAGE)
      get_source_file_property(header_only "${source}" TARGET_DIRECTORY ${target} HEADER_FILE_ONLY)
      get_source_file_property(generated "${source}" TARGET_DIRECTORY ${target} GENERATED)
      if(NOT language)
        cmake_path(GET source EXTENSION LAST_ONLY extension)
        string(REGEX REPLACE "^\\." "" extension "${extension}")
        foreach(candidate C CXX)
          if(extension IN_LIST CMAKE_${candidate}_SOURCE_FILE_EXTENSIONS)
            set(language ${candidate})
          endif()
        endforeach()
      endif()
      if(language MATCHES "^(C|CXX)$" AND NOT header_only)
        string(APPEND source_lines "source ${source}\n")
        if(generated)
          string(APPEND source_lines "generated_source ${source}\n")
        endif()
      endif()
    endforeach()
    # A target whose sources under src/ could come only from generator
    # expressions is judged once they are known, if one does.
    if(in_src OR expressions)
      list(APPEND judged ${target})
      tavrix_layer_target_area(${target} area)
      string(APPEND source_lines "target_area ${area}\nsource_base ${dir}\n")
      if(NOT in_src)
        string(APPEND source_lines "only_if_in_src 1\n")
      endif()
    endif()
    set(source_lines_${target} "${source_lines}")
  endforeach()
  list(REMOVE_DUPLICATES judged)

  get_property(shared GLOBAL PROPERTY TAVRIX_LAYER_SHARED_SETTINGS)
  get_property(record_suffix GLOBAL PROPERTY TAVRIX_LAYER_RECORD_SUFFIX)
  # A multi-config build judges each configuration's objects in a folder of
  # its own.
  get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
  set(config_folder "")
  if(multi_config)
    set(config_folder "/$<CONFIG>")
  endif()
  add_custom_target(tavrix_layer_check ALL)
  foreach(target ${judged})
    set(work ${CMAKE_BINARY_DIR}/layer_check/${target}${config_folder})
    get_target_property(binary_dir ${target} BINARY_DIR)
    # Where the compiler runs, which a relative path in its record starts
    # from (and /proc/self/cwd names): the top of the build tree under Ninja,
    # the target's own folder under Make.
    set(compile_dir ${CMAKE_BINARY_DIR})
    if(record_suffix STREQUAL ".d")
      set(compile_dir ${binary_dir})
    endif()
    set(public_line "")
    get_target_property(public_folder ${target} TAVRIX_LAYER_PUBLIC_FOLDER)
    if(public_folder)
      set(public_line "public_folder ${public_folder}\n")
    endif()
    # The files of a precompiled header reused from another target lie in
    # that target's folder, named after the target itself, not an ALIAS of it.
    set(reused_line "")
    get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    if(reused AND TARGET ${reused})
      get_target_property(aliased ${reused} ALIASED_TARGET)
      if(aliased)
        set(reused ${aliased})
      endif()
      get_target_property(reused_dir ${reused} BINARY_DIR)
      set(reused_line "target_folder ${reused_dir}/CMakeFiles/${reused}.dir\n")
    endif()
    # Not the compile of the target's precompiled header: its files are in
    # the record of each object that uses it (GCC lists them when asked with
    # -fpch-deps, Clang always).
    set(objects "$<FILTER:$<TARGET_OBJECTS:${target}>,EXCLUDE,\\.(gch|pch)$>")
    # One setting a line (cmake/layers/settings.h), written only when it
    # changes, so that a new configuration reruns no step whose settings
    # stayed.
    string(CONCAT settings
      "${shared}"
      "target ${target}\n"
      "compile_dir ${compile_dir}\n"
      "stamp ${work}/passed\n"
      "target_folder ${binary_dir}/CMakeFiles/${target}.dir\n"
      "${reused_line}"
      "${public_line}"
      "${source_lines_${target}}"
      "object $<JOIN:${objects},\nobject >\n")
    file(GENERATE OUTPUT ${work}/settings.txt CONTENT "${settings}")

    # The target's compiler launcher, in front of whatever launcher the
    # target has: under Ninja the tool, which keeps the depfile and, under
    # GCC, adds -fpch-deps to each compile (cmake/layers/compile_launcher.h);
    # under Make with GCC a script that only adds the flag, since Make builds
    # a single object without building the tool first.
    foreach(language C CXX)
      get_target_property(launcher ${target} ${language}_COMPILER_LAUNCHER)
      if(NOT launcher)
        set(launcher "")
      endif()
      set(gcc FALSE)
      if(CMAKE_${language}_COMPILER_ID STREQUAL "GNU")
        set(gcc TRUE)
      endif()
      if(record_suffix STREQUAL ".d.kept")
        set(pch_deps "")
        if(gcc)
          set(pch_deps --pch-deps)
        endif()
        set_property(TARGET ${target} PROPERTY ${language}_COMPILER_LAUNCHER
          $<TARGET_FILE:tavrix_layer_tool> compile --keep-record ${pch_deps} ${launcher})
      elseif(gcc)
        set_property(TARGET ${target} PROPERTY ${language}_COMPILER_LAUNCHER
          /bin/sh ${TAVRIX_LAYER_TOOL_DIR}/pch_deps.sh ${launcher})
      endif()
    endforeach()
    if(record_suffix STREQUAL ".d.kept")
      add_dependencies(${target} tavrix_layer_tool)
    endif()

    add_custom_command(OUTPUT ${work}/passed
      COMMAND tavrix_layer_tool judge ${work}/settings.txt
      DEPENDS $<TARGET_OBJECTS:${target}> ${work}/settings.txt tavrix_layer_tool
      WORKING_DIRECTORY ${compile_dir}
      COMMENT "Checking the files the compiler opened for ${target} against the areas it builds on"
      VERBATIM)
    add_custom_target(tavrix_layer_check_${target} DEPENDS ${work}/passed)
    add_dependencies(tavrix_layer_check tavrix_layer_check_${target})
    tavrix_layer_wait(tavrix_layer_check_${target} ${target})
  endforeach()

  # A program or shared library (the daemon, a test, a tool) links only
  # what passed.
  foreach(target ${compiled})
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(SHARED_LIBRARY|MODULE_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    tavrix_judged_links(${target} "${judged}" linked)
    foreach(below ${linked})
      set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS
        ${CMAKE_BINARY_DIR}/layer_check/${below}${config_folder}/passed)
      tavrix_layer_wait(${target} tavrix_layer_check_${below})
    endforeach()
  endforeach()
endfunction()
