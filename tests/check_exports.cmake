# SPDX-License-Identifier: MIT
# Compares the dynamic symbols the library defines with the functions that
# the public header declares: nothing missing, nothing extra.
execute_process(COMMAND nm -D --defined-only ${LIB}
                OUTPUT_VARIABLE nm_out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REGEX MATCHALL "[0-9a-f]+ [A-Za-z] [^\n]+" rows "${nm_out}")
set(exported "")
foreach(row IN LISTS rows)
  string(REGEX REPLACE "^[0-9a-f]+ ([A-Za-z]) (.+)$" "\\1;\\2" parts "${row}")
  list(GET parts 0 kind)
  list(GET parts 1 name)
  # Sanitizer builds add their runtime's hooks; they are not the interface.
  if(name MATCHES "^__(asan|ubsan|tsan|sanitizer|odr_asan)")
    continue()
  endif()
  list(APPEND exported ${name})
endforeach()
list(SORT exported)

file(READ ${HEADER} header)
string(REGEX MATCHALL "VESK_API[^;(]*[ *](vesk[A-Za-z]+)\\(" decls "${header}")
set(declared "")
foreach(d IN LISTS decls)
  string(REGEX REPLACE ".*[ *](vesk[A-Za-z]+)\\($" "\\1" n "${d}")
  list(APPEND declared ${n})
endforeach()
list(SORT declared)

if(NOT exported STREQUAL declared)
  message(FATAL_ERROR "exports differ from the header\n exported: ${exported}\n declared: ${declared}")
endif()
list(LENGTH declared n)
message(STATUS "${n} functions exported, as declared")
