# SPDX-License-Identifier: MIT
# Installation of the library for other projects: the shared object with its
# SONAME links, the C and C++ headers, a CMake package
# (find_package(veskBSD CONFIG) gives veskBSD::veskBSD), a pkg-config file,
# and a Debian package through CPack. Paths follow GNUInstallDirs.
include(CMakePackageConfigHelpers)

set(VESK_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/veskBSD)
set(VESK_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# libveskBSD.so.1.0.0 and its SONAME link libveskBSD.so.1 are what programs
# need at run time; the plain libveskBSD.so link and the headers are for
# building against it.
install(TARGETS veskBSD EXPORT veskBSDTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT Runtime NAMELINK_COMPONENT Development
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)

install(EXPORT veskBSDTargets
  NAMESPACE veskBSD::
  FILE veskBSDTargets.cmake
  DESTINATION ${VESK_CMAKE_PACKAGE_DIR}
  COMPONENT Development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/veskBSDConfig.cmake.in
  ${PROJECT_BINARY_DIR}/veskBSDConfig.cmake
  INSTALL_DESTINATION ${VESK_CMAKE_PACKAGE_DIR})
# The interface is stable within a major version, as the SONAME says.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/veskBSDConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/veskBSDConfig.cmake
              ${PROJECT_BINARY_DIR}/veskBSDConfigVersion.cmake
  DESTINATION ${VESK_CMAKE_PACKAGE_DIR}
  COMPONENT Development)

# The .pc file finds its prefix from its own place, so the tree can be
# installed under any prefix (cmake --install --prefix, DESTDIR, CPack).
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(VESK_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH vesk_pc_up "/root/${VESK_PKGCONFIG_DIR}" "/root")
  string(REGEX REPLACE "/$" "" vesk_pc_up "${vesk_pc_up}")
  set(VESK_PC_PREFIX "\${pcfiledir}/${vesk_pc_up}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(VESK_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(VESK_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/veskBSD.pc.in ${PROJECT_BINARY_DIR}/veskBSD.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/veskBSD.pc
  DESTINATION ${VESK_PKGCONFIG_DIR}
  COMPONENT Development)

# Debian package: cpack -G DEB in the build directory.
if(PROJECT_IS_TOP_LEVEL)
  set(CPACK_PACKAGE_NAME veskBSD)
  set(CPACK_PACKAGE_VENDOR "libveskBSD developers")
  set(CPACK_PACKAGE_CONTACT "libveskBSD developers <maintainers@libveskbsd.invalid>")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_PACKAGE_NAME libveskbsd)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "Endpoints bound to a port, timed receives into reference-counted\npackets that remember their sender, replies, default destinations\n(unicast, broadcast, multicast) and multicast groups. Contains the\nshared library, the C and C++ headers, a CMake package and a\npkg-config file.")
  # The library needs only the C library; CPackOptions.cmake replaces this
  # with versioned dependencies when dpkg-shlibdeps is there to work them out.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6")
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/CPackOptions.cmake)
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebPkgConfigPrefix.cmake)
  include(CPack)
endif()
