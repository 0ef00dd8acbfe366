# SPDX-License-Identifier: MIT
cmake_policy(VERSION 3.25)
# Builds the C echo consumer (consumers/c_echo) by one ROAD, runs it, and
# checks what the consumer got from the library:
#   subdirectory, fetchcontent   the source tree SOURCE_DIR with the default
#                                options (only the library is built; no
#                                GoogleTest needed)
#   find_package, pkgconfig      the install in PREFIX
#   static                       SOURCE_DIR built with BUILD_SHARED_LIBS=OFF,
#                                installed, and the program linked against
#                                the archive with `pkg-config --static`
#   readme                       README.md's FetchContent snippet as it
#                                stands, its GIT_REPOSITORY replaced by a
#                                file:// clone of SOURCE_DIR's repository
# In every road the program's own compile line carries none of the
# library's warning flags, and the program runs (an echo over loopback).
# The roads that build the source tree as a subproject also check, from
# CMake's file API, that the subproject defined one target, the library.
include(${CMAKE_CURRENT_LIST_DIR}/run_command.cmake)
set(consumer_source ${CMAKE_CURRENT_LIST_DIR}/consumers/c_echo)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

set(tools "")
if(GENERATOR)
  list(APPEND tools -G "${GENERATOR}")
endif()
foreach(tool MAKE_PROGRAM C_COMPILER CXX_COMPILER)
  if(${tool})
    list(APPEND tools "-DCMAKE_${tool}=${${tool}}")
  endif()
endforeach()

# Only the given install may answer pkg-config, none of the system's.
function(use_pkgconfig_of prefix)
  set(ENV{PKG_CONFIG_LIBDIR} "${prefix}/${LIBDIR}/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endfunction()

# The compile line of c_echo's main.c, from the consumer's compile database.
function(check_consumer_flags build)
  file(READ "${build}/compile_commands.json" db)
  string(REGEX MATCH "\"command\": \"[^\"]*\",[^}]*\"file\": \"[^\"]*consumers/c_echo/main\\.c\"" entry "${db}")
  if(NOT entry)
    message(FATAL_ERROR "no compile command for main.c in ${build}/compile_commands.json")
  endif()
  foreach(flag -Werror -Wshadow -Wpedantic -Wall -Wextra -Wconversion)
    string(FIND "${entry}" "${flag}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "the library's ${flag} reached the consumer:\n${entry}")
    endif()
  endforeach()
endfunction()

# Ask CMake's file API for the code model of the build tree BUILD.
function(query_targets build)
  file(MAKE_DIRECTORY "${build}/.cmake/api/v1/query")
  file(TOUCH "${build}/.cmake/api/v1/query/codemodel-v2")
endfunction()

# The subproject veskBSD of BUILD defines the library and nothing else: no
# tools, examples, tests, man pages or documentation checks.
function(check_subproject_targets build)
  file(GLOB index "${build}/.cmake/api/v1/reply/index-*.json")
  if(NOT index)
    message(FATAL_ERROR "no file API reply in ${build}")
  endif()
  list(GET index -1 index)
  file(READ "${index}" json)
  string(JSON codemodel_file GET "${json}" reply codemodel-v2 jsonFile)
  file(READ "${build}/.cmake/api/v1/reply/${codemodel_file}" json)
  string(JSON projects GET "${json}" configurations 0 projects)
  string(JSON targets GET "${json}" configurations 0 targets)
  string(JSON n_projects LENGTH "${projects}")
  set(vesk_project -1)
  math(EXPR last "${n_projects} - 1")
  foreach(i RANGE ${last})
    string(JSON name GET "${projects}" ${i} name)
    if(name STREQUAL "veskBSD")
      set(vesk_project ${i})
    endif()
  endforeach()
  if(vesk_project EQUAL -1)
    message(FATAL_ERROR "the build has no project veskBSD")
  endif()
  set(defined "")
  string(JSON n_targets LENGTH "${targets}")
  math(EXPR last "${n_targets} - 1")
  foreach(i RANGE ${last})
    string(JSON project GET "${targets}" ${i} projectIndex)
    if(project EQUAL vesk_project)
      string(JSON name GET "${targets}" ${i} name)
      list(APPEND defined ${name})
    endif()
  endforeach()
  if(NOT defined STREQUAL "veskBSD")
    message(FATAL_ERROR "the subproject defines the targets [${defined}], not only the library [veskBSD]")
  endif()
  message(STATUS "${ROAD}: the subproject's targets: ${defined}")
endfunction()

function(run_echo program)
  run("${program}")
  if(NOT run_output MATCHES "echo over loopback ok")
    message(FATAL_ERROR "${program} printed:\n${run_output}")
  endif()
  message(STATUS "${ROAD}: ${run_output}")
endfunction()

if(ROAD STREQUAL "static")
  # The library alone, static, installed into a prefix of its own.
  set(lib_build "${WORK}/lib")
  set(prefix "${WORK}/prefix")
  run(${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${lib_build}" ${tools} -DCMAKE_BUILD_TYPE=Release
      -DBUILD_SHARED_LIBS=OFF -DVESK_BUILD_TESTS=OFF -DVESK_BUILD_BENCH=OFF
      -DVESK_BUILD_EXAMPLES=OFF -DVESK_BUILD_TOOLS=OFF -DVESK_MAN=OFF)
  run(${CMAKE_COMMAND} --build "${lib_build}")
  run(${CMAKE_COMMAND} --install "${lib_build}" --prefix "${prefix}")
  if(EXISTS "${prefix}/${LIBDIR}/libveskBSD.so")
    message(FATAL_ERROR "a static build installed a shared library")
  endif()
  use_pkgconfig_of("${prefix}")
  run(pkg-config --static --cflags --libs veskBSD)
  string(STRIP "${run_output}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  if(NOT "-pthread" IN_LIST flags)
    message(FATAL_ERROR "pkg-config --static does not give Libs.private (-pthread): ${flags}")
  endif()
  set(program "${WORK}/c_echo")
  run("${C_COMPILER}" -std=c99 -o "${program}" "${consumer_source}/main.c" ${flags})
  run(readelf -d "${program}")
  if(run_output MATCHES "libveskBSD")
    message(FATAL_ERROR "the static program still needs a shared libveskBSD:\n${run_output}")
  endif()
  run_echo("${program}")
  return()
endif()

if(ROAD STREQUAL "readme")
  # The README's snippet, cut out of its ```cmake block.
  file(READ "${SOURCE_DIR}/README.md" readme)
  string(REGEX MATCH "\n```cmake\n([^`]*FetchContent_Declare[^`]*)```" _ "${readme}")
  set(snippet "${CMAKE_MATCH_1}")
  if(snippet STREQUAL "")
    message(FATAL_ERROR "README.md shows no ```cmake block with FetchContent_Declare")
  endif()
  string(REGEX MATCHALL "GIT_REPOSITORY[ \t]+[^ \t\n)]+" urls "${snippet}")
  list(LENGTH urls n)
  if(NOT n EQUAL 1)
    message(FATAL_ERROR "the README's snippet names ${n} GIT_REPOSITORY, not one:\n${snippet}")
  endif()
  set(ref "")
  if(snippet MATCHES "GIT_TAG[ \t]+([^ \t\n)]+)")
    set(ref "${CMAKE_MATCH_1}")
  endif()

  find_program(GIT git)
  if(NOT GIT)
    message(STATUS "SKIP: git is not installed")
    return()
  endif()
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse --verify --quiet HEAD^{commit}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT rc EQUAL 0)
    message(STATUS "SKIP: ${SOURCE_DIR} is not a git repository with a commit")
    return()
  endif()
  # What the snippet names must exist in the repository readers clone from:
  # a branch every clone has (here, or as origin's in a clone of another
  # branch), a tag that was pushed, or a commit.
  set(branch OFF)
  if(NOT ref STREQUAL "")
    foreach(candidate "refs/heads/${ref}" "refs/remotes/origin/${ref}")
      execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" show-ref --verify --quiet "${candidate}"
                      RESULT_VARIABLE rc)
      if(rc EQUAL 0)
        set(branch ON)
      endif()
    endforeach()
    execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse --verify --quiet "${ref}^{commit}"
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT rc EQUAL 0 AND NOT branch)
      message(FATAL_ERROR "the README's snippet names GIT_TAG ${ref}, which the repository does not have")
    endif()
  endif()
  set(repo "${WORK}/repo.git")
  run("${GIT}" clone --quiet --bare --no-local "${SOURCE_DIR}" "${repo}")
  # A branch of that name points at the commit under test in the clone, so
  # the snippet fetches this tree's last commit (uncommitted changes are not
  # in it) rather than wherever the branch was.
  if(branch)
    run("${GIT}" -C "${repo}" update-ref "refs/heads/${ref}" "${head}")
  endif()
  string(REGEX REPLACE "GIT_REPOSITORY[ \t]+[^ \t\n)]+" "GIT_REPOSITORY file://${repo}" snippet "${snippet}")

  set(project_dir "${WORK}/consumer")
  file(WRITE "${project_dir}/CMakeLists.txt"
"cmake_minimum_required(VERSION 3.25)
project(readme_snippet LANGUAGES C)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
add_executable(app \"${consumer_source}/main.c\")
set_target_properties(app PROPERTIES OUTPUT_NAME c_echo)
${snippet}")
  set(build "${WORK}/build")
  query_targets("${build}")
  run(${CMAKE_COMMAND} -S "${project_dir}" -B "${build}" ${tools} -DCMAKE_BUILD_TYPE=Release)
  if(run_output MATCHES "GTest|GoogleTest|scdoc")
    message(FATAL_ERROR "the snippet's configure looked for test or documentation tools:\n${run_output}")
  endif()
  run(${CMAKE_COMMAND} --build "${build}")
  check_consumer_flags("${build}")
  check_subproject_targets("${build}")
  run_echo("${build}/c_echo")
  return()
endif()

set(build "${WORK}/build")
query_targets("${build}")
set(options -DCMAKE_BUILD_TYPE=Release "-DVESK_ROAD=${ROAD}")
if(ROAD MATCHES "^(subdirectory|fetchcontent)$")
  list(APPEND options "-DVESK_SOURCE=${SOURCE_DIR}")
  # FetchContent must not reach out for anything.
  list(APPEND options -DFETCHCONTENT_FULLY_DISCONNECTED=OFF -DFETCHCONTENT_UPDATES_DISCONNECTED=ON)
else()
  list(APPEND options "-DCMAKE_PREFIX_PATH=${PREFIX}" "-DCMAKE_C_FLAGS=${FLAGS}")
  use_pkgconfig_of("${PREFIX}")
endif()
run(${CMAKE_COMMAND} -S "${consumer_source}" -B "${build}" ${tools} ${options})
set(configure_output "${run_output}")
if(configure_output MATCHES "GTest|GoogleTest")
  message(FATAL_ERROR "the consumer's configure looked for GoogleTest:\n${configure_output}")
endif()
run(${CMAKE_COMMAND} --build "${build}")
check_consumer_flags("${build}")
if(ROAD MATCHES "^(subdirectory|fetchcontent)$")
  # Only the library was built for the consumer: no tests, tools or examples.
  foreach(piece vesk echo_server tests bench docs/man/man1 docs/man/man3)
    if(EXISTS "${build}/veskBSD/${piece}" OR EXISTS "${build}/_deps/veskbsd-build/${piece}")
      message(FATAL_ERROR "the subproject built ${piece}")
    endif()
  endforeach()
  check_subproject_targets("${build}")
endif()
run_echo("${build}/c_echo")
