# SPDX-License-Identifier: MIT
cmake_policy(VERSION 3.25)
# The functions that the section 3 man pages document (a page per function
# or a link page per further name, in MAN_DIR) must be exactly the ones the
# library LIB exports, and so must the functions that the overview page
# veskBSD(3) (its source OVERVIEW) lists by group.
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

# The overview page lists every function under the page of its group,
# between "The functions come in groups" and its next section.
file(READ ${OVERVIEW} overview)
string(FIND "${overview}" "The functions come in groups" start)
if(start EQUAL -1)
  message(FATAL_ERROR "${OVERVIEW} has no list of functions (\"The functions come in groups\")")
endif()
string(SUBSTRING "${overview}" ${start} -1 overview)
string(FIND "${overview}" "\n# " end)
string(SUBSTRING "${overview}" 0 ${end} overview)
string(REGEX MATCHALL "\\*vesk[A-Z][A-Za-z]*\\*" listed "${overview}")
list(TRANSFORM listed REPLACE "\\*" "")
list(REMOVE_DUPLICATES listed)
list(SORT listed)

set(problems "")
foreach(kind documented listed)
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
  message(FATAL_ERROR "man pages (documented) or veskBSD(3)'s list of functions (listed) "
                      "differ from the library's exports:\n${problems}")
endif()
list(LENGTH exported n)
message(STATUS "${n} exported functions, each with a man page and a place in veskBSD(3)'s list")
