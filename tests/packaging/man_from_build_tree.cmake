# SPDX-License-Identifier: MIT
cmake_policy(VERSION 3.25)
# Every man page of the build tree, link pages included, can be read before
# installing in the way README.md and docs/building.md show:
#   MANPATH=<build>/docs/man man NAME
# (man -l on a link page fails: its ".so man3/PAGE.3" is resolved from the
# directory man was started in, not from the man directory). DIR is
# <build>/docs/man, MAN the man program.
file(GLOB pages "${DIR}/man[1-8]/*.[1-8]")
if(NOT pages)
  message(FATAL_ERROR "no man pages in ${DIR}")
endif()
set(ENV{MANPATH} "${DIR}")
set(ENV{MANWIDTH} 80)
set(ENV{LC_ALL} C)
set(links 0)
foreach(page IN LISTS pages)
  get_filename_component(file "${page}" NAME)
  string(REGEX MATCH "^(.+)\\.([1-8])$" _ "${file}")
  set(name "${CMAKE_MATCH_1}")
  set(section "${CMAKE_MATCH_2}")
  file(READ "${page}" head LIMIT 16)
  if(head MATCHES "^\\.so ")
    math(EXPR links "${links} + 1")
  endif()
  execute_process(COMMAND "${MAN}" -P cat "${section}" "${name}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT err STREQUAL "" OR NOT out MATCHES "\nNAME\n")
    message(FATAL_ERROR "MANPATH=${DIR} man ${section} ${name} (status ${rc}):\n${err}\n${out}")
  endif()
endforeach()
list(LENGTH pages n)
message(STATUS "${n} pages (${links} link pages) read with MANPATH=${DIR}")
