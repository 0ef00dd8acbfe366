#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Debian packages: built with CPack (the "deb" preset, which takes Debian's
# flags from dpkg-buildflags with all hardening on), checked for their
# contents, their hardening and their maintainer scripts (the ldconfig
# trigger only), linted with lintian --pedantic (errors and warnings fail),
# installed with dpkg together with the -dbgsym packages, verified, used
# (the C echo consumer built against /usr through pkg-config,
# `vesk --version`), and purged again.
set -euo pipefail
cd "$(dirname "$0")/../.."

source .ci/lib.sh
need_packages dpkg-dev file lintian scdoc groff-base pkg-config

out=build/deb/packages
rm -rf build/deb
# The preset as a packager runs it, nothing in the environment.
unset CFLAGS CXXFLAGS CPPFLAGS LDFLAGS DEB_BUILD_MAINT_OPTIONS
cmake --preset deb -DVESK_DEB_MAINTAINER="libveskBSD CI <ci@libveskbsd.invalid>" | tee build/deb-configure.log
cmake --build build/deb 2>&1 | tee build/deb-build.log
if grep -n "warning:" build/deb-build.log; then
  echo "the packaging build warns (above)" >&2
  exit 1
fi
cpack --preset deb

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
ma=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
version=$(sed -n 's/^project(veskBSD VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
runtime=$out/libveskbsd1_${version}_${arch}.deb
dev=$out/libveskbsd-dev_${version}_${arch}.deb
tools=$out/vesk-tools_${version}_${arch}.deb
for deb in "$runtime" "$dev" "$tools"; do
  [[ -f $deb ]] || fail "missing $deb"
done
for ddeb in libveskbsd1-dbgsym vesk-tools-dbgsym; do
  [[ -f $out/${ddeb}_${version}_${arch}.ddeb ]] || fail "missing $ddeb"
done
((failures == 0)) || exit 1

# Each pattern must match one line of a package's listing: type, then path.
expect() {
  local deb=$1 pattern=$2 what=$3
  grep -Eq -- "$pattern" <<<"$(dpkg-deb -c "$deb")" || fail "not in $(basename "$deb"): $what"
}
absent() {
  local deb=$1 pattern=$2 what=$3
  if grep -Eq -- "$pattern" <<<"$(dpkg-deb -c "$deb")"; then fail "in $(basename "$deb"): $what"; fi
}
lib="\./usr/lib/$ma"
expect "$runtime" "^-.* $lib/libveskBSD\.so\.$version\$" "libveskBSD.so.$version"
expect "$runtime" "^l.* $lib/libveskBSD\.so\.1 -> libveskBSD\.so\.$version\$" "SONAME link"
absent "$runtime" "libveskBSD\.so( |$)|include/|pkgconfig|/man/" "development files"
expect "$dev" "^l.* $lib/libveskBSD\.so -> libveskBSD\.so\.1\$" "libveskBSD.so link"
expect "$dev" "^-.* $lib/libveskBSD\.a\$" "static library"
expect "$dev" "^-.* \./usr/include/vesk\.h\$" "vesk.h"
expect "$dev" "^-.* \./usr/include/vesk\.hpp\$" "vesk.hpp"
expect "$dev" "^-.* $lib/pkgconfig/veskBSD\.pc\$" "veskBSD.pc"
expect "$dev" "^-.* $lib/cmake/veskBSD/veskBSDConfig\.cmake\$" "CMake package"
expect "$dev" "^-.* \./usr/share/man/man3/veskBSD\.3\.gz\$" "veskBSD(3)"
expect "$dev" "^l.* \./usr/share/man/man3/veskRecv\.3\.gz -> veskRecvFrom\.3\.gz\$" "link page veskRecv(3)"
absent "$dev" " $lib/libveskBSD\.so\.1( |$)" "runtime files"
expect "$tools" "^-.* \./usr/bin/vesk\$" "vesk"
if [[ -f docs/man/vesk.1.scd ]]; then
  expect "$tools" "^-.* \./usr/share/man/man1/vesk\.1\.gz\$" "vesk(1)"
fi
for deb in "$runtime" "$dev" "$tools"; do
  pkg=$(dpkg-deb -f "$deb" Package)
  expect "$deb" "^-.* \./usr/share/doc/$pkg/copyright\$" "copyright"
  copyright=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/doc/$pkg/copyright")
  grep -q "^License: MIT" <<<"$copyright" || fail "$pkg: copyright names no MIT licence"
  [[ -n $(dpkg-deb -f "$deb" Maintainer) ]] || fail "$pkg: no Maintainer"
done
# The man pages name the release they come with.
for page in "$dev:./usr/share/man/man3/veskBSD.3.gz" "$tools:./usr/share/man/man1/vesk.1.gz"; do
  grep -q "^\.TH .*\"libveskBSD $version\"" <<<"$(dpkg-deb --fsys-tarfile "${page%%:*}" | tar -xO "${page#*:}" | zcat)" ||
    fail "${page#*:} does not name libveskBSD $version"
done
[[ $(dpkg-deb -f "$dev" Depends) == *"libveskbsd1 (= $version)"* ]] ||
  fail "libveskbsd-dev Depends: $(dpkg-deb -f "$dev" Depends)"
[[ $(dpkg-deb -f "$tools" Depends) == *"libveskbsd1 (>= $version)"* ]] ||
  fail "vesk-tools Depends: $(dpkg-deb -f "$tools" Depends)"
[[ $(dpkg-deb -f "$runtime" Depends) =~ libc6 ]] ||
  fail "libveskbsd1 Depends lacks libc6 (from dpkg-shlibdeps): $(dpkg-deb -f "$runtime" Depends)"
shlibs=$(dpkg-deb -I "$runtime" shlibs)
[[ $shlibs == "libveskBSD 1 libveskbsd1 (>= $version)" ]] || fail "shlibs: '$shlibs'"

# Debian's hardening: the flags of dpkg-buildflags on the compile and link
# lines, and their marks in the binaries.
grep -q "^-- Debian packages: CFLAGS, CXXFLAGS, LDFLAGS from dpkg-buildflags (hardening=+all)" \
  build/deb-configure.log || fail "the deb preset did not take Debian's flags"
for flag in -D_FORTIFY_SOURCE=2 -fstack-protector-strong; do
  for source in src/veskBSD.cpp tools/main.cpp; do
    grep -q -- "$flag.*$source" build/deb/compile_commands.json || fail "$flag is not on the compile line of $source"
  done
done
for link in build/deb/CMakeFiles/rules.ninja build/deb/build.ninja; do
  grep -q -- "-Wl,-z,relro -Wl,-z,now" "$link" && break
done || fail "the link lines lack -z relro -z now"

# Maintainer scripts: none calls ldconfig; the runtime's trigger does.
for deb in "$runtime" "$dev" "$tools"; do
  scripts=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -E '^\./(pre|post)(inst|rm)$' || true)
  for script in $scripts; do
    if grep -q ldconfig <<<"$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO "$script")"; then
      fail "$(basename "$deb"): $script calls ldconfig"
    fi
  done
done
[[ $(dpkg-deb --ctrl-tarfile "$runtime" | tar -xO ./triggers) == "activate-noawait ldconfig" ]] ||
  fail "libveskbsd1 carries no ldconfig trigger"

# The tool's description names each of its commands.
description=$(dpkg-deb -f "$tools" Description)
for cmd in $(build/deb/tools/vesk --help | sed -n '/^Commands/,/^$/p' | sed -nE 's/^  ([a-z]+) .*/\1/p'); do
  grep -qw "$cmd" <<<"$description" || fail "vesk-tools' description does not name vesk $cmd"
done

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
for deb in "$runtime" "$tools"; do dpkg-deb -x "$deb" "$tree"; done
for elf in "$tree/usr/lib/$ma/libveskBSD.so.$version" "$tree/usr/bin/vesk"; do
  [[ $(file "$elf") == *", stripped"* ]] || fail "$(basename "$elf") is not stripped"
  if grep -Eq "RPATH|RUNPATH" <<<"$(readelf -d "$elf")"; then fail "$(basename "$elf") has a run path"; fi
  grep -Eq "\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW" <<<"$(readelf -d "$elf")" || fail "$(basename "$elf") is not bound now"
  grep -q GNU_RELRO <<<"$(readelf -lW "$elf")" || fail "$(basename "$elf") has no read-only relocations"
done
# Fortified calls: the tool formats with the checked variants of glibc.
grep -q "__[a-z]*printf_chk" <<<"$(readelf --dyn-syms -W "$tree/usr/bin/vesk")" ||
  fail "vesk calls no fortified function"
soname=$(readelf -d "$tree/usr/lib/$ma/libveskBSD.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ $soname == libveskBSD.so.1 ]] || fail "SONAME is '$soname'"

echo "=== package sizes (dpkg-deb -I)"
for deb in "$runtime" "$dev" "$tools" "$out"/*.ddeb; do
  echo "$(basename "$deb"): $(dpkg-deb -I "$deb" | sed -n 's/^ size \([0-9]*\) bytes.*/\1/p') bytes," \
    "Installed-Size $(dpkg-deb -f "$deb" Installed-Size) KiB"
done

echo "=== lintian --pedantic (with information and experimental tags)"
lintian_out=$(lintian --pedantic --display-info --display-experimental --tag-display-limit 0 \
  "$runtime" "$dev" "$tools" "$out"/*.ddeb 2>&1 | grep -v "running with root privileges" || true)
echo "${lintian_out:-(no tags)}"
if grep -q "^[EW]:" <<<"$lintian_out"; then fail "lintian reports errors or warnings"; fi
((failures == 0)) || { echo "package check: $failures problem(s)" >&2; exit 1; }

echo "=== install, use, purge"
packages=(vesk-tools-dbgsym vesk-tools libveskbsd-dev libveskbsd1-dbgsym libveskbsd1)
purge() { dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true; }
trap 'purge; rm -rf "$tree"' EXIT
purge
dpkg -i "$runtime" "$dev" "$tools" "$out"/*.ddeb
# Every installed file matches its package's md5sums.
verify=$(dpkg --verify "${packages[@]}" 2>&1) || fail "dpkg --verify: $verify"
[[ -z $verify ]] || fail "dpkg --verify: $verify"
# The trigger put the library into the loader's cache. (Outputs are read
# whole before grep -q sees them: a pipe into grep -q can end its writer by
# SIGPIPE, which pipefail reports as a failure.)
grep -q "libveskBSD\.so\.1 " <<<"$(ldconfig -p)" || fail "libveskBSD.so.1 is not in the loader's cache after the install"
consumer=$(mktemp -d)
cc -o "$consumer/c_echo" tests/packaging/consumers/c_echo/main.c $(pkg-config --cflags --libs veskBSD)
"$consumer/c_echo"
loaded=$(ldd "$consumer/c_echo" | sed -n 's/.*libveskBSD\.so\.1 => \([^ ]*\).*/\1/p')
[[ -n $loaded && $(readlink -f "$loaded") == $(readlink -f "/usr/lib/$ma/libveskBSD.so.1") ]] ||
  fail "the consumer loads '$loaded', not /usr/lib/$ma/libveskBSD.so.1"
cc -o "$consumer/c_echo_static" tests/packaging/consumers/c_echo/main.c \
  $(pkg-config --cflags veskBSD) -Wl,-Bstatic $(pkg-config --static --libs-only-l veskBSD | sed 's/-pthread//') \
  -Wl,-Bdynamic $(pkg-config --static --libs-only-other veskBSD)
"$consumer/c_echo_static"
rm -rf "$consumer"
vesk --version
man -w veskRecv >/dev/null || fail "man veskRecv finds no page"
purge
if dpkg-query -W libveskbsd1 >/dev/null 2>&1 && [[ $(dpkg-query -W -f='${Status}' libveskbsd1) == *installed* ]]; then
  fail "libveskbsd1 is still installed after the purge"
fi
[[ ! -e /usr/lib/$ma/libveskBSD.so.1 ]] || fail "libveskBSD.so.1 left after the purge"
if grep -q "libveskBSD\.so\.1 " <<<"$(ldconfig -p)"; then fail "libveskBSD.so.1 still in the loader's cache after the purge"; fi
((failures == 0)) || exit 1
echo "package check: the packages are complete and hardened, lintian --pedantic finds no error or warning, they install, verify, work and purge"
