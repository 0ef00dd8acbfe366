# SPDX-License-Identifier: MIT
# Configures, builds and runs one consumer project against the tree that
# packaging_install put in PREFIX, and checks that the program loads the
# library from there.
file(REMOVE_RECURSE "${CONSUMER_BINARY}")

include(${CMAKE_CURRENT_LIST_DIR}/run_command.cmake)

# Only the installed tree may answer: no pkg-config files from the system.
# SYSROOT, if given, is where a tree meant for / was unpacked (a package's
# files); pkg-config then puts it in front of the paths it reports.
set(ENV{PKG_CONFIG_LIBDIR} "${PREFIX}/${LIBDIR}/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
if(SYSROOT)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "${SYSROOT}")
endif()

set(options --no-warn-unused-cli -DCMAKE_BUILD_TYPE=Release "-DCMAKE_PREFIX_PATH=${PREFIX}"
    "-DCMAKE_C_FLAGS=${FLAGS}" "-DCMAKE_CXX_FLAGS=${FLAGS}")
if(GENERATOR)
  list(APPEND options -G "${GENERATOR}")
endif()
foreach(tool MAKE_PROGRAM C_COMPILER CXX_COMPILER)
  if(${tool})
    list(APPEND options "-DCMAKE_${tool}=${${tool}}")
  endif()
endforeach()
run(${CMAKE_COMMAND} -S "${CONSUMER_SOURCE}" -B "${CONSUMER_BINARY}" ${options})
message(STATUS "${run_output}")
run(${CMAKE_COMMAND} --build "${CONSUMER_BINARY}")

get_filename_component(name "${CONSUMER_SOURCE}" NAME)
set(program "${CONSUMER_BINARY}/${name}")

# The dynamic loader's own account of what it maps, as ldd gives it.
set(ENV{LD_TRACE_LOADED_OBJECTS} 1)
run("${program}")
unset(ENV{LD_TRACE_LOADED_OBJECTS})
string(REGEX MATCH "libveskBSD\\.so\\.1 => ([^ ]+)" found "${run_output}")
if(found)
  file(REAL_PATH "${CMAKE_MATCH_1}" loaded)
endif()
file(REAL_PATH "${PREFIX}/${LIBDIR}/libveskBSD.so.1" installed)
if(NOT found OR NOT loaded STREQUAL installed)
  message(FATAL_ERROR "${name} does not load the installed library:\n${run_output}")
endif()

run("${program}")
message(STATUS "${run_output}")
