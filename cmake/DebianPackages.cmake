# SPDX-License-Identifier: MIT
# The Debian packages, made by `cpack -G DEB` in a tree configured with
# VESK_DEB_PACKAGES=ON and CMAKE_INSTALL_PREFIX=/usr (the "deb" preset):
#   libveskbsd1      the runtime, in /usr/lib/<multiarch>
#   libveskbsd-dev   headers, .so link, static library, pkg-config file,
#                    CMake package, section 3 man pages
#   vesk-tools       the vesk program and its man page
# each with /usr/share/doc/<package>/copyright and changelog.gz, stripped,
# with the debug information in -dbgsym packages.
if(NOT VESK_DEB_MAINTAINER)
  message(WARNING "VESK_DEB_MAINTAINER is not set: the packages name a placeholder maintainer. "
                  "Packagers set -DVESK_DEB_MAINTAINER=\"Full Name <address>\".")
  set(VESK_DEB_MAINTAINER "libveskBSD packager <packager@libveskbsd.invalid>")
endif()

set(vesk_deb_runtime libveskbsd1)
set(vesk_deb_dev libveskbsd-dev)
set(vesk_deb_tools vesk-tools)

# The copyright file in the machine-readable format, holding the licence
# text of LICENSE, continuation lines indented and blank lines as " .".
file(READ ${VESK_LICENSE_FILE} vesk_license)
string(REGEX REPLACE "\n+$" "" vesk_license "${vesk_license}")
string(REPLACE "\n\n" "\n.\n" vesk_license "${vesk_license}")
string(REPLACE "\n" "\n " vesk_license " ${vesk_license}")
set(VESK_DEB_LICENSE_TEXT "${vesk_license}")
set(vesk_deb_dir ${PROJECT_BINARY_DIR}/debian)
foreach(doc copyright changelog)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/${doc}.in ${vesk_deb_dir}/${doc}.with-header @ONLY)
  file(READ ${vesk_deb_dir}/${doc}.with-header text)
  string(REGEX REPLACE "^#[^\n]*\n" "" text "${text}") # the source file's SPDX line
  file(WRITE ${vesk_deb_dir}/${doc} "${text}")
endforeach()
# Debian wants the changelog compressed with gzip -9n (no name, no time).
find_program(VESK_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${vesk_deb_dir}/changelog.gz
  COMMAND ${VESK_GZIP} -9nc ${vesk_deb_dir}/changelog > ${vesk_deb_dir}/changelog.gz
  DEPENDS ${vesk_deb_dir}/changelog
  COMMENT "Compressing the Debian changelog")
add_custom_target(vesk_deb_changelog ALL DEPENDS ${vesk_deb_dir}/changelog.gz)

foreach(component Runtime Development Tools)
  string(TOLOWER ${component} key)
  if(key STREQUAL "development")
    set(key dev)
  endif()
  install(FILES ${vesk_deb_dir}/copyright ${vesk_deb_dir}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${vesk_deb_${key}}
    COMPONENT ${component})
endforeach()

set(CPACK_PACKAGE_NAME veskbsd)
set(CPACK_PACKAGE_VENDOR "The libveskBSD authors")
set(CPACK_PACKAGE_CONTACT "${VESK_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${VESK_LICENSE_FILE})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Runtime Development Tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VESK_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE veskbsd)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Stripped binaries, their debug information in <package>-dbgsym.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)

# CPack puts the shared summary (the project's description) in front of
# each package's text and indents it; an empty line separates paragraphs.
set(vesk_deb_about
    "libveskBSD gives programs endpoints bound to a port, timed receives into\nreference-counted packets that remember their sender, replies, default\ndestinations (unicast, broadcast, multicast) and multicast groups, over\nUDP/IPv4 on Linux, through a small C interface with a C++20 header.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${vesk_deb_runtime})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "${vesk_deb_about}\n\nThis package holds the shared library.")
# The shlibs file lets programs built against 1.1.0 ask for >= 1.1.0 rather
# than exactly this version.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_GENERATE_SHLIBS ON)
# dpkg's ldconfig trigger refreshes the loader's cache after installs and
# removals. CPack also writes postinst and postrm scripts that call ldconfig
# (lintian warns maintscript-calls-ldconfig); scripts of our own in their
# place would have nothing to do (lintian warns maintainer-script-empty), so
# the post-build script (DebFixPackages.cmake) takes them out again.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebFixPackages.cmake)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${vesk_deb_dev})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "${vesk_deb_about}\n\nThis package holds the development files: the C and C++ headers, the\nstatic library, the pkg-config file, the CMake package and the section 3\nmanual pages.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${vesk_deb_runtime} (= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${vesk_deb_tools})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
# dpkg-shlibdeps finds libveskBSD.so.1 in the staged runtime package but has
# no shlibs file for it yet, so the dependency on it is the one that file
# says: this version or later.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${vesk_deb_runtime} (>= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "${vesk_deb_about}\n\nThis package holds vesk, a command-line tool that checks a network with\nthe library. Its commands: demo (an echo server and a ping client on\nloopback in one process), echo (an echo server), ping (timed round trips),\nsend and listen (datagrams of text or bytes, unicast, broadcast or to a\nmulticast group), stream (numbered datagrams paced to a rate), sink\n(loss, reordering, duplicates and jitter of the streams that arrive, and\nwhat the network said about them) and pmtu (the largest payload that\ncrosses a path to an echo server).")

# Dependencies are read from the binaries by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_VESK_LIBDIR ${CMAKE_INSTALL_LIBDIR})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/CPackOptions.cmake)
set(CPACK_VESK_STRIP ${CMAKE_STRIP})
set(CPACK_VESK_OBJCOPY ${CMAKE_OBJCOPY})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebPkgConfigPrefix.cmake
                            ${CMAKE_CURRENT_LIST_DIR}/DebStrip.cmake)
include(CPack)
