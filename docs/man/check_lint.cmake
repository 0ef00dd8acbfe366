# SPDX-License-Identifier: MIT
# Renders each of PAGES with groff's man macros and every warning turned on
# (groff -ww -z -man, what man -l --warnings does), the source read as UTF-8
# as man does (-Kutf8: pages may hold characters such as the minus sign),
# from DIR so that link pages (.so man3/x.3) resolve. Any message fails the
# check.
if(NOT GROFF)
  message(FATAL_ERROR "groff not found (apt-get install groff-base)")
endif()
set(failures "")
foreach(page IN LISTS PAGES)
  execute_process(COMMAND ${GROFF} -Kutf8 -ww -z -man ${page} WORKING_DIRECTORY ${DIR}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
    string(APPEND failures "${page} (exit ${rc}):\n${out}${err}\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "groff warns:\n${failures}")
endif()
list(LENGTH PAGES n)
message(STATUS "${n} page(s) render without warnings")
