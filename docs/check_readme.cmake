# SPDX-License-Identifier: MIT
# PAGE (README.md, docs/examples.md) must show every compiled example of
# EXAMPLES exactly as it is built, inside a fenced code block, so the text
# readers copy is the text that works.
file(READ "${PAGE}" text)
get_filename_component(page_name "${PAGE}" NAME)
foreach(example IN LISTS EXAMPLES)
  file(READ "${example}" code)
  get_filename_component(ext "${example}" LAST_EXT)
  if(ext STREQUAL ".c")
    set(fence "```c\n")
  else()
    set(fence "```cpp\n")
  endif()
  string(FIND "${text}" "${fence}${code}```" at)
  if(at EQUAL -1)
    get_filename_component(name "${example}" NAME)
    message(FATAL_ERROR "${page_name} does not show docs/examples/${name} as it is; copy the file into its code block")
  endif()
endforeach()
