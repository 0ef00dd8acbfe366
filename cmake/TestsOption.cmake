# SPDX-License-Identifier: MIT
# Turns VESK_BUILD_TESTS (AUTO, ON or OFF) into ON or OFF for the rest of
# this configure, as a normal variable over the cached choice, so that every
# directory's if(VESK_BUILD_TESTS) sees the outcome:
#   AUTO  the tests when GoogleTest is found and the library is the shared
#         one; otherwise one status line says why they are left out
#   ON    the same needs, and a missing one is an error
if(NOT VESK_BUILD_TESTS)
  set(VESK_BUILD_TESTS OFF)
  return()
endif()
set(vesk_tests_asked ON)
if(VESK_BUILD_TESTS STREQUAL "AUTO")
  set(vesk_tests_asked OFF)
endif()
set(VESK_BUILD_TESTS ON)

get_target_property(vesk_tests_library_type veskBSD TYPE)
if(NOT vesk_tests_library_type STREQUAL "SHARED_LIBRARY")
  if(vesk_tests_asked)
    message(FATAL_ERROR "The tests need the shared library: configure with BUILD_SHARED_LIBS=ON "
                        "or VESK_BUILD_TESTS=OFF")
  endif()
  message(STATUS "The library is static: the tests, which need the shared one, are not built")
  set(VESK_BUILD_TESTS OFF)
  return()
endif()

find_package(GTest QUIET)
if(NOT GTest_FOUND)
  if(vesk_tests_asked)
    message(FATAL_ERROR "VESK_BUILD_TESTS=ON but GoogleTest is not found "
                        "(apt-get install libgtest-dev libgmock-dev)")
  endif()
  message(STATUS "GoogleTest not found: the tests are not built (apt-get install libgtest-dev "
                 "libgmock-dev; -DVESK_BUILD_TESTS=ON makes this an error)")
  set(VESK_BUILD_TESTS OFF)
endif()
