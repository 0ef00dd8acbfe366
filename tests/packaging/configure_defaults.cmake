# SPDX-License-Identifier: MIT
cmake_policy(VERSION 3.25)
# What a configure of SOURCE_DIR decides when it is not told, each case in a
# fresh tree under WORK (GENERATOR: the single-config generator to use):
#   - no build type: RelWithDebInfo, said in one status line, and -O2 on the
#     library's compile line; a second configure keeps it without the line;
#   - a type given on the command line (Debug, or empty) or in the
#     environment's CMAKE_BUILD_TYPE is kept, and nothing is said;
#   - a multi-config generator and a parent project that adds this one
#     choose for themselves;
#   - GoogleTest missing: the configure goes on without the tests and says
#     so in one line that names the package; -DVESK_BUILD_TESTS=ON makes
#     it an error that names it too.
include(${CMAKE_CURRENT_LIST_DIR}/run_command.cmake)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(lean -DVESK_MAN=OFF -DVESK_BUILD_BENCH=OFF -DVESK_BUILD_EXAMPLES=OFF -DVESK_BUILD_TOOLS=OFF)
set(no_tests ${lean} -DVESK_BUILD_TESTS=OFF)
set(tools -G "${GENERATOR}")
foreach(tool MAKE_PROGRAM C_COMPILER CXX_COMPILER)
  if(${tool})
    list(APPEND tools "-DCMAKE_${tool}=${${tool}}")
  endif()
endforeach()
set(said_default "No build type given: RelWithDebInfo")

# configure(NAME ARGS...): configures SOURCE_DIR into WORK/NAME; its output
# in configure_output.
function(configure name)
  run(${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK}/${name}" ${ARGN})
  set(configure_output "${run_output}" PARENT_SCOPE)
endfunction()

function(cached_type build out)
  file(STRINGS "${build}/CMakeCache.txt" line REGEX "^CMAKE_BUILD_TYPE:")
  string(REGEX REPLACE "^[^=]*=" "" type "${line}")
  set(${out} "${type}" PARENT_SCOPE)
endfunction()

# expect_lines(TEXT REGEX N WHAT): N lines of TEXT match REGEX.
function(expect_lines text regex n what)
  string(REPLACE ";" "," text "${text}") # each match is a list element
  string(REGEX MATCHALL "[^\n]*${regex}[^\n]*" found "${text}")
  list(LENGTH found count)
  if(NOT count EQUAL n)
    message(FATAL_ERROR "${what}: ${count} lines match '${regex}', not ${n}:\n${text}")
  endif()
endfunction()

function(expect_type name want)
  cached_type("${WORK}/${name}" type)
  if(NOT type STREQUAL want)
    message(FATAL_ERROR "${name}: CMAKE_BUILD_TYPE is '${type}', not '${want}'")
  endif()
endfunction()

# No type: RelWithDebInfo, one line, an optimised compile line.
configure(none ${tools} ${no_tests})
expect_lines("${configure_output}" "${said_default}" 1 "no build type")
expect_type(none RelWithDebInfo)
file(READ "${WORK}/none/compile_commands.json" db)
if(NOT db MATCHES "-O2[^\"]*src/veskBSD\\.cpp")
  message(FATAL_ERROR "no -O2 on the library's compile line:\n${db}")
endif()
configure(none)
expect_lines("${configure_output}" "${said_default}" 0 "the second configure")
expect_type(none RelWithDebInfo)

# Given types are kept, whatever they are.
configure(debug ${tools} ${no_tests} -DCMAKE_BUILD_TYPE=Debug)
expect_lines("${configure_output}" "No build type" 0 "Debug given")
expect_type(debug Debug)
configure(empty ${tools} ${no_tests} -DCMAKE_BUILD_TYPE=)
expect_lines("${configure_output}" "No build type" 0 "an empty type given")
expect_type(empty "")
set(ENV{CMAKE_BUILD_TYPE} MinSizeRel)
configure(environment ${tools} ${no_tests})
unset(ENV{CMAKE_BUILD_TYPE})
expect_lines("${configure_output}" "No build type" 0 "CMAKE_BUILD_TYPE in the environment")
expect_type(environment MinSizeRel)

# A multi-config generator: the type is chosen at build time.
if(GENERATOR STREQUAL "Ninja")
  configure(multi -G "Ninja Multi-Config" ${no_tests})
  expect_lines("${configure_output}" "No build type" 0 "Ninja Multi-Config")
endif()

# A parent project's empty type stays its own.
set(parent "${WORK}/parent-source")
file(WRITE "${parent}/CMakeLists.txt"
  "cmake_minimum_required(VERSION 3.25)\nproject(parent LANGUAGES C CXX)\n"
  "add_subdirectory(\"${SOURCE_DIR}\" veskBSD)\n")
run(${CMAKE_COMMAND} -S "${parent}" -B "${WORK}/parent" ${tools})
expect_lines("${run_output}" "No build type" 0 "as a subproject")
expect_type(parent "")

# GoogleTest missing (as if not installed): on without the tests, one line.
configure(no-gtest ${tools} ${lean} -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON)
expect_lines("${configure_output}" "GoogleTest|GTest" 1 "GoogleTest missing")
expect_lines("${configure_output}" "GoogleTest not found: the tests are not built \\(apt-get install libgtest-dev" 1
             "GoogleTest missing")
if(EXISTS "${WORK}/no-gtest/tests")
  message(FATAL_ERROR "without GoogleTest the tests were configured anyway")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK}/no-gtest-asked" ${tools} ${lean}
                        -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DVESK_BUILD_TESTS=ON
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc EQUAL 0 OR NOT out MATCHES "GoogleTest is not found" OR NOT out MATCHES "apt-get install[ \n]+libgtest-dev")
  message(FATAL_ERROR "VESK_BUILD_TESTS=ON without GoogleTest (status ${rc}):\n${out}")
endif()
message(STATUS "no type: RelWithDebInfo, said once; given types kept; no GoogleTest: one line")
