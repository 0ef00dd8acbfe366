# SPDX-License-Identifier: MIT
# CPack post-build script: the built packages are mended where CPack does
# otherwise than a Debian package build, and rebuilt with dpkg-deb from the
# same contents.
# - For a package with a shared library in /usr/lib/<multiarch>, CPack
#   writes a postinst and a postrm that only call ldconfig, with no way to
#   turn them off short of scripts of one's own (which would have nothing
#   else to do). The runtime package carries dpkg's ldconfig trigger
#   (debian/triggers, "activate-noawait ldconfig"), which refreshes the
#   loader's cache after every install and removal, so the calls are
#   redundant (lintian: maintscript-calls-ldconfig) and are taken out. A
#   maintainer script that does anything else fails the build, to be
#   looked at.
# - CPack's -dbgsym packages list their files in md5sums under the absolute
#   staging path, give the debug files the executable bit, and have no
#   documentation directory; as dh_strip and dh_installdocs make them, the
#   sums name the files relative to the root, the files are 0644, and
#   /usr/share/doc/<package>-dbgsym is a link to the directory of the
#   package the symbols are for (which the -dbgsym package depends on).
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
find_program(VESK_DPKG_DEB dpkg-deb REQUIRED)

function(vesk_drop_ldconfig_scripts tree name out)
  set(dropped "")
  foreach(script postinst postrm)
    set(path "${tree}/DEBIAN/${script}")
    if(NOT EXISTS "${path}")
      continue()
    endif()
    file(READ "${path}" text)
    if(NOT text MATCHES "^#!/bin/sh\n\nset -e\n\nif \\[ \"\\$1\" = \"(configure|remove)\" \\]; then\n\tldconfig\nfi\n$")
      message(FATAL_ERROR "${name}: a ${script} that does more than call ldconfig:\n${text}")
    endif()
    file(REMOVE "${path}")
    list(APPEND dropped ${script})
  endforeach()
  if(dropped AND NOT EXISTS "${tree}/DEBIAN/triggers")
    message(FATAL_ERROR "${name}: calls ldconfig but carries no ldconfig trigger")
  endif()
  if(dropped)
    list(JOIN dropped " and " dropped)
    message(STATUS "${name}: no ldconfig call in ${dropped} (the ldconfig trigger does it)")
  endif()
  set(${out} "${dropped}" PARENT_SCOPE)
endfunction()

function(vesk_mend_dbgsym tree name)
  file(STRINGS "${tree}/DEBIAN/control" package REGEX "^Package: ")
  string(REGEX REPLACE "^Package: " "" package "${package}")
  string(REGEX REPLACE "-dbgsym$" "" for_package "${package}")
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/usr/*")
  list(SORT files)
  set(sums "")
  foreach(file IN LISTS files)
    file(CHMOD "${tree}/${file}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(MD5 "${tree}/${file}" md5)
    string(APPEND sums "${md5}  ${file}\n")
  endforeach()
  file(WRITE "${tree}/DEBIAN/md5sums" "${sums}")
  file(MAKE_DIRECTORY "${tree}/usr/share/doc")
  file(CREATE_LINK "${for_package}" "${tree}/usr/share/doc/${package}" SYMBOLIC)
  message(STATUS "${name}: md5sums relative, debug files 0644, documentation of ${for_package}")
endfunction()

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.d?deb$")
    continue()
  endif()
  get_filename_component(name "${deb}" NAME)
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/mended/${name}")
  file(REMOVE_RECURSE "${tree}")
  file(MAKE_DIRECTORY "${tree}")
  execute_process(COMMAND ${VESK_DPKG_DEB} --raw-extract "${deb}" "${tree}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --raw-extract ${deb} failed")
  endif()
  set(changed OFF)
  if(deb MATCHES "\\.ddeb$")
    vesk_mend_dbgsym("${tree}" "${name}")
    set(changed ON)
  else()
    vesk_drop_ldconfig_scripts("${tree}" "${name}" dropped)
    if(dropped)
      set(changed ON)
    endif()
  endif()
  if(changed)
    execute_process(COMMAND ${VESK_DPKG_DEB} --root-owner-group -Zgzip --build "${tree}" "${deb}"
                    RESULT_VARIABLE rc OUTPUT_QUIET)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "dpkg-deb --build ${deb} failed")
    endif()
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
