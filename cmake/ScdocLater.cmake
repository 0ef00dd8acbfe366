# SPDX-License-Identifier: MIT
# With VESK_MAN=AUTO and no scdoc at configure time the man pages are left
# out (docs/man says so in one line). scdoc installed afterwards would go
# unnoticed until someone configured again, so every build looks for it
# (cmake/ScdocCheck.cmake): once it is there, the build says so and marks
# the configuration out of date, and the next build configures again and
# makes the pages. While scdoc stays absent the check prints nothing.
if(NOT VESK_MAN STREQUAL "AUTO" OR VESK_SCDOC)
  return()
endif()
set(vesk_scdoc_stamp ${PROJECT_BINARY_DIR}/CMakeFiles/vesk-scdoc-absent.stamp)
file(TOUCH ${vesk_scdoc_stamp})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${vesk_scdoc_stamp})
add_custom_target(vesk_scdoc_check ALL
  COMMAND ${CMAKE_COMMAND} -DSTAMP=${vesk_scdoc_stamp} -P ${CMAKE_CURRENT_LIST_DIR}/ScdocCheck.cmake
  VERBATIM)
