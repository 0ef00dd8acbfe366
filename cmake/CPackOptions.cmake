# SPDX-License-Identifier: MIT
# Read by cpack at packaging time, so the checks below concern the machine
# that builds the packages rather than the one that configured the tree.
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(VESK_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT VESK_DPKG_SHLIBDEPS)
    message(FATAL_ERROR "dpkg-shlibdeps (package dpkg-dev) is needed to work out the packages' dependencies")
  endif()
  # The tool links the library of the runtime package staged beside it in the
  # same run (dpkg-shlibdeps runs in each component's staging directory).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
      "../Runtime${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_VESK_LIBDIR}")
endif()
