# SPDX-License-Identifier: MIT
# Installs the build tree into a fresh PREFIX and checks the layout that
# users and packagers rely on.
file(REMOVE_RECURSE "${PREFIX}" "${PREFIX}-runtime")

include(${CMAKE_CURRENT_LIST_DIR}/run_command.cmake)

function(expect_file path)
  if(NOT EXISTS "${path}" OR IS_SYMLINK "${path}" OR IS_DIRECTORY "${path}")
    message(FATAL_ERROR "missing regular file: ${path}")
  endif()
endfunction()

function(expect_link path target)
  if(NOT IS_SYMLINK "${path}")
    message(FATAL_ERROR "not a symbolic link: ${path}")
  endif()
  file(READ_SYMLINK "${path}" points_to)
  if(NOT points_to STREQUAL target)
    message(FATAL_ERROR "${path} points to ${points_to}, expected ${target}")
  endif()
endfunction()

function(expect_absent path)
  if(EXISTS "${path}" OR IS_SYMLINK "${path}")
    message(FATAL_ERROR "should not be installed: ${path}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --config "${CONFIG}" --prefix "${PREFIX}")

set(lib "${PREFIX}/${LIBDIR}")
set(inc "${PREFIX}/${INCLUDEDIR}")
expect_file("${lib}/libveskBSD.so.${VERSION}")
expect_link("${lib}/libveskBSD.so.1" libveskBSD.so.${VERSION})
expect_link("${lib}/libveskBSD.so" libveskBSD.so.1)
foreach(header vesk.h vesk.hpp)
  expect_file("${inc}/${header}")
  run(${CMAKE_COMMAND} -E compare_files "${SOURCE_DIR}/src/${header}" "${inc}/${header}")
endforeach()
foreach(f veskBSDConfig.cmake veskBSDConfigVersion.cmake veskBSDTargets.cmake)
  expect_file("${lib}/cmake/veskBSD/${f}")
endforeach()
expect_file("${lib}/pkgconfig/veskBSD.pc")

# Programs record the SONAME, so it must carry the major version.
run("${OBJDUMP}" -p "${lib}/libveskBSD.so.${VERSION}")
if(NOT run_output MATCHES "SONAME +libveskBSD\\.so\\.1\n")
  message(FATAL_ERROR "SONAME is not libveskBSD.so.1:\n${run_output}")
endif()

# The installed tool starts without help from the environment: its run path
# leads from bin/ to the installed library, whatever the prefix.
if(TOOL)
  set(vesk "${PREFIX}/${BINDIR}/vesk")
  expect_file("${vesk}")
  run("${OBJDUMP}" -p "${vesk}")
  if(NOT run_output MATCHES "RUNPATH +\\$ORIGIN/")
    message(FATAL_ERROR "installed vesk has no $ORIGIN-relative run path:\n${run_output}")
  endif()
  set(ENV{LD_LIBRARY_PATH} "")
  run("${vesk}" --version)
  message(STATUS "installed vesk --version: ${run_output}")
endif()

# The man pages, when they were built: every section 3 page with the
# development files, vesk(1) with the tool.
if(MAN_PAGES)
  foreach(page IN LISTS MAN_PAGES)
    get_filename_component(name "${page}" NAME)
    string(REGEX REPLACE ".*\\.([1-8])$" "\\1" section "${name}")
    expect_file("${PREFIX}/${MANDIR}/man${section}/${name}")
  endforeach()
endif()

# Nothing in the installed files may point back into the build or source tree.
file(GLOB_RECURSE text_files "${lib}/cmake/*" "${lib}/pkgconfig/*")
foreach(f IN LISTS text_files)
  file(READ "${f}" text)
  foreach(tree "${BUILD_DIR}" "${SOURCE_DIR}")
    string(FIND "${text}" "${tree}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${f} refers to ${tree}")
    endif()
  endforeach()
endforeach()

# The run-time component alone is what a program needs: the library and its
# SONAME link, not the development files.
set(rt "${PREFIX}-runtime")
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --config "${CONFIG}" --prefix "${rt}" --component Runtime)
expect_file("${rt}/${LIBDIR}/libveskBSD.so.${VERSION}")
expect_link("${rt}/${LIBDIR}/libveskBSD.so.1" libveskBSD.so.${VERSION})
expect_absent("${rt}/${LIBDIR}/libveskBSD.so")
expect_absent("${rt}/${INCLUDEDIR}/vesk.h")
expect_absent("${rt}/${LIBDIR}/pkgconfig/veskBSD.pc")
file(REMOVE_RECURSE "${rt}")
message(STATUS "installed tree in ${PREFIX} is complete")
