# SPDX-License-Identifier: MIT
# Installation of the library for other projects: the library (shared with
# its SONAME links, or static), the C and C++ headers, a CMake package
# (find_package(veskBSD CONFIG) gives veskBSD::veskBSD), a pkg-config file,
# and, with VESK_DEB_PACKAGES, the Debian packages through CPack. Paths
# follow GNUInstallDirs.
#
# Install components, which are also the Debian packages:
#   Runtime      libveskBSD.so.1.* and its SONAME link      -> libveskbsd1
#   Development  headers, .so link, static library, .pc,
#                CMake package, section 3 man pages          -> libveskbsd-dev
#   Tools        the vesk program and its man page           -> vesk-tools
include(CMakePackageConfigHelpers)

option(VESK_DEB_PACKAGES "Configure the Debian packages (cpack -G DEB); needs CMAKE_INSTALL_PREFIX=/usr" OFF)
set(VESK_DEB_MAINTAINER "" CACHE STRING
    "Maintainer field of the Debian packages, \"Full Name <address>\"; packagers set it to themselves")

set(VESK_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/veskBSD)
set(VESK_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(VESK_LICENSE_FILE ${PROJECT_SOURCE_DIR}/LICENSE)

if(VESK_DEB_PACKAGES)
  if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    message(FATAL_ERROR "VESK_DEB_PACKAGES needs -DCMAKE_INSTALL_PREFIX=/usr "
                        "(the libraries go to /usr/lib/<multiarch>); it is ${CMAKE_INSTALL_PREFIX}")
  endif()
  get_target_property(vesk_type veskBSD TYPE)
  if(NOT vesk_type STREQUAL "SHARED_LIBRARY")
    message(FATAL_ERROR "VESK_DEB_PACKAGES needs the shared library (BUILD_SHARED_LIBS=ON)")
  endif()
  # The development package carries the static archive too, built from the
  # same source beside the shared object, under the same name.
  add_library(veskBSD_static STATIC)
  vesk_library_target(veskBSD_static)
  set_target_properties(veskBSD_static PROPERTIES OUTPUT_NAME veskBSD)
  set(vesk_install_targets veskBSD veskBSD_static)
else()
  set(vesk_install_targets veskBSD)
endif()

# libveskBSD.so.1.* and its SONAME link libveskBSD.so.1 are what programs
# need at run time; the plain libveskBSD.so link, the static archive and
# the headers are for building against it.
install(TARGETS ${vesk_install_targets} EXPORT veskBSDTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT Runtime NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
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
# What a static link needs beyond the archive: the thread library, in the
# form that the compiler driver understands.
set(VESK_PC_LIBS_PRIVATE "-pthread")
configure_file(${CMAKE_CURRENT_LIST_DIR}/veskBSD.pc.in ${PROJECT_BINARY_DIR}/veskBSD.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/veskBSD.pc
  DESTINATION ${VESK_PKGCONFIG_DIR}
  COMPONENT Development)

if(VESK_DEB_PACKAGES)
  include(${CMAKE_CURRENT_LIST_DIR}/DebianPackages.cmake)
endif()
