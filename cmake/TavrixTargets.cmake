# Shared compile settings and the helpers that turn a folder into a target.

add_library(tavrix_warnings INTERFACE)
target_compile_options(tavrix_warnings INTERFACE -Wall -Wextra)

# ThreadSanitizer cannot share a process with AddressSanitizer, and the fuzz
# targets are built with the latter.
if(TAVRIX_TSAN AND (TAVRIX_SANITIZE OR TAVRIX_FUZZ))
  message(FATAL_ERROR "TAVRIX_TSAN excludes TAVRIX_SANITIZE and TAVRIX_FUZZ: configure a build folder of its own")
endif()
if(TAVRIX_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(TAVRIX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

if(TAVRIX_FUZZ)
  # Coverage instrumentation for everything the fuzz targets link. Undefined
  # behaviour aborts like a memory error: a recoverable report only prints,
  # and the fuzzer would go on as if the input were harmless.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

# The linker: mold where it is installed (scripts/install-deps.sh installs it).
# A sanitized test program links in a few seconds instead of GNU ld's fifteen
# to thirty, and the build links some forty of them. TAVRIX_LINKER=default
# keeps the compiler's own.
set(TAVRIX_LINKER "mold" CACHE STRING "Linker passed as -fuse-ld= (mold, lld, gold or default)")
if(NOT TAVRIX_LINKER STREQUAL "default")
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=${TAVRIX_LINKER}" TAVRIX_LINKER_WORKS_${TAVRIX_LINKER})
  if(TAVRIX_LINKER_WORKS_${TAVRIX_LINKER})
    add_link_options("-fuse-ld=${TAVRIX_LINKER}")
  else()
    message(STATUS "Linker ${TAVRIX_LINKER} not usable here: linking with the compiler's default")
  endif()
endif()

# tavrix_register_area(<area> <libs...>)
# Records <area> for the layer check with the areas it may use: the areas
# among <libs> (their targets tavrix_<last folder>) and everything those may
# use.
# Only areas declared before may be named, so no two area libraries can end
# up linking each other.
function(tavrix_register_area area)
  get_filename_component(name ${area} NAME)
  set(uses "")
  foreach(dep ${ARGN})
    if(NOT dep MATCHES "^tavrix_")
      continue()
    endif()
    if(NOT TARGET ${dep})
      message(FATAL_ERROR "Area ${area} builds on ${dep}, which is not declared before it")
    endif()
    get_property(dep_area GLOBAL PROPERTY TAVRIX_AREA_OF_${dep})
    if(dep_area)
      get_property(dep_uses GLOBAL PROPERTY TAVRIX_AREA_USES_${dep})
      list(APPEND uses ${dep_area} ${dep_uses})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES uses)
  set_property(GLOBAL APPEND PROPERTY TAVRIX_AREA_ORDER ${area})
  set_property(GLOBAL PROPERTY TAVRIX_AREA_OF_tavrix_${name} ${area})
  set_property(GLOBAL PROPERTY TAVRIX_AREA_USES_tavrix_${name} "${uses}")
endfunction()

# tavrix_add_area(<area> DEPENDS <libs...>)
# Builds src/<area>/*.cc into the static library tavrix_<name>, where <name>
# is the area's last folder (tavrix/group -> tavrix_group). DEPENDS names the
# areas it really uses (their libraries) and the outside libraries; an area
# may include the headers of those areas and of what they build on, nothing
# else (the layer check).
function(tavrix_add_area area)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  get_filename_component(name ${area} NAME)
  tavrix_register_area(${area} ${ARG_DEPENDS})
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${area}/*.cc)
  if(NOT sources)
    # An area with no sources yet is a placeholder that only carries its links.
    add_library(tavrix_${name} INTERFACE)
    target_include_directories(tavrix_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
    target_link_libraries(tavrix_${name} INTERFACE ${ARG_DEPENDS})
    return()
  endif()
  add_library(tavrix_${name} STATIC ${sources})
  target_include_directories(tavrix_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(tavrix_${name} PUBLIC ${ARG_DEPENDS} PRIVATE tavrix_warnings)
endfunction()

# tavrix_add_layer_check([UNLAYERED <folder>...]): cmake/TavrixLayerCheck.cmake.
include(${CMAKE_CURRENT_LIST_DIR}/TavrixLayerCheck.cmake)

# tavrix_add_area_tests(<area> DEPENDS <libs...>)
# tests/<area>/*_test.cc become <name>_tests (<name> the area's last folder),
# registered with CTest as
# TAVRIX_TEST_SHARDS shards (GoogleTest's own sharding) so that they run in
# parallel without paying one sanitizer start-up per test case;
# tests/<area>/*_timing_test.cc become <name>_timing_tests, which CTest runs
# on its own (RUN_SERIAL, label "timing") so that loaded cores do not skew them.
# SEPARATE <name> <gtest filter> runs the matching cases as their own CTest
# test <area>_tests.<name> (label <name>) instead of in the shards, so that
# they can be run alone (ctest -R <name>), e.g. pinned to one core.
# SIDE_BY_SIDE <suite>... runs the timing cases of each named GoogleTest
# suite as a CTest test of its own, <name>_timing_tests.<suite>, which may run
# beside the others so named (not RUN_SERIAL): for suites that bring up
# daemons in a network namespace and a state folder of their own and wait far
# more than they compute. They still run only after every other test, the
# ones that run alone included (tavrix_order_side_by_side_tests), so they
# never share the cores with the CPU-bound shards.
# ALONE <suite>... runs each named suite as a CTest test of its own,
# <name>_timing_tests.<suite>, that runs with no other test beside it
# (RUN_SERIAL): for suites that keep the cores busy, which would make the
# time limits of whatever ran beside them fail.
# The cases of any other suite run alone together, as <name>_timing_tests.
# WAITING instead lets <name>_timing_tests run beside the other programs so
# marked, with no other test beside them: for timing tests that wait far
# more than they compute (a few percent of a core between them), so that
# they do not each hold the whole machine idle in turn. They run once every
# other test but the side-by-side ones has ended, and those wait for them
# (tavrix_order_side_by_side_tests).
include(${CMAKE_CURRENT_LIST_DIR}/TavrixTestSuites.cmake)
set(TAVRIX_TEST_SHARDS 4 CACHE STRING "CTest shards per unit-test executable")

# tavrix_check_accesses_through_calls(<target>)
# Under the sanitizers GCC spends most of an object's time optimising and
# generating the checks' code. AddressSanitizer then checks the target's
# accesses through calls instead of inline code: the same checks, far less
# code to generate, a little slower to run. For code whose speed no test
# measures.
function(tavrix_check_accesses_through_calls target)
  if(TAVRIX_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE --param=asan-instrumentation-with-call-threshold=0)
  endif()
endfunction()

# tavrix_compile_as_test_code(<target>)
# A test program's own code is not what it tests: under the sanitizers it is
# compiled unoptimised, with its accesses checked through calls, while the
# libraries it links keep their own flags. Not for the timing programs, which
# measure how long their own code takes as well.
function(tavrix_compile_as_test_code target)
  if(TAVRIX_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -O0)
  endif()
  tavrix_check_accesses_through_calls(${target})
endfunction()

# tavrix_batch_in_runs(<target> <most files a batch> <file>...)
# Compiles <target>'s sources in unity batches of consecutive files, in the
# order the target lists them: a batch ends before each named <file> (a path
# below tests/, the first source of the batch after) and after <most files
# a batch>. For a program whose files clash with some neighbours but not
# with others: each batch holds files that compile together, and the
# program's objects, and so GoogleTest's cases, keep the files' own order.
# A new file that redefines a name of a file before it in its batch fails
# the compile naming both: name it here. (A source marked
# SKIP_UNITY_BUILD_INCLUSION is compiled alone and linked after the batches.)
function(tavrix_batch_in_runs target most)
  set(starts "")
  foreach(file ${ARGN})
    list(APPEND starts ${PROJECT_SOURCE_DIR}/tests/${file})
  endforeach()
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(batch 0)
  set(count 0)
  foreach(source ${sources})
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE path)
    if(NOT path MATCHES "\\.(cc|cpp|cxx)$")
      continue()
    endif()
    list(FIND starts ${path} at)
    if((at GREATER_EQUAL 0 OR count EQUAL most) AND count GREATER 0)
      math(EXPR batch "${batch} + 1")
      set(count 0)
    endif()
    list(REMOVE_ITEM starts ${path})
    math(EXPR count "${count} + 1")
    # Zero-padded: CMake orders the batches as their groups first appear,
    # the names only make them easy to read.
    string(LENGTH "${batch}" digits)
    set(name "${batch}")
    if(digits EQUAL 1)
      set(name "0${batch}")
    endif()
    set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP run${name})
  endforeach()
  if(starts)
    message(FATAL_ERROR "tavrix_batch_in_runs(${target}): no such source: ${starts}")
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()

function(tavrix_add_area_tests area)
  cmake_parse_arguments(ARG "WAITING" "" "DEPENDS;SEPARATE;SIDE_BY_SIDE;ALONE" ${ARGN})
  get_filename_component(name ${area} NAME)
  file(GLOB all_tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${area}/*_test.cc)
  set(timing_tests ${all_tests})
  list(FILTER timing_tests INCLUDE REGEX "_timing_test\\.cc$")
  set(plain_tests ${all_tests})
  list(FILTER plain_tests EXCLUDE REGEX "_timing_test\\.cc$")
  if(plain_tests)
    add_executable(${name}_tests ${plain_tests})
    target_link_libraries(${name}_tests PRIVATE ${ARG_DEPENDS} tavrix_test_support GTest::gmock_main tavrix_warnings)
    # Compiled in batches of sixteen files: each file pays GoogleTest's,
    # GoogleMock's, the fixtures' and the engine's inline code once per batch
    # instead of once per file, which under the sanitizers is most of a
    # file's compile time (at about 1.5 GB of memory per compile). A file
    # whose names clash with a neighbour's is marked
    # SKIP_UNITY_BUILD_INCLUSION (tests/CMakeLists.txt).
    set_target_properties(${name}_tests PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
    tavrix_compile_as_test_code(${name}_tests)
    # A fixture in a file's anonymous namespace is that file's own even when
    # the batch includes the file; the warning is meant for headers.
    target_compile_options(${name}_tests PRIVATE -Wno-subobject-linkage)
    set(shard_filter "")
    if(ARG_SEPARATE)
      list(GET ARG_SEPARATE 0 separate_name)
      list(GET ARG_SEPARATE 1 separate_filter)
      set(shard_filter "--gtest_filter=-${separate_filter}")
      add_test(NAME ${name}_tests.${separate_name}
        COMMAND ${name}_tests --gtest_brief=1 --gtest_filter=${separate_filter})
      set_tests_properties(${name}_tests.${separate_name} PROPERTIES LABELS "${name};${separate_name}" TIMEOUT 600)
    endif()
    math(EXPR last "${TAVRIX_TEST_SHARDS} - 1")
    foreach(shard RANGE ${last})
      add_test(NAME ${name}_tests.shard${shard} COMMAND ${name}_tests --gtest_brief=1 ${shard_filter})
      set_tests_properties(${name}_tests.shard${shard} PROPERTIES
        LABELS ${name} TIMEOUT 600
        ENVIRONMENT "GTEST_SHARD_INDEX=${shard};GTEST_TOTAL_SHARDS=${TAVRIX_TEST_SHARDS}")
    endforeach()
  endif()
  if(timing_tests)
    add_executable(${name}_timing_tests ${timing_tests})
    target_link_libraries(${name}_timing_tests PRIVATE ${ARG_DEPENDS} tavrix_test_support GTest::gmock_main tavrix_warnings)
    # In batches too, as above.
    set_target_properties(${name}_timing_tests PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    target_compile_options(${name}_timing_tests PRIVATE -Wno-subobject-linkage)
    set(alone_filter "")
    set(alone_suites "")
    if(ARG_SIDE_BY_SIDE OR ARG_ALONE)
      # The suites the files hold, read again whenever a file changes: the
      # entry that runs the other suites exists only while there are any,
      # and a named suite must have cases.
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${timing_tests})
      tavrix_read_test_suites(alone_suites plain_suites ${timing_tests})
      set(named "")
      foreach(suite ${ARG_SIDE_BY_SIDE} ${ARG_ALONE})
        if(NOT suite IN_LIST alone_suites)
          message(FATAL_ERROR "tests/${area}: the suite ${suite} has no cases in *_timing_test.cc")
        endif()
        if(NOT suite IN_LIST plain_suites)
          message(FATAL_ERROR "tests/${area}: the suite ${suite} is typed or parameterised, so GoogleTest "
            "names its cases <prefix>/${suite}… and the filter ${suite}.* would run none of them: "
            "leave it with the suites that run together")
        endif()
        list(REMOVE_ITEM alone_suites ${suite})
        add_test(NAME ${name}_timing_tests.${suite}
          COMMAND ${name}_timing_tests --gtest_brief=1 --gtest_filter=${suite}.*)
        set_tests_properties(${name}_timing_tests.${suite} PROPERTIES LABELS "${name};timing" TIMEOUT 900)
        if(suite IN_LIST ARG_ALONE)
          set_tests_properties(${name}_timing_tests.${suite} PROPERTIES RUN_SERIAL TRUE)
        else()
          tavrix_run_side_by_side(${name}_timing_tests.${suite})
        endif()
        list(APPEND named "${suite}.*")
      endforeach()
      string(REPLACE ";" ":" named "${named}")
      set(alone_filter "--gtest_filter=-${named}")
    endif()
    if(alone_suites OR NOT (ARG_SIDE_BY_SIDE OR ARG_ALONE))
      add_test(NAME ${name}_timing_tests COMMAND ${name}_timing_tests --gtest_brief=1 ${alone_filter})
      set_tests_properties(${name}_timing_tests PROPERTIES LABELS "${name};timing" TIMEOUT 900)
      if(ARG_WAITING)
        set_property(GLOBAL APPEND PROPERTY TAVRIX_WAITING_TESTS ${name}_timing_tests)
      else()
        set_tests_properties(${name}_timing_tests PROPERTIES RUN_SERIAL TRUE)
      endif()
    endif()
  endif()
endfunction()

# tavrix_start_first(<test or program> <cost> ...)
# Gives each named CTest test, or each shard of a named unit-test program
# (<name>_tests.shard<N>), the COST <cost>. A run with no times of its own
# yet (CTest keeps them in Testing/Temporary/CTestCostData.txt once it has
# run, as a clean clone has not) starts the tests in descending COST, then
# in the order they are declared.
function(tavrix_start_first)
  math(EXPR last "${TAVRIX_TEST_SHARDS} - 1")
  while(ARGN)
    list(POP_FRONT ARGN name cost)
    if(TEST ${name})
      set_tests_properties(${name} PROPERTIES COST ${cost})
    elseif(TEST ${name}.shard0)
      foreach(shard RANGE ${last})
        set_tests_properties(${name}.shard${shard} PROPERTIES COST ${cost})
      endforeach()
    else()
      message(FATAL_ERROR "tavrix_start_first: no test or unit-test program ${name}")
    endif()
  endwhile()
endfunction()

# tavrix_run_side_by_side(<test>...)
# Marks CTest tests (labelled timing, not RUN_SERIAL) that
# tavrix_order_side_by_side_tests() holds back until the other tests are done.
# Each counts as two of ctest's -j slots: scripts/test.sh runs three times
# as many tests as there are cores (most of them wait more than they
# compute), and these start sanitized daemons, which keep about a third of
# a core busy each at the most, so three run on two cores.
function(tavrix_run_side_by_side)
  set_property(GLOBAL APPEND PROPERTY TAVRIX_SIDE_BY_SIDE_TESTS ${ARGN})
  set_tests_properties(${ARGN} PROPERTIES PROCESSORS 2)
endfunction()

# tavrix_note_tests()
# Called at the end of each test folder added below tests/ (tests/host), and
# by tavrix_order_side_by_side_tests() for tests/ itself: records the
# folder's tests, which the side-by-side tests wait for.
function(tavrix_note_tests)
  get_property(tests DIRECTORY PROPERTY TESTS)
  set_property(GLOBAL APPEND PROPERTY TAVRIX_NOTED_TESTS ${tests})
  set_property(GLOBAL APPEND PROPERTY TAVRIX_NOTED_TEST_FOLDERS ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

# Fails the configuration for a folder below `dir` that holds tests and did
# not note them: the side-by-side tests would not wait for them.
function(tavrix_require_noted_folders dir)
  get_property(noted GLOBAL PROPERTY TAVRIX_NOTED_TEST_FOLDERS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    get_property(tests DIRECTORY ${subdir} PROPERTY TESTS)
    if(tests AND NOT subdir IN_LIST noted)
      message(FATAL_ERROR "${subdir} adds tests but does not end with tavrix_note_tests(): "
        "the side-by-side tests would not wait for them")
    endif()
    tavrix_require_noted_folders(${subdir})
  endforeach()
endfunction()

# tavrix_order_side_by_side_tests()
# Called last in tests/CMakeLists.txt: each waiting timing test (WAITING)
# depends on every other test of tests/ and of the folders below it (all the
# shards, the corpus replays, the host tests, and the timing tests that run
# alone) but the side-by-side ones, and each side-by-side test on every
# other test, the waiting ones included, so CTest starts them only once
# those have ended. Run alone (ctest -R), each starts at once.
function(tavrix_order_side_by_side_tests)
  tavrix_note_tests()
  tavrix_require_noted_folders(${CMAKE_CURRENT_SOURCE_DIR})
  get_property(side GLOBAL PROPERTY TAVRIX_SIDE_BY_SIDE_TESTS)
  get_property(waiting GLOBAL PROPERTY TAVRIX_WAITING_TESTS)
  get_property(earlier GLOBAL PROPERTY TAVRIX_NOTED_TESTS)
  list(REMOVE_ITEM earlier ${side} ${waiting})
  if(waiting)
    set_tests_properties(${waiting} PROPERTIES DEPENDS "${earlier}")
  endif()
  if(side)
    set_tests_properties(${side} PROPERTIES DEPENDS "${earlier};${waiting}")
  endif()
endfunction()
