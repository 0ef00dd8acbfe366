# SPDX-License-Identifier: MIT
# Compiles SOURCE with COMPILER and FLAGS (a list) twice: as it is, which
# must succeed, and with -DDEFINE, which must fail, every error being in
# SOURCE itself and one of them matching EXPECT. So the use that DEFINE
# switches on is what the header refuses, and refuses at the consumer's
# line rather than deep inside the header.
execute_process(
  COMMAND ${COMPILER} ${FLAGS} -fsyntax-only ${SOURCE}
  RESULT_VARIABLE rc
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "compiling ${SOURCE} without -D${DEFINE} failed:\n${out}${err}")
endif()
execute_process(
  COMMAND ${COMPILER} ${FLAGS} -D${DEFINE} -fsyntax-only ${SOURCE}
  RESULT_VARIABLE rc
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
set(all "${out}${err}")
if(rc EQUAL 0)
  message(FATAL_ERROR "compiling ${SOURCE} with -D${DEFINE} succeeded; expected the error '${EXPECT}'")
endif()
string(REPLACE "\n" ";" lines "${all}")
set(matched 0)
foreach(line IN LISTS lines)
  if(line MATCHES "error:")
    if(NOT line MATCHES "^${SOURCE}:")
      message(FATAL_ERROR "an error outside ${SOURCE}:\n${all}")
    endif()
    if(line MATCHES "${EXPECT}")
      set(matched 1)
    endif()
  endif()
endforeach()
if(NOT matched)
  message(FATAL_ERROR "no error in ${SOURCE} says '${EXPECT}':\n${all}")
endif()
message(STATUS "refused at the consumer's line, as expected: ${EXPECT}")
