# cmake -DNM=<nm> -DLIBRARY=<library.so> -DHEADER=<header.h> -P check_exports.cmake
#
# Fails unless the library's exported functions (nm -D --defined-only, text
# symbols) are exactly the functions its header declares. A declaration is a
# line that starts, in the first column, with a return type followed by the
# function's name and "(" (the headers' one style); comments start with "/*"
# or " *" and never match.
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[0-9a-f]+ [TW] [A-Za-z_][A-Za-z0-9_]*" lines "${listing}")
set(exported "")
foreach(line ${lines})
  string(REGEX REPLACE "^[0-9a-f]+ [TW] " "" name "${line}")
  list(APPEND exported ${name})
endforeach()

file(STRINGS ${HEADER} declarations
     REGEX "^[A-Za-z_][A-Za-z0-9_ ]*[ *]+[A-Za-z_][A-Za-z0-9_]*\\(")
set(declared "")
foreach(line ${declarations})
  if(line MATCHES "^typedef ")
    continue()
  endif()
  string(REGEX REPLACE "^[A-Za-z_][A-Za-z0-9_ ]*[ *]+([A-Za-z_][A-Za-z0-9_]*)\\(.*" "\\1" name "${line}")
  list(APPEND declared ${name})
endforeach()

list(SORT exported)
list(SORT declared)
set(missing ${declared})
list(REMOVE_ITEM missing ${exported})
set(extra ${exported})
list(REMOVE_ITEM extra ${declared})
list(LENGTH declared count)
if(count EQUAL 0)
  message(FATAL_ERROR "${HEADER} declares no function")
endif()
if(missing OR extra)
  message(FATAL_ERROR "${LIBRARY} and ${HEADER} disagree:\n"
          "  declared, not exported: ${missing}\n  exported, not declared: ${extra}")
endif()
message(STATUS "${LIBRARY}: the ${count} exports of ${HEADER}")
