# SPDX-License-Identifier: MIT
cmake_policy(VERSION 3.25)
# Builds the C echo consumer (consumers/c_echo) by one ROAD, runs it, and
# checks what the consumer got from the library:
#   subdirectory, fetchcontent   the source tree SOURCE_DIR with the default
#                                options (only the library is built; no
#                                GoogleTest needed)
#   find_package, pkgconfig      the install in PREFIX
#   static                       SOURCE_DIR built with BUILD_SHARED_LIBS=OFF,
#                                installed, and the program linked against
#                                the archive with `pkg-config --static`
# In every road the program's own compile line carries none of the
# library's warning flags, and the program runs (an echo over loopback).
include(${CMAKE_CURRENT_LIST_DIR}/run_command.cmake)
set(consumer_source ${CMAKE_CURRENT_LIST_DIR}/consumers/c_echo)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

set(tools "")
if(GENERATOR)
  list(APPEND tools -G "${GENERATOR}")
endif()
foreach(tool MAKE_PROGRAM C_COMPILER CXX_COMPILER)
  if(${tool})
    list(APPEND tools "-DCMAKE_${tool}=${${tool}}")
  endif()
endforeach()

# Only the given install may answer pkg-config, none of the system's.
function(use_pkgconfig_of prefix)
  set(ENV{PKG_CONFIG_LIBDIR} "${prefix}/${LIBDIR}/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endfunction()

# The compile line of c_echo's main.c, from the consumer's compile database.
function(check_consumer_flags build)
  file(READ "${build}/compile_commands.json" db)
  string(REGEX MATCH "\"command\": \"[^\"]*\",[^}]*\"file\": \"[^\"]*consumers/c_echo/main\\.c\"" entry "${db}")
  if(NOT entry)
    message(FATAL_ERROR "no compile command for main.c in ${build}/compile_commands.json")
  endif()
  foreach(flag -Werror -Wshadow -Wpedantic -Wall -Wextra -Wconversion)
    string(FIND "${entry}" "${flag}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "the library's ${flag} reached the consumer:\n${entry}")
    endif()
  endforeach()
endfunction()

function(run_echo program)
  run("${program}")
  if(NOT run_output MATCHES "echo over loopback ok")
    message(FATAL_ERROR "${program} printed:\n${run_output}")
  endif()
  message(STATUS "${ROAD}: ${run_output}")
endfunction()

if(ROAD STREQUAL "static")
  # The library alone, static, installed into a prefix of its own.
  set(lib_build "${WORK}/lib")
  set(prefix "${WORK}/prefix")
  run(${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${lib_build}" ${tools} -DCMAKE_BUILD_TYPE=Release
      -DBUILD_SHARED_LIBS=OFF -DVESK_BUILD_TESTS=OFF -DVESK_BUILD_BENCH=OFF
      -DVESK_BUILD_EXAMPLES=OFF -DVESK_BUILD_TOOLS=OFF -DVESK_MAN=OFF)
  run(${CMAKE_COMMAND} --build "${lib_build}")
  run(${CMAKE_COMMAND} --install "${lib_build}" --prefix "${prefix}")
  if(EXISTS "${prefix}/${LIBDIR}/libveskBSD.so")
    message(FATAL_ERROR "a static build installed a shared library")
  endif()
  use_pkgconfig_of("${prefix}")
  run(pkg-config --static --cflags --libs veskBSD)
  string(STRIP "${run_output}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  if(NOT "-pthread" IN_LIST flags)
    message(FATAL_ERROR "pkg-config --static does not give Libs.private (-pthread): ${flags}")
  endif()
  set(program "${WORK}/c_echo")
  run("${C_COMPILER}" -std=c99 -o "${program}" "${consumer_source}/main.c" ${flags})
  run(readelf -d "${program}")
  if(run_output MATCHES "libveskBSD")
    message(FATAL_ERROR "the static program still needs a shared libveskBSD:\n${run_output}")
  endif()
  run_echo("${program}")
  return()
endif()

set(build "${WORK}/build")
set(options -DCMAKE_BUILD_TYPE=Release "-DVESK_ROAD=${ROAD}")
if(ROAD MATCHES "^(subdirectory|fetchcontent)$")
  list(APPEND options "-DVESK_SOURCE=${SOURCE_DIR}")
  # FetchContent must not reach out for anything.
  list(APPEND options -DFETCHCONTENT_FULLY_DISCONNECTED=OFF -DFETCHCONTENT_UPDATES_DISCONNECTED=ON)
else()
  list(APPEND options "-DCMAKE_PREFIX_PATH=${PREFIX}" "-DCMAKE_C_FLAGS=${FLAGS}")
  use_pkgconfig_of("${PREFIX}")
endif()
run(${CMAKE_COMMAND} -S "${consumer_source}" -B "${build}" ${tools} ${options})
set(configure_output "${run_output}")
if(configure_output MATCHES "GTest|GoogleTest")
  message(FATAL_ERROR "the consumer's configure looked for GoogleTest:\n${configure_output}")
endif()
run(${CMAKE_COMMAND} --build "${build}")
check_consumer_flags("${build}")
if(ROAD MATCHES "^(subdirectory|fetchcontent)$")
  # Only the library was built for the consumer: no tests, tools or examples.
  foreach(piece vesk echo_server tests bench)
    if(EXISTS "${build}/veskBSD/${piece}" OR EXISTS "${build}/_deps/veskbsd-build/${piece}")
      message(FATAL_ERROR "the subproject built ${piece}")
    endif()
  endforeach()
endif()
run_echo("${build}/c_echo")
