# SPDX-License-Identifier: MIT
# CPack pre-build script: what Debian's dh_strip does beyond CPack's own
# stripping. CPack later splits the debug information of the shared library
# and the tool into the -dbgsym packages and strips them, but keeps the
# compiler's .comment section; the static library it leaves as built, debug
# information included. Here the staged files lose .comment and .note (not
# the build id, .note.gnu.build-id, which the split needs), and the static
# library its debug information too, its members with zero dates and ids
# (deterministic archives).
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
file(GLOB_RECURSE vesk_staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(file IN LISTS vesk_staged)
  if(IS_SYMLINK "${file}")
    continue()
  endif()
  if(file MATCHES "/lib/[^/]+/libveskBSD\\.a$")
    set(command ${CPACK_VESK_STRIP} --strip-debug --remove-section=.comment --remove-section=.note
                --enable-deterministic-archives "${file}")
  elseif(file MATCHES "/lib/[^/]+/libveskBSD\\.so\\.[0-9.]+$" OR file MATCHES "/usr/bin/[^/]+$")
    set(command ${CPACK_VESK_OBJCOPY} --remove-section=.comment --remove-section=.note "${file}")
  else()
    continue()
  endif()
  execute_process(COMMAND ${command} RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed: ${command}\n${err}")
  endif()
endforeach()
