# cmake -DHEADER=<public header> -DOUTPUT=<file> -DFORMAT=def|list [-DLIBRARY=<name.dll>] -P export_names.cmake
#
# The export names the public header declares (every line that starts with
# BTE_API), taken afresh whenever the header changes, written as
# - def:  the Windows DLL's module definition file, so that the DLL exports
#         exactly what the header promises, undecorated;
# - list: one C string literal a line ("name",), for programs that check the
#         export table against the header.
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

if(FORMAT STREQUAL "def")
  set(text "; Made from ${HEADER}: ${count} exports.\nLIBRARY ${LIBRARY}\nEXPORTS\n")
  foreach(name IN LISTS names)
    string(APPEND text "    ${name}\n")
  endforeach()
elseif(FORMAT STREQUAL "list")
  set(text "// Made from ${HEADER}: ${count} exports.\n")
  foreach(name IN LISTS names)
    string(APPEND text "\"${name}\",\n")
  endforeach()
else()
  message(FATAL_ERROR "FORMAT must be def or list, not '${FORMAT}'")
endif()

file(WRITE "${OUTPUT}" "${text}")
