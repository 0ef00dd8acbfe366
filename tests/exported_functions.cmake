# SPDX-License-Identifier: MIT
# Lists of the library's interface functions, for the scripts that compare
# them: check_exports.cmake (library against header) and
# docs/man/check_functions.cmake (man pages and the overview page veskBSD(3) against the library).

# vesk_exported_functions(LIB OUT): the dynamic symbols LIB defines, sorted,
# without the hooks that sanitizer runtimes add.
function(vesk_exported_functions lib out)
  execute_process(COMMAND nm -D --defined-only ${lib}
                  OUTPUT_VARIABLE nm_out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${lib}")
  endif()
  string(REGEX MATCHALL "[0-9a-f]+ [A-Za-z] [^\n]+" rows "${nm_out}")
  set(exported "")
  foreach(row IN LISTS rows)
    string(REGEX REPLACE "^[0-9a-f]+ ([A-Za-z]) (.+)$" "\\1;\\2" parts "${row}")
    list(GET parts 1 name)
    if(name MATCHES "^__(asan|ubsan|tsan|sanitizer|odr_asan)")
      continue()
    endif()
    list(APPEND exported ${name})
  endforeach()
  list(SORT exported)
  set(${out} "${exported}" PARENT_SCOPE)
endfunction()

# vesk_declared_functions(HEADER OUT): the functions HEADER declares with
# VESK_API, sorted.
function(vesk_declared_functions header out)
  file(READ ${header} text)
  string(REGEX MATCHALL "VESK_API[^;(]*[ *](vesk[A-Za-z]+)\\(" decls "${text}")
  set(declared "")
  foreach(d IN LISTS decls)
    string(REGEX REPLACE ".*[ *](vesk[A-Za-z]+)\\($" "\\1" n "${d}")
    list(APPEND declared ${n})
  endforeach()
  list(SORT declared)
  set(${out} "${declared}" PARENT_SCOPE)
endfunction()
