# SPDX-License-Identifier: MIT
cmake_policy(VERSION 3.25)
# scdoc reads the page on standard input and writes roff on standard output.
# The output's directory (man1, man3) is made here: Ninja makes the
# directories of a command's outputs, Make does not.
# A page's title line names the release as @VERSION@, filled in here.
get_filename_component(dir "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${dir}")
file(READ "${IN}" text)
string(REPLACE "@VERSION@" "${VERSION}" text "${text}")
file(WRITE "${OUT}.scd" "${text}")
execute_process(COMMAND ${SCDOC} INPUT_FILE ${OUT}.scd OUTPUT_FILE ${OUT}.tmp
                ERROR_VARIABLE err RESULT_VARIABLE rc)
file(REMOVE ${OUT}.scd)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUT}.tmp)
  if(err STREQUAL "")
    set(err "exit status ${rc}")
  endif()
  message(FATAL_ERROR "scdoc failed on ${IN}: ${err}")
endif()
file(RENAME ${OUT}.tmp ${OUT})
