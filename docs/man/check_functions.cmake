# SPDX-License-Identifier: MIT
cmake_policy(VERSION 3.25)
# The functions that the section 3 man pages document (a page per function
# or a link page per further name, in MAN_DIR) must be exactly the ones the
# library LIB exports, and so must the functions of README's API table.
include(${EXPORTS_SCRIPT})
vesk_exported_functions(${LIB} exported)

file(GLOB pages RELATIVE ${MAN_DIR} ${MAN_DIR}/vesk*.3)
set(documented "")
foreach(page IN LISTS pages)
  string(REGEX REPLACE "\\.3$" "" name "${page}")
  # veskBSD(3) is the overview, not a function.
  if(name MATCHES "^vesk[A-Z][A-Za-z]*$" AND NOT name STREQUAL "veskBSD")
    list(APPEND documented ${name})
  endif()
endforeach()
list(SORT documented)

# Rows of the API table start with the function in backquotes.
file(STRINGS ${README} rows REGEX "^\\| `[^`]*vesk[A-Z][A-Za-z]*\\(")
set(tabled "")
foreach(row IN LISTS rows)
  string(REGEX MATCH "^\\| `[^`]*(vesk[A-Z][A-Za-z]*)\\(" _ "${row}")
  list(APPEND tabled ${CMAKE_MATCH_1})
endforeach()
list(REMOVE_DUPLICATES tabled)
list(SORT tabled)

set(problems "")
foreach(kind documented tabled)
  set(missing "")
  foreach(name IN LISTS exported)
    if(NOT name IN_LIST ${kind})
      list(APPEND missing ${name})
    endif()
  endforeach()
  set(extra "")
  foreach(name IN LISTS ${kind})
    if(NOT name IN_LIST exported)
      list(APPEND extra ${name})
    endif()
  endforeach()
  if(missing OR extra)
    string(APPEND problems "${kind}: missing [${missing}], not exported [${extra}]\n")
  endif()
endforeach()
if(problems)
  message(FATAL_ERROR "man pages (documented) or README's API table (tabled) differ "
                      "from the library's exports:\n${problems}")
endif()
list(LENGTH exported n)
message(STATUS "${n} exported functions, each with a man page and a README row")
