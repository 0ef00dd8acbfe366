# SPDX-License-Identifier: MIT
# Included before project(): a tree configured for the Debian packages
# (VESK_DEB_PACKAGES, the "deb" preset) is built with the flags a Debian
# package build gets from dpkg-buildflags, hardening included: fortified
# functions (-D_FORTIFY_SOURCE), the stack protector, and a read-only
# relocation table bound at load time (-z relro -z now). Each of CFLAGS,
# CXXFLAGS and LDFLAGS that the environment does not set is read from
# dpkg-buildflags (CPPFLAGS goes with the compilers' flags, CMake has no
# place of its own for it) with every hardening feature on, unless
# DEB_BUILD_MAINT_OPTIONS says otherwise; project() then takes them, as it
# takes a packager's environment, on the first configure only.
if(NOT VESK_DEB_PACKAGES OR DEFINED CACHE{CMAKE_C_FLAGS})
  return()
endif()
find_program(VESK_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT VESK_DPKG_BUILDFLAGS)
  message(FATAL_ERROR "VESK_DEB_PACKAGES needs dpkg-buildflags (apt-get install dpkg-dev) for "
                      "Debian's compiler and linker flags")
endif()
if(DEFINED ENV{DEB_BUILD_MAINT_OPTIONS})
  set(vesk_maint_options "$ENV{DEB_BUILD_MAINT_OPTIONS}")
else()
  set(vesk_maint_options "hardening=+all")
endif()
function(vesk_dpkg_buildflags name out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_MAINT_OPTIONS=${vesk_maint_options}"
            ${VESK_DPKG_BUILDFLAGS} --get ${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    RESULT_VARIABLE rc OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${name} failed")
  endif()
  set(${out} "${flags}" PARENT_SCOPE)
endfunction()
vesk_dpkg_buildflags(CPPFLAGS vesk_cppflags)
set(vesk_taken "")
foreach(variable CFLAGS CXXFLAGS LDFLAGS)
  if(DEFINED ENV{${variable}})
    continue()
  endif()
  vesk_dpkg_buildflags(${variable} flags)
  if(NOT variable STREQUAL "LDFLAGS")
    string(APPEND flags " ${vesk_cppflags}")
  endif()
  set(ENV{${variable}} "${flags}")
  list(APPEND vesk_taken ${variable})
endforeach()
if(vesk_taken)
  list(JOIN vesk_taken ", " vesk_taken)
  message(STATUS "Debian packages: ${vesk_taken} from dpkg-buildflags (${vesk_maint_options})")
endif()
