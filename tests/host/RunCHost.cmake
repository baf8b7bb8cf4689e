# Drives the C host example for CTest (cmake -P), one STEP per call:
#   build      configure and build examples/c-host into WORK against the
#              tavrix.pc in PKG_CONFIG_DIR
#   run        run PROGRAM (with LIBRARY, when given, as its library path)
#   installed  cmake --install BUILD_DIR's component "library" alone, as a
#              host installs it, and check that it is the library, its
#              header, tavrix.pc and the C host example, nothing else; then
#              everything into WORK/root under its own prefix, check what was
#              installed (one version throughout: tavrix.pc, the library
#              file, the daemon and tavrixGetVersion), build the installed
#              copy of the example against the installed tavrix.pc and run it
# Every run gets a fresh identity certificate and runs inside a network
# namespace of its own (RUNNER).

function(run_checked)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(failed)
    string(REPLACE ";" " " shown "${ARGN}")
    message(FATAL_ERROR "${shown} failed (${failed}):\n${out}\n${err}")
  endif()
endfunction()

function(build_example source folder)
  run_checked(${CMAKE_COMMAND} -S ${source} -B ${folder} -G ${GENERATOR}
    -DCMAKE_C_COMPILER=${C_COMPILER} "-DCMAKE_C_FLAGS=${C_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${C_FLAGS}"
    -DCMAKE_BUILD_TYPE=Debug)
  run_checked(${CMAKE_COMMAND} --build ${folder})
endfunction()

function(run_example folder program)
  # The node's identity, made for this run; the key never leaves the folder.
  file(MAKE_DIRECTORY ${folder})
  run_checked(openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2
    -subj /CN=c-host -keyout ${folder}/identity-key.pem -out ${folder}/identity-cert.pem)
  file(CHMOD ${folder}/identity-key.pem PERMISSIONS OWNER_READ OWNER_WRITE)
  execute_process(COMMAND ${RUNNER} ${program} ${folder} ${ARGN}
    RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message("${out}")
  if(err)
    message("---- stderr ----\n${err}")
  endif()
  if(failed OR NOT out MATCHES "c-host: all steps passed")
    message(FATAL_ERROR "${program} failed (${failed})")
  endif()
  set(example_output "${out}" PARENT_SCOPE)
  # A run that passes yet logs an error or a warning (a sound card the host
  # never asked for, a policy key the engine does not know) reads as a fault
  # to whoever tries the example. The example makes two calls too early on
  # purpose; the library's warning about each is the only one expected. A
  # task that a loaded machine runs past the watchdog's slow threshold is
  # warned about too, and so is audio the engine sheds when such a machine
  # leaves it behind (datagrams that waited too long, a bridge's transmit
  # ring past its bound, bridged audio too old to send): those lines speak
  # of the machine, not of the example.
  string(REGEX REPLACE "[^\n]*\\] W/[^\n]*: not (initialized|started) in tavrixCreateGroup\n" "" unexpected "${err}")
  string(REGEX REPLACE "[^\n]*\\] W/TE: execution of '[^'\n]*' for [0-9]+ms exceeded slow execution threshold of [0-9]+ms by [0-9]+ms\n" ""
    unexpected "${unexpected}")
  string(REGEX REPLACE "[^\n]*\\] W/Group: (bridge transmitters held more than [0-9]+ ms of audio - the oldest was dropped|bridged audio that reached the engine more than [0-9]+ ms before its turn to be encoded was dropped|received datagrams dropped unprocessed: they waited more than [0-9]+ ms for the engine, which is behind what it receives)( \\([0-9]+ more held back\\))?\n" ""
    unexpected "${unexpected}")
  string(REGEX MATCHALL "[^\n]*\\] [WEF]/[^\n]*" library_lines "${unexpected}")
  if(library_lines)
    string(REPLACE ";" "\n" shown "${library_lines}")
    message(FATAL_ERROR "${program} logged lines it does not expect:\n${shown}")
  endif()
endfunction()

function(expect_installed root path)
  if(NOT EXISTS ${root}${path})
    message(FATAL_ERROR "cmake --install did not install ${path}")
  endif()
endfunction()

if(STEP STREQUAL "build")
  file(REMOVE_RECURSE ${WORK})
  set(ENV{PKG_CONFIG_PATH} ${PKG_CONFIG_DIR})
  build_example(${SOURCE_DIR}/examples/c-host ${WORK})
elseif(STEP STREQUAL "run")
  file(REMOVE_RECURSE ${WORK})
  run_example(${WORK} ${PROGRAM} ${LIBRARY})
  file(REMOVE_RECURSE ${WORK})
elseif(STEP STREQUAL "installed")
  file(REMOVE_RECURSE ${WORK})
  set(root ${WORK}/root)
  set(prefix /opt/tavrix-test)
  set(ENV{DESTDIR} ${WORK}/library)
  run_checked(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component library)
  file(GLOB_RECURSE library_files RELATIVE ${WORK}/library${prefix} ${WORK}/library${prefix}/*)
  set(library_wanted "include/tavrix.h;libtavrix.so;pkgconfig/tavrix.pc;c-host/c_host.c")
  foreach(file ${library_files})
    if(NOT file MATCHES "^(include/tavrix\\.h|lib(/[^/]+)?/(libtavrix\\.so[.0-9]*|pkgconfig/tavrix\\.pc)|share/doc/tavrixbridged/examples/c-host/[^/]+)$")
      message(FATAL_ERROR "the component \"library\" installs ${file}, which is no part of the library")
    endif()
    foreach(wanted ${library_wanted})
      if(file MATCHES "(^|/)${wanted}$")
        list(REMOVE_ITEM library_wanted ${wanted})
      endif()
    endforeach()
  endforeach()
  if(library_wanted)
    message(FATAL_ERROR "the component \"library\" does not install ${library_wanted}; it installs: ${library_files}")
  endif()
  set(ENV{DESTDIR} ${root})
  run_checked(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --strip)
  unset(ENV{DESTDIR})

  file(GLOB_RECURSE pc_files ${root}/*/tavrix.pc)
  list(LENGTH pc_files pc_count)
  if(NOT pc_count EQUAL 1)
    message(FATAL_ERROR "expected one installed tavrix.pc, found: ${pc_files}")
  endif()
  file(READ ${pc_files} pc_text)
  if(NOT pc_text MATCHES "prefix=${prefix}\n")
    message(FATAL_ERROR "the installed tavrix.pc does not name the prefix ${prefix}:\n${pc_text}")
  endif()
  get_filename_component(pc_dir ${pc_files} DIRECTORY)
  get_filename_component(lib_dir ${pc_dir} DIRECTORY)
  file(GLOB libraries RELATIVE ${lib_dir} ${lib_dir}/libtavrix.so*)
  list(SORT libraries)
  if(NOT libraries MATCHES "^libtavrix\\.so;libtavrix\\.so\\.[0-9]+;libtavrix\\.so\\.[0-9]+\\.[0-9]+\\.[0-9]+$")
    message(FATAL_ERROR "expected libtavrix.so with its SONAME link and versioned file, found: ${libraries}")
  endif()
  expect_installed(${root} ${prefix}/include/tavrix.h)
  expect_installed(${root} ${prefix}/bin/tavrixbridged)
  # One version throughout: the pkg-config file, the library's file name and
  # the daemon's --version (tavrixGetVersion is checked once the example ran).
  if(NOT pc_text MATCHES "\nVersion: ([0-9]+\\.[0-9]+\\.[0-9]+)\n")
    message(FATAL_ERROR "the installed tavrix.pc has no Version:\n${pc_text}")
  endif()
  set(version ${CMAKE_MATCH_1})
  string(REPLACE "." "\\." version_pattern ${version})
  if(NOT libraries MATCHES ";libtavrix\\.so\\.${version_pattern}$")
    message(FATAL_ERROR "tavrix.pc says ${version}, the library files are: ${libraries}")
  endif()
  execute_process(COMMAND ${root}${prefix}/bin/tavrixbridged --version
    RESULT_VARIABLE failed OUTPUT_VARIABLE daemon_version OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(failed OR NOT daemon_version STREQUAL version)
    message(FATAL_ERROR "tavrix.pc says ${version}, tavrixbridged --version says '${daemon_version}' (${failed})")
  endif()
  expect_installed(${root} ${prefix}/share/doc/tavrixbridged/examples/bridging.json)
  expect_installed(${root} ${prefix}/share/doc/tavrixbridged/examples/tavrixbridged_conf.json.in)
  expect_installed(${root} ${prefix}/share/doc/tavrixbridged/examples/fill-config.sh)
  set(installed_example ${prefix}/share/doc/tavrixbridged/examples/c-host)
  expect_installed(${root} ${installed_example}/c_host.c)
  set(unit ${prefix}/lib/systemd/system/ZVTXBS.service)
  expect_installed(${root} ${unit})
  file(READ ${root}${unit} unit_text)
  if(NOT unit_text MATCHES "\nExecStart=${prefix}/bin/tavrixbridged\n")
    message(FATAL_ERROR "the installed unit does not start ${prefix}/bin/tavrixbridged:\n${unit_text}")
  endif()

  # pkg-config reads the installed file; the sysroot maps its paths into DESTDIR.
  set(ENV{PKG_CONFIG_PATH} ${pc_dir})
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${root})
  # The installed copy of the example, as a host would start from it.
  build_example(${root}${installed_example} ${WORK}/build)
  run_example(${WORK}/run ${WORK}/build/c-host)
  if(NOT example_output MATCHES "c-host: engine library version ${version_pattern}\n")
    message(FATAL_ERROR "tavrix.pc says ${version}, tavrixGetVersion does not:\n${example_output}")
  endif()
  if(NOT DEFINED ENV{TAVRIX_KEEP_TEST_STATE})
    file(REMOVE_RECURSE ${WORK})
  endif()
else()
  message(FATAL_ERROR "unknown STEP '${STEP}'")
endif()
