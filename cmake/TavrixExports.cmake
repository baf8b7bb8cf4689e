# tavrix_header_exports(<header> <out-var>)
# The names of the functions the public C header declares with TAVRIX_API,
# in the header's order: the library's whole dynamic interface.
function(tavrix_header_exports header out)
  file(READ ${header} text)
  # Preprocessor lines (the macro's own definition) declare nothing.
  string(REGEX REPLACE "\n[ \t]*#[^\n]*" "\n" text "${text}")
  # Declarations may wrap; join them so that each one reads as a single line.
  string(REGEX REPLACE "\n[ \t]+" " " text "${text}")
  string(REGEX MATCHALL "TAVRIX_API[^;(]*[ *]([A-Za-z_][A-Za-z0-9_]*)[ \t]*\\(" declarations "${text}")
  set(names "")
  foreach(declaration ${declarations})
    string(REGEX REPLACE ".*[ *]([A-Za-z_][A-Za-z0-9_]*)[ \t]*\\($" "\\1" name "${declaration}")
    list(APPEND names ${name})
  endforeach()
  list(REMOVE_DUPLICATES names)
  # Every TAVRIX_API must have given a name: a declaration this reading
  # missed would be missing from the library and from its check alike.
  string(REGEX MATCHALL "TAVRIX_API" markers "${text}")
  list(LENGTH markers marker_count)
  list(LENGTH names name_count)
  if(NOT marker_count EQUAL name_count)
    message(FATAL_ERROR "${header}: ${marker_count} TAVRIX_API declarations but ${name_count} function names read")
  endif()
  set(${out} ${names} PARENT_SCOPE)
endfunction()
