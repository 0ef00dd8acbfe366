# Configures, builds and runs one consumer project against the tree that
# packaging_install put in PREFIX, and checks that the program loads the
# library from there.
file(REMOVE_RECURSE "${CONSUMER_BINARY}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

# Only the installed tree may answer: no pkg-config files from the system.
set(ENV{PKG_CONFIG_LIBDIR} "${PREFIX}/${LIBDIR}/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

run(${CMAKE_COMMAND} -S "${CONSUMER_SOURCE}" -B "${CONSUMER_BINARY}"
    -G "${GENERATOR}" -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    "-DCMAKE_C_FLAGS=${FLAGS}" "-DCMAKE_CXX_FLAGS=${FLAGS}"
    "-DCMAKE_PREFIX_PATH=${PREFIX}" -DCMAKE_BUILD_TYPE=Release)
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
