# SPDX-License-Identifier: MIT
# Compiles SOURCE with COMPILER and FLAGS (a list) and passes when that
# fails with exactly one error outside SOURCE itself, whose text matches
# EXPECT: the consumer gets one clear message, not errors from inside the
# header. (Errors in SOURCE, where it uses what the header did not declare,
# are the consumer's own.)
execute_process(
  COMMAND ${COMPILER} ${FLAGS} -fsyntax-only ${SOURCE}
  RESULT_VARIABLE rc
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
set(all "${out}${err}")
if(rc EQUAL 0)
  message(FATAL_ERROR "compiling ${SOURCE} with ${FLAGS} succeeded; expected the error '${EXPECT}'")
endif()
string(REPLACE "\n" ";" lines "${all}")
set(outside 0)
set(matched 0)
foreach(line IN LISTS lines)
  if(line MATCHES "error:" AND NOT line MATCHES "^${SOURCE}:")
    math(EXPR outside "${outside} + 1")
    if(line MATCHES "${EXPECT}")
      set(matched 1)
    endif()
  endif()
endforeach()
if(NOT matched)
  message(FATAL_ERROR "no error outside ${SOURCE} says '${EXPECT}':\n${all}")
endif()
if(NOT outside EQUAL 1)
  message(FATAL_ERROR "${outside} errors outside ${SOURCE} instead of the one that says '${EXPECT}':\n${all}")
endif()
message(STATUS "one error from the header, as expected: ${EXPECT}")
