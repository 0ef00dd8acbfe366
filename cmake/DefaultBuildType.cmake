# SPDX-License-Identifier: MIT
# Included before project(). A single-config generator (Make, Ninja) with no
# build type compiles without -O, and a program measured from such a build
# (vesk sink, the benchmarks) reports figures an optimised build does not
# have. So when this project is configured on its own and nothing names a
# build type (not the command line, a preset, the cache, nor the
# environment's CMAKE_BUILD_TYPE), it takes RelWithDebInfo, as the default
# preset does, and says so in one line. A type that was given is kept, an
# empty one too; a parent project's settings are its own.
if(NOT CMAKE_SOURCE_DIR STREQUAL CMAKE_CURRENT_SOURCE_DIR
   OR DEFINED CMAKE_BUILD_TYPE OR DEFINED ENV{CMAKE_BUILD_TYPE})
  return()
endif()
get_property(vesk_multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
if(vesk_multi_config)
  return() # the type is chosen at build time (cmake --build --config)
endif()
set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING
    "Build type: Debug, Release, RelWithDebInfo, MinSizeRel or None")
message(STATUS "No build type given: RelWithDebInfo (-O2 -g); -DCMAKE_BUILD_TYPE=<type> sets another")
