# cmake -DLIBRARY=<libtavrix.so> -DHEADER=<tavrix.h> -DNM=<nm> -P CheckExports.cmake
# Lists the library's defined dynamic symbols (nm -D --defined-only) and fails
# on any that is not a function of the public header, and on any function of
# the header that the library does not export.
list(APPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR})
include(TavrixExports)
tavrix_header_exports(${HEADER} declared)
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE listing ERROR_VARIABLE problem RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} -D --defined-only ${LIBRARY} failed: ${problem}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(exported "")
foreach(line ${lines})
  # "<address> <type> <name>[@version]"
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] +([^ @]+)")
    list(APPEND exported ${CMAKE_MATCH_1})
  endif()
endforeach()
set(extra ${exported})
list(REMOVE_ITEM extra ${declared})
set(missing ${declared})
list(REMOVE_ITEM missing ${exported})
list(LENGTH declared declared_count)
list(LENGTH exported exported_count)
if(extra OR missing)
  string(REPLACE ";" "\n  " extra_lines "${extra}")
  string(REPLACE ";" "\n  " missing_lines "${missing}")
  message(FATAL_ERROR "${LIBRARY} does not export exactly the functions of ${HEADER}\n"
    "exported but not declared:\n  ${extra_lines}\ndeclared but not exported:\n  ${missing_lines}")
endif()
message(STATUS "${LIBRARY}: ${exported_count} dynamic symbols, all ${declared_count} functions of ${HEADER}")
