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
#                    man pages are skipped, nothing fails; then scdoc shows
#                    up: the next build says so, the one after makes them
#   dpkg-buildflags  Debian's flags (all hardening), the library, the tool
#                    and the man pages; the flags reach the compile lines
#   subdirectory, fetchcontent, readme
#                    a consumer project takes the library by
#                    add_subdirectory, by FetchContent of the tree, and by
#                    README.md's FetchContent snippet from a file:// clone
#                    (tests/packaging/run_road.cmake): only the library is
#                    built, which the file API's list of targets shows
#   install          README.md's "install from source" row as it stands, in
#                    a copy of the source where every preset has been
#                    configured first and again before installing a second
#                    time (no two trees may share a directory):
#                    it builds only what it installs, into /usr/local (a
#                    tmpfs, and /etc under an overlay for ldconfig, in a
#                    mount namespace of its own), and the README's program
#                    then builds with the pkg-config row and starts; then
#                    the same into a private prefix with the rows' run path
# No build may warn. Apart from the whole Make build, the roads build only
# the pieces they check, several at once. ROADS="install ninja-scdoc" runs
# only the roads named.
set -euo pipefail
cd "$(dirname "$0")/../.."

source .ci/lib.sh
need_packages cmake ninja-build make g++ clang git scdoc dpkg-dev pkg-config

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
      { [[ ! -e $dir/docs/man/man1 && ! -e $dir/docs/man/man3 ]] || { echo "man pages made"; false; }; } &&
      # scdoc installed after the configure: the next build notices it, the
      # one after configures again and makes the pages.
      cmake --build "$dir" | tee "$dir.later" &&
      grep -q "scdoc .* was installed after this tree was configured" "$dir.later" &&
      cmake --build "$dir" &&
      man_pages_built "$dir"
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
  install)
    install_road "$dir"
    ;;
  subdirectory | fetchcontent | readme)
    cmake -DROAD="$kind" -DWORK="$PWD/$dir" -DSOURCE_DIR="$PWD" -DGENERATOR="$generator" \
      -DC_COMPILER=cc -DCXX_COMPILER=c++ -P tests/packaging/run_road.cmake &&
      if grep -q -- "-- SKIP: " "$log"; then echo "skipped"; false; fi
    ;;
  esac >"$log" 2>&1 || return 1
  no_warnings "$log" >"$log.warnings" 2>&1 || { cat "$log.warnings" >>"$log"; return 1; }
}

# readme_command LABEL ERE: the first `...` span of README.md's table row
# "| LABEL | ..." that matches ERE, without the sudo that root does not need.
readme_command() {
  local row
  row=$(grep -m1 -F "| $1 | " README.md) || { echo "README.md has no row '$1'" >&2; return 1; }
  awk -F'`' -v re="$2" '{ for (i = 2; i <= NF; i += 2) if ($i ~ re) { print $i; exit } }' <<<"$row" |
    sed 's/\bsudo //g' | grep . || { echo "README.md's row '$1' shows no '$2'" >&2; return 1; }
}

# The README's install and pkg-config rows, followed literally in a copy of
# the source (tracked and new files, as a fresh clone plus this change has
# them) after `cmake --preset P` for every configure preset.
install_road() { # DIR
  local dir=$PWD/$1
  local src=$dir/src
  mkdir -p "$src" "$dir/home"
  git ls-files -z --cached --others --exclude-standard |
    xargs -0 cp --parents -t "$src" 2>/dev/null || true
  local build install pkgconfig private_install private_env private_cc
  install=$(readme_command "install from source" '^cmake -S') &&
    private_install=$(readme_command "install from source" '^cmake --install .*--prefix') &&
    pkgconfig=$(readme_command "use an install from anything else" '^cc app\.c') &&
    private_env=$(readme_command "use an install from anything else" '^export PKG_CONFIG_PATH=') &&
    private_cc=$(readme_command "use an install from anything else" '^cc app\.c.*-rpath') || return 1
  build=${install%% && cmake --install*}
  reinstall="cmake --install ${install#* && cmake --install }"
  echo "install: $install"
  echo "again: $reinstall"
  (
    cd "$src" || exit 1
    local presets
    presets=$(cmake --list-presets | sed -nE 's/^  "([^"]+)".*/\1/p')
    [[ -n $presets ]] || { echo "no configure presets"; exit 1; }
    configure_presets() {
      local preset
      for preset in $presets; do
        # Their own warnings (the deb preset's placeholder maintainer) are
        # not this road's.
        cmake --preset "$preset" >"$dir/preset-$preset.log" 2>&1 ||
          { cat "$dir/preset-$preset.log"; echo "cmake --preset $preset fails"; return 1; }
      done
      echo "configured:" $presets
    }
    export -f configure_presets
    export presets dir
    configure_presets || exit 1
    cp docs/examples/echo.c "$dir/app.c"
    export HOME=$dir/home
    if [[ $(id -u) -eq 0 ]]; then
      # /usr/local empty and private, /etc writable for ldconfig without
      # touching the machine's loader cache.
      mkdir -p "$dir/etc-upper" "$dir/etc-work"
      unshare --mount -- bash -euo pipefail -c '
        mount -t tmpfs tmpfs /usr/local
        mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/etc-upper,workdir=$1/etc-work" /etc
        eval "$2"
        # Every preset configured again after the install tree was built
        # writes its own files, and then installing again must still work
        # (a tree in build/ itself would install from build/bench, the bench
        # preset'"'"'s tree, here).
        configure_presets
        eval "$4"
        for piece in tests bench examples fuzz; do
          [[ ! -e build/release/$piece ]] || { echo "the install road built $piece/"; exit 1; }
        done
        cd "$1"
        eval "$3 -o app"
        [[ $(./app) == *HELLO ]] || { echo "the installed program does not answer"; exit 1; }
        echo "system prefix: the program built with pkg-config starts"
        /usr/local/bin/vesk --version
      ' install_road "$dir" "$install" "$pkgconfig" "$reinstall" || exit 1
    else
      echo "SKIP: the system prefix part takes root (a mount namespace of its own)"
      eval "$build" && configure_presets || exit 1
    fi
    eval "$private_install" || exit 1
    cd "$dir" || exit 1
    eval "$private_env"
    eval "$private_cc -o private_app" || exit 1
    unset LD_LIBRARY_PATH
    [[ $(./private_app) == *HELLO ]] || { echo "the private prefix's program does not start"; exit 1; }
    echo "private prefix: the program built with the README's run path starts"
    "$HOME/vesk/bin/vesk" --version
  )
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

wanted() { [[ -z ${ROADS:-} || " $ROADS " == *" $1 "* ]]; }

start=$SECONDS
names=()
for generator in "Unix Makefiles" Ninja; do
  g=make
  [[ $generator == Ninja ]] && g=ninja
  for kind in scdoc no-scdoc dpkg-buildflags subdirectory fetchcontent readme; do
    [[ $kind == scdoc && $g == make ]] && continue # the whole build, below
    wanted "$g-$kind" || continue
    road "$g-$kind" "$generator" "$kind" &
    pids[$g-$kind]=$!
    names+=("$g-$kind")
  done
done
if wanted install; then
  road install "Unix Makefiles" install &
  pids[install]=$!
  names+=(install)
fi
for name in "${names[@]}"; do finish "$name"; done
echo "build roads: library roads took $((SECONDS - start)) s"

# The command as a user types it, Make, everything built.
if wanted make-scdoc; then
  start=$SECONDS
  road make-scdoc "Unix Makefiles" scdoc-all &
  pids[make-scdoc]=$!
  finish make-scdoc
  echo "build roads: the whole Make build took $((SECONDS - start)) s"
fi

grep -h "the subproject's targets" "$root"/*.log | sort | uniq -c || true
if ((failures)); then
  echo "build roads: $failures failed" >&2
  exit 1
fi
rm -rf "$root"
echo "build roads: every road builds without a warning"
