# SPDX-License-Identifier: MIT
cmake_policy(VERSION 3.25)
# Run at build time in a tree configured without scdoc (ScdocLater.cmake):
# when scdoc can be found now, touches STAMP, which the configuration
# depends on, so the next build configures again and converts the man pages.
find_program(scdoc_now scdoc NO_CACHE)
if(scdoc_now)
  file(TOUCH "${STAMP}")
  message(STATUS "scdoc (${scdoc_now}) was installed after this tree was configured: "
                 "the next build configures again and makes the man pages")
endif()
