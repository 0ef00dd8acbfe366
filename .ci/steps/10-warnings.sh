#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The builds a user or a packager makes, without this project's presets and
# so without -Werror: a plain Release (-O3) and RelWithDebInfo configure, and
# one with Debian's hardening flags from dpkg-buildflags, each with g++ and
# clang, everything built (tests, tools, benchmarks, examples), with Ninja
# (15-build-roads.sh has the Make builds). The build log must hold no
# warning at all. The default preset's build (g++, RelWithDebInfo, -Werror)
# ran before this step.
set -euo pipefail
cd "$(dirname "$0")/../.."

source .ci/lib.sh
need_packages dpkg-dev g++ clang

jobs=$(nproc)
((jobs <= 8)) || jobs=8 # a shared machine: no more than 8 at once
failures=0
build() {
  local name=$1 cc=$2 cxx=$3 type=$4
  local dir=build/warnings-$name log=build/warnings-$name.log
  rm -rf "$dir"
  local start=$SECONDS
  if ! cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >"$log" 2>&1 ||
    ! cmake --build "$dir" -j "$jobs" >>"$log" 2>&1; then
    tail -40 "$log"
    echo "FAIL: $name does not build (log: $log)" >&2
    return 1
  fi
  if grep -n "warning:" "$log"; then
    echo "FAIL: $name warns (above; log: $log)" >&2
    return 1
  fi
  echo "$name: no warning ($((SECONDS - start)) s)"
  rm -rf "$dir"
}

build gcc-release gcc g++ Release || failures=$((failures + 1))
build clang-release clang clang++ Release || failures=$((failures + 1))
build clang-relwithdebinfo clang clang++ RelWithDebInfo || failures=$((failures + 1))
# Debian's flags, every hardening feature on: CMake takes CFLAGS, CXXFLAGS
# and LDFLAGS from the environment at the first configure; CPPFLAGS has no
# place of its own.
for compiler in gcc:g++ clang:clang++; do
  (
    export DEB_BUILD_MAINT_OPTIONS=hardening=+all
    export CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
    export CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
    export LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
    build "${compiler%%:*}-dpkg-buildflags" "${compiler%%:*}" "${compiler##*:}" None
  ) || failures=$((failures + 1))
done

if ((failures)); then
  echo "warnings: $failures build(s) failed or warned" >&2
  exit 1
fi
echo "warnings: every packager-style build is free of warnings"
