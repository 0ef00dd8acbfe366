# SPDX-License-Identifier: MIT
# scdoc reads the page on standard input and writes roff on standard output.
# The output's directory (man1, man3) is made here: Ninja makes the
# directories of a command's outputs, Make does not.
get_filename_component(dir "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${dir}")
execute_process(COMMAND ${SCDOC} INPUT_FILE ${IN} OUTPUT_FILE ${OUT}.tmp
                ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUT}.tmp)
  if(err STREQUAL "")
    set(err "exit status ${rc}")
  endif()
  message(FATAL_ERROR "scdoc failed on ${IN}: ${err}")
endif()
file(RENAME ${OUT}.tmp ${OUT})
