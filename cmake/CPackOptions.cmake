# SPDX-License-Identifier: MIT
# Read by cpack at packaging time, so the check below concerns the machine
# that builds the package rather than the one that configured the tree.
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(VESK_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(VESK_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
  endif()
endif()
