# cmake -DHEADER=<public header> -DOUTPUT=<file.def> -DLIBRARY=<name.dll> -P write_def.cmake
#
# The Windows DLL's export list, taken from the public header's declarations
# (every line that starts with BTE_API) each time the header changes, so that
# the DLL exports exactly what the header promises, undecorated.
file(STRINGS "${HEADER}" declarations REGEX "^BTE_API ")
set(names "")
foreach(line IN LISTS declarations)
  if(line MATCHES "[ *]((BTEDriverLib|BTE_W1Limiter)_[A-Za-z0-9_]+)\\(")
    list(APPEND names "${CMAKE_MATCH_1}")
  else()
    message(FATAL_ERROR "${HEADER}: no export name in: ${line}")
  endif()
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)
list(LENGTH names count)
set(text "; Generated from ${HEADER}: ${count} exports.\nLIBRARY ${LIBRARY}\nEXPORTS\n")
foreach(name IN LISTS names)
  string(APPEND text "    ${name}\n")
endforeach()
file(WRITE "${OUTPUT}" "${text}")
