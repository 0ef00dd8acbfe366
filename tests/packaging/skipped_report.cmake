# SPDX-License-Identifier: MIT
cmake_policy(VERSION 3.25)
# The end of a test run names every skipped test with its reason
# (cmake/SkippedTestsReport.cmake): a small project in WORK with one test
# of each way this project's tests skip, one that passes and one that
# fails, run by CTest with GENERATOR; its output must end with the list.
include(${CMAKE_CURRENT_LIST_DIR}/run_command.cmake)
file(REMOVE_RECURSE "${WORK}")
set(project "${WORK}/source")
file(WRITE "${project}/CMakeLists.txt" [=[
cmake_minimum_required(VERSION 3.25)
project(skips NONE)
enable_testing()
include(@SOURCE_DIR@/cmake/SkippedTestsReport.cmake)
# GoogleTest's GTEST_SKIP() as gtest_discover_tests sees it.
add_test(NAME Suite.GoogleTestSkip COMMAND sh -c "printf '[ RUN      ] Suite.GoogleTestSkip\ntest.cpp:12: Skipped\nnft (nftables) is not installed\n[  SKIPPED ] Suite.GoogleTestSkip (1 ms)\n'")
set_tests_properties(Suite.GoogleTestSkip PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
# A shell test's skip(): its reason, then exit 77.
add_test(NAME script_skip COMMAND sh -c "echo working; echo 'SKIP: needs root for a network namespace'; exit 77")
set_tests_properties(script_skip PROPERTIES SKIP_RETURN_CODE 77)
# A CMake script's "-- SKIP: " status line.
add_test(NAME road_skip COMMAND sh -c "echo '-- SKIP: git is not installed'; echo '-- done'")
set_tests_properties(road_skip PROPERTIES SKIP_REGULAR_EXPRESSION "-- SKIP: ")
add_test(NAME passes COMMAND sh -c "echo 'SKIP: a word in the middle'; echo fine")
add_test(NAME fails COMMAND sh -c "echo broken; exit 1")
]=])
file(READ "${project}/CMakeLists.txt" text)
string(REPLACE "@SOURCE_DIR@" "${SOURCE_DIR}" text "${text}")
file(WRITE "${project}/CMakeLists.txt" "${text}")
run(${CMAKE_COMMAND} -S "${project}" -B "${WORK}/build" -G "${GENERATOR}")
execute_process(COMMAND ${CMAKE_CTEST_COMMAND} --test-dir "${WORK}/build"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
set(want "Skipped (3), and why:
	Suite.GoogleTestSkip: nft (nftables) is not installed
	road_skip: git is not installed
	script_skip: needs root for a network namespace
")
string(FIND "${out}" "${want}" at)
string(LENGTH "${out}" length)
string(LENGTH "${want}" want_length)
math(EXPR end "${at} + ${want_length}")
if(at EQUAL -1)
  message(FATAL_ERROR "the run does not list the skipped tests as wanted:\n${want}\nit printed:\n${out}")
endif()
# Only CTest's closing lines about the failure may come after it.
string(SUBSTRING "${out}" ${end} -1 after)
string(REGEX REPLACE "Errors while running CTest\n|Output from these tests are in: [^\n]*\n|Use \"--rerun-failed[^\n]*\n" "" after "${after}")
if(NOT after STREQUAL "")
  message(FATAL_ERROR "the list of skipped tests is not at the end; after it:\n${after}")
endif()
message(STATUS "the run ends with the three skipped tests and their reasons")
