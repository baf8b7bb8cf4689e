# The layer check: each object built from a source under src/ may open only
# the files of its own area, of the areas that area builds on (as
# tavrix_register_area recorded them), the public headers in include/ and
# system headers. It judges the files the compiler really opened, as its
# dependency output lists them (kept in Ninja's deps log, or in the depfiles a
# Makefiles build keeps beside each object), so no way of writing or hiding an
# include escapes it (cmake/CheckLayers.cmake).

set(TAVRIX_LAYER_CHECK_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/CheckLayers.cmake)

# Writes <text> to <file> only when it differs, so that a new configuration
# reruns no check whose settings did not change.
function(tavrix_write_if_changed file text)
  if(EXISTS "${file}")
    file(READ "${file}" old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${file}" "${text}")
endfunction()

# tavrix_add_layer_check([UNLAYERED <folder>...])
# After the last area. Once the whole project is read, every target built
# from a source under src/ (the area libraries, the daemon, the shared
# library) gets a build step, tavrix_layer_check_<target>, that runs once its
# objects are compiled and fails the build for a file its compiler opened
# that the including file's area may not use. Every program and shared
# library links only once the steps of all the judged targets it links,
# directly or not, passed, so that building a single test runs the steps
# of what it links; tavrix_layer_check, built by default, runs them all. UNLAYERED names
# folders under src/ that are no area but hold sources; they may open no
# area's file, and neither may the public headers in include/: each is
# compiled alone, as C and as C++ (tavrix_public_headers), and judged.
# The record of what each object opened is read from Ninja's deps log under
# the Ninja generators (one log for every configuration of Ninja
# Multi-Config), and from the compiler's depfile (<object>.d) under a
# Makefiles generator whose compilers write them (CMake 3.20 and later with
# GCC or Clang). Under any other generator no record is kept: configuration
# says once that the check does not run, and goes on without it.
function(tavrix_add_layer_check)
  cmake_parse_arguments(ARG "" "" "UNLAYERED" ${ARGN})
  if(CMAKE_GENERATOR MATCHES "^Ninja")
    set(record ninja)
  elseif(CMAKE_GENERATOR MATCHES "Makefiles$"
         AND CMAKE_C_DEPENDS_USE_COMPILER AND CMAKE_C_DEPFILE_FORMAT STREQUAL "gcc"
         AND CMAKE_CXX_DEPENDS_USE_COMPILER AND CMAKE_CXX_DEPFILE_FORMAT STREQUAL "gcc")
    set(record depfiles)
  else()
    message(STATUS "The layer check does not run in this build: the generator \"${CMAKE_GENERATOR}\" "
      "keeps no record of the files the compiler opened that it can read (Ninja, Ninja Multi-Config "
      "and Makefiles with GCC or Clang do)")
    return()
  endif()
  set_property(GLOBAL PROPERTY TAVRIX_LAYER_RECORD ${record})
  get_property(order GLOBAL PROPERTY TAVRIX_AREA_ORDER)
  set(rules "# Written by tavrix_add_layer_check(): each area and the areas it may use.\n")
  string(APPEND rules "set(areas ${order})\n")
  string(APPEND rules "set(unlayered ${ARG_UNLAYERED})\n")
  foreach(area ${order})
    get_filename_component(name ${area} NAME)
    get_property(uses GLOBAL PROPERTY TAVRIX_AREA_USES_tavrix_${name})
    string(APPEND rules "set(uses_of_${name} ${uses})\n")
  endforeach()
  string(APPEND rules "set(SOURCE_DIR [==[${PROJECT_SOURCE_DIR}]==])\n")
  string(APPEND rules "set(BINARY_DIR [==[${CMAKE_BINARY_DIR}]==])\n")
  string(APPEND rules "set(RECORD ${record})\n")
  string(APPEND rules "set(NINJA [==[${CMAKE_MAKE_PROGRAM}]==])\n")
  tavrix_write_if_changed(${CMAKE_BINARY_DIR}/layer_rules.cmake "${rules}")

  file(GLOB_RECURSE public_headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/include
    ${PROJECT_SOURCE_DIR}/include/*.h)
  set(public_folder ${CMAKE_BINARY_DIR}/layer_check/public)
  set(public_sources "")
  foreach(header ${public_headers})
    foreach(extension c cc)
      tavrix_write_if_changed(${public_folder}/${header}.${extension} "#include <${header}>\n")
      list(APPEND public_sources ${public_folder}/${header}.${extension})
    endforeach()
  endforeach()
  if(public_sources)
    add_library(tavrix_public_headers OBJECT ${public_sources})
    # The folders an area sees, so that a public header that includes an
    # area's header compiles and the check names it.
    target_include_directories(tavrix_public_headers PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
    set_property(TARGET tavrix_public_headers PROPERTY TAVRIX_LAYER_OWN_FOLDER ${public_folder})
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

# Called once the top folder is read: adds the step of every judged target
# and makes the programs and shared libraries that link one wait for it.
function(tavrix_judge_layered_targets)
  set(src ${PROJECT_SOURCE_DIR}/src/)
  string(LENGTH "${src}" src_length)
  file(REAL_PATH "${PROJECT_SOURCE_DIR}" source_root)
  file(REAL_PATH "${CMAKE_BINARY_DIR}" binary_root)
  cmake_path(IS_PREFIX binary_root "${source_root}" build_holds_sources)
  tavrix_targets_below(${PROJECT_SOURCE_DIR} targets)
  get_property(judged GLOBAL PROPERTY TAVRIX_LAYER_ALSO_JUDGED)
  set(compiled "")
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    list(APPEND compiled ${target})
    get_target_property(sources ${target} SOURCES)
    get_target_property(dir ${target} SOURCE_DIR)
    set(in_tree "")
    foreach(source ${sources})
      if(source MATCHES "\\$<")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} NORMALIZE)
      string(SUBSTRING "${source}" 0 ${src_length} head)
      if(head STREQUAL src)
        list(APPEND judged ${target})
      endif()
      if(EXISTS "${source}")
        file(REAL_PATH "${source}" real)
        cmake_path(IS_PREFIX source_root "${real}" in_source)
        cmake_path(IS_PREFIX binary_root "${real}" in_build)
        if(in_source AND (build_holds_sources OR NOT in_build))
          file(RELATIVE_PATH relative "${source_root}" "${real}")
          string(APPEND in_tree "${relative}\n")
        endif()
      endif()
    endforeach()
    set(tree_sources_${target} "${in_tree}")
  endforeach()
  list(REMOVE_DUPLICATES judged)

  get_property(record GLOBAL PROPERTY TAVRIX_LAYER_RECORD)
  get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
  set(config_folder "")
  set(config_argument "")
  if(multi_config)
    set(config_folder "/$<CONFIG>")
    set(config_argument "-DCONFIG=$<CONFIG>")
  endif()
  add_custom_target(tavrix_layer_check ALL)
  foreach(target ${judged})
    set(folder ${CMAKE_BINARY_DIR}/layer_check/${target})
    set(work ${folder}${config_folder})
    get_target_property(binary_dir ${target} BINARY_DIR)
    # Where the compiler runs, which a relative path in its record starts
    # from (and /proc/self/cwd names): the top of the build tree under Ninja,
    # the target's own folder under Make.
    set(compile_dir ${CMAKE_BINARY_DIR})
    if(record STREQUAL "depfiles")
      set(compile_dir ${binary_dir})
    endif()
    set(own_folders ${binary_dir}/CMakeFiles/${target}.dir)
    get_target_property(extra ${target} TAVRIX_LAYER_OWN_FOLDER)
    if(extra)
      list(APPEND own_folders ${extra})
    endif()
    tavrix_write_if_changed(${folder}/sources.txt "${tree_sources_${target}}")
    file(GENERATE OUTPUT ${work}/objects.txt CONTENT "$<JOIN:$<TARGET_OBJECTS:${target}>,\n>\n")
    # One settings file for every configuration: a multi-config build names
    # its configuration on the command line, and the step works in a folder
    # of that configuration.
    set(settings "set(TARGET [==[${target}]==])\n")
    string(APPEND settings "set(RULES [==[${CMAKE_BINARY_DIR}/layer_rules.cmake]==])\n")
    string(APPEND settings "set(SOURCES [==[${folder}/sources.txt]==])\n")
    string(APPEND settings "set(WORK [==[${folder}]==])\n")
    if(multi_config)
      string(APPEND settings "string(APPEND WORK \"/\${CONFIG}\")\n")
    endif()
    string(APPEND settings "set(OBJECTS \"\${WORK}/objects.txt\")\n")
    string(APPEND settings "set(STAMP \"\${WORK}/passed\")\n")
    string(APPEND settings "set(COMPILE_DIR [==[${compile_dir}]==])\n")
    string(APPEND settings "set(OWN_FOLDERS")
    foreach(own ${own_folders})
      string(APPEND settings " [==[${own}]==]")
    endforeach()
    string(APPEND settings ")\n")
    tavrix_write_if_changed(${folder}/settings.cmake "${settings}")

    add_custom_command(OUTPUT ${work}/passed
      COMMAND ${CMAKE_COMMAND} -DSETTINGS=${folder}/settings.cmake ${config_argument} -P ${TAVRIX_LAYER_CHECK_SCRIPT}
      DEPENDS $<TARGET_OBJECTS:${target}> ${work}/objects.txt ${folder}/sources.txt ${folder}/settings.cmake
              ${CMAKE_BINARY_DIR}/layer_rules.cmake ${TAVRIX_LAYER_CHECK_SCRIPT}
      WORKING_DIRECTORY ${compile_dir}
      COMMENT "Checking the files the compiler opened for ${target} against the areas it builds on"
      VERBATIM)
    add_custom_target(tavrix_layer_check_${target} DEPENDS ${work}/passed)
    add_dependencies(tavrix_layer_check tavrix_layer_check_${target})
    if(NOT record STREQUAL "ninja")
      # Make builds another target's objects only through a dependency
      # between the targets: Ninja sees every file of the build at once.
      add_dependencies(tavrix_layer_check_${target} ${target})
    endif()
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
      if(NOT record STREQUAL "ninja")
        add_dependencies(${target} tavrix_layer_check_${below})
      endif()
    endforeach()
  endforeach()
endfunction()
