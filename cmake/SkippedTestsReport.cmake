# SPDX-License-Identifier: MIT
# CTest's summary names a skipped test but not why it was skipped. After
# every run in this build tree, CTest runs cmake/skipped_tests.awk over the
# run's log, which prints each skipped test with the reason the test gave,
# last in the output. Only for the top-level build tree, where CTest reads
# CTestCustom.cmake.
if(NOT PROJECT_BINARY_DIR STREQUAL CMAKE_BINARY_DIR)
  return()
endif()
find_program(VESK_AWK NAMES awk mawk gawk)
if(NOT VESK_AWK)
  return()
endif()
set(vesk_test_log_dir ${PROJECT_BINARY_DIR}/Testing/Temporary)
# A post-test command is split at white space: the paths are quoted.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/CTestCustom.cmake CONTENT [[
# Written by cmake/SkippedTestsReport.cmake.
set(CTEST_CUSTOM_POST_TEST "\"@VESK_AWK@\" -f \"@CMAKE_CURRENT_LIST_DIR@/skipped_tests.awk\" \"@vesk_test_log_dir@/LastTest.log.tmp\"")
# A skipped test counts as passed, whose output CTest would cut at 1 KiB;
# the reason may come last.
set(CTEST_CUSTOM_MAXIMUM_PASSED_TEST_OUTPUT_SIZE 65536)
]] @ONLY)
