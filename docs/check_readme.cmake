# SPDX-License-Identifier: MIT
# README.md must show every compiled example exactly as it is built, inside
# a fenced code block, so the text readers copy is the text that works.
file(READ "${README}" readme)
foreach(example IN LISTS EXAMPLES)
  file(READ "${example}" code)
  get_filename_component(ext "${example}" LAST_EXT)
  if(ext STREQUAL ".c")
    set(fence "```c\n")
  else()
    set(fence "```cpp\n")
  endif()
  string(FIND "${readme}" "${fence}${code}```" at)
  if(at EQUAL -1)
    get_filename_component(name "${example}" NAME)
    message(FATAL_ERROR "README.md does not show docs/examples/${name} as it is; copy the file into its code block")
  endif()
endforeach()
