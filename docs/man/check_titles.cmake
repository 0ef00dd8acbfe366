# SPDX-License-Identifier: MIT
cmake_policy(VERSION 3.25)
# Every page source in DIR names the release in its title line as
# "libveskBSD @VERSION@", which scdoc.cmake fills in, so no page carries a
# release number of its own that falls behind.
file(GLOB sources "${DIR}/*.scd")
set(stale "")
foreach(src IN LISTS sources)
  file(STRINGS "${src}" title LIMIT_COUNT 1)
  string(FIND "${title}" "\"libveskBSD @VERSION@\"" at)
  if(at EQUAL -1)
    get_filename_component(name "${src}" NAME)
    string(APPEND stale "  ${name}: ${title}\n")
  endif()
endforeach()
if(stale)
  message(FATAL_ERROR "title lines that do not name \"libveskBSD @VERSION@\":\n${stale}")
endif()
