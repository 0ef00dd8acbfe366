#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The builds users and packagers type, each from a fresh build tree, with
# both of CMake's usual generators (Unix Makefiles, the default, and Ninja):
#   scdoc            plain Release configure with scdoc on the path; the
#                    man page target, built first on its own, makes its
#                    own output directories (Make builds the whole tree:
#                    the command exactly as typed; Ninja's whole build is
#                    in 10-warnings.sh)
#   no-scdoc         the same with scdoc hidden: one status line says the
#                    man pages are skipped, nothing fails
#   dpkg-buildflags  Debian's flags (all hardening), the library, the tool
#                    and the man pages; the flags reach the compile lines
#   subdirectory, fetchcontent, readme
#                    a consumer project takes the library by
#                    add_subdirectory, by FetchContent of the tree, and by
#                    README.md's FetchContent snippet from a file:// clone
#                    (tests/packaging/run_road.cmake): only the library is
#                    built, which the file API's list of targets shows
# No build may warn. Apart from the whole Make build, the roads build only
# the pieces they check, several at once.
set -euo pipefail
cd "$(dirname "$0")/../.."

source .ci/lib.sh
need_packages cmake ninja-build make g++ git scdoc dpkg-dev

root=build/roads
rm -rf "$root"
mkdir -p "$root"
jobs=$(nproc)
((jobs <= 8)) || jobs=8
only_library=(-DVESK_BUILD_TESTS=OFF -DVESK_BUILD_TOOLS=OFF -DVESK_BUILD_EXAMPLES=OFF
  -DVESK_BUILD_BENCH=OFF)

# Runs in its own mount namespace with /usr/bin/scdoc made unreadable to
# find_program (a file without execute permission bound over it).
without_scdoc() {
  local blank=$root/no-scdoc-stand-in
  : >"$blank"
  chmod 644 "$blank"
  unshare --mount -- bash -c 'mount --bind "$1" "$(command -v scdoc)" && shift && exec "$@"' \
    without_scdoc "$blank" "$@"
}

no_warnings() { # LOG
  if grep -nE "warning:|CMake Warning" "$1"; then
    echo "it warns (above)"
    return 1
  fi
}

man_pages_built() { # DIR
  local page
  for page in man1/vesk.1 man3/veskBSD.3 man3/veskRecvFrom.3 man3/veskRecv.3; do
    [[ -s $1/docs/man/$page ]] || { echo "no $page"; return 1; }
  done
}

# road NAME GENERATOR KIND: one build; its log in $root/NAME.log.
road() {
  local name=$1 generator=$2 kind=$3 dir=$root/$1 log=$root/$1.log
  local configure=(cmake -S . -B "$dir" -G "$generator" -DCMAKE_BUILD_TYPE=Release)
  case $kind in
  scdoc-all)
    "${configure[@]}" &&
      cmake --build "$dir" --target vesk_man &&
      man_pages_built "$dir" &&
      cmake --build "$dir" -j "$jobs"
    ;;
  scdoc)
    "${configure[@]}" "${only_library[@]}" &&
      cmake --build "$dir" --target vesk_man &&
      man_pages_built "$dir" &&
      cmake --build "$dir"
    ;;
  no-scdoc)
    if [[ $(id -u) -ne 0 ]]; then
      echo "SKIP: hiding scdoc takes root (a mount namespace of its own)"
      return 0
    fi
    without_scdoc "${configure[@]}" "${only_library[@]}" >"$dir.configure" 2>&1 &&
      cat "$dir.configure" &&
      [[ $(grep -v "^-- Build files have been written" "$dir.configure" | grep -ci scdoc) -eq 1 ]] &&
      grep -q "^-- scdoc not found: man pages are not built" "$dir.configure" &&
      without_scdoc cmake --build "$dir" &&
      { [[ ! -e $dir/docs/man/man1 && ! -e $dir/docs/man/man3 ]] || { echo "man pages made"; false; }; }
    ;;
  dpkg-buildflags)
    (
      export DEB_BUILD_MAINT_OPTIONS=hardening=+all
      CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
      CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
      LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
      export CFLAGS CXXFLAGS LDFLAGS
      cmake -S . -B "$dir" -G "$generator" -DCMAKE_BUILD_TYPE=None -DVESK_BUILD_TESTS=OFF \
        -DVESK_BUILD_EXAMPLES=OFF -DVESK_BUILD_BENCH=OFF -DVESK_MAN=ON &&
        cmake --build "$dir" -j 2 &&
        man_pages_built "$dir" &&
        for flag in -D_FORTIFY_SOURCE=2 -fstack-protector-strong; do
          grep -q -- "$flag.*veskBSD.cpp" "$dir/compile_commands.json" ||
            { echo "$flag is not on the library's compile line"; exit 1; }
        done &&
        grep -qE "FLAGS.*(BIND_NOW|NOW)" <<<"$(readelf -d "$dir/libveskBSD.so")" &&
        grep -q GNU_RELRO <<<"$(readelf -lW "$dir/libveskBSD.so")"
    )
    ;;
  subdirectory | fetchcontent | readme)
    cmake -DROAD="$kind" -DWORK="$PWD/$dir" -DSOURCE_DIR="$PWD" -DGENERATOR="$generator" \
      -DC_COMPILER=cc -DCXX_COMPILER=c++ -P tests/packaging/run_road.cmake &&
      if grep -q -- "-- SKIP: " "$log"; then echo "skipped"; false; fi
    ;;
  esac >"$log" 2>&1 || return 1
  no_warnings "$log" >"$log.warnings" 2>&1 || { cat "$log.warnings" >>"$log"; return 1; }
}

declare -A pids
failures=0
finish() { # NAME
  if wait "${pids[$1]}"; then
    echo "road $1: ok"
  else
    tail -30 "$root/$1.log"
    echo "FAIL: road $1 (log: $root/$1.log)" >&2
    failures=$((failures + 1))
  fi
}

start=$SECONDS
names=()
for generator in "Unix Makefiles" Ninja; do
  g=make
  [[ $generator == Ninja ]] && g=ninja
  for kind in scdoc no-scdoc dpkg-buildflags subdirectory fetchcontent readme; do
    [[ $kind == scdoc && $g == make ]] && continue # the whole build, below
    road "$g-$kind" "$generator" "$kind" &
    pids[$g-$kind]=$!
    names+=("$g-$kind")
  done
done
for name in "${names[@]}"; do finish "$name"; done
echo "build roads: library roads took $((SECONDS - start)) s"

# The command as a user types it, Make, everything built.
start=$SECONDS
road make-scdoc "Unix Makefiles" scdoc-all &
pids[make-scdoc]=$!
finish make-scdoc
echo "build roads: the whole Make build took $((SECONDS - start)) s"

grep -h "the subproject's targets" "$root"/*.log | sort | uniq -c
if ((failures)); then
  echo "build roads: $failures failed" >&2
  exit 1
fi
rm -rf "$root"
echo "build roads: every road builds without a warning"
