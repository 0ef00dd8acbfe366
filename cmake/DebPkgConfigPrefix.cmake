# SPDX-License-Identifier: MIT
# CPack pre-build script. The installed .pc file finds its prefix from its
# own place so that any install prefix works; a Debian package has a fixed
# prefix, so there it is written out, keeping pkg-config's output free of
# "/usr/lib/pkgconfig/../.." paths that defeat its system-directory filter.
if(CPACK_GENERATOR STREQUAL "DEB")
  file(GLOB_RECURSE vesk_pc_files "${CPACK_TEMPORARY_DIRECTORY}/*/veskBSD.pc")
  foreach(pc IN LISTS vesk_pc_files)
    file(READ "${pc}" text)
    string(REGEX REPLACE "(^|\n)prefix=[^\n]*" "\\1prefix=${CPACK_PACKAGING_INSTALL_PREFIX}" text "${text}")
    file(WRITE "${pc}" "${text}")
  endforeach()
endif()
