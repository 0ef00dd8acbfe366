# SPDX-License-Identifier: MIT
# Compares the dynamic symbols the library defines with the functions that
# the public header declares: nothing missing, nothing extra.
include(${CMAKE_CURRENT_LIST_DIR}/exported_functions.cmake)
vesk_exported_functions(${LIB} exported)
vesk_declared_functions(${HEADER} declared)
if(NOT exported STREQUAL declared)
  message(FATAL_ERROR "exports differ from the header\n exported: ${exported}\n declared: ${declared}")
endif()
list(LENGTH declared n)
message(STATUS "${n} functions exported, as declared")
