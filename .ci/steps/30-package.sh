#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Debian package: builds it with CPack from the default build and checks
# that it holds the library with its links, the headers, the CMake package
# and the pkg-config file, with sane control fields and no staging paths.
set -euo pipefail
cd "$(dirname "$0")/../.."

source .ci/lib.sh
need_packages dpkg-dev file

build=build/default
out=build/package
cmake --preset default >/dev/null
cmake --build "$build"
rm -rf "$out"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out"

debs=("$out"/*.deb)
if ((${#debs[@]} != 1)) || [[ ! -f ${debs[0]} ]]; then
  echo "expected one .deb in $out, found: ${debs[*]}" >&2
  exit 1
fi
deb=${debs[0]}
listing=$(dpkg-deb -c "$deb")
echo "$listing"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# Each pattern must match one line of the listing: type, then the path.
expect() {
  grep -Eq -- "$1" <<<"$listing" || fail "not in the package: $2"
}
expect '^-.* \./usr/lib/libveskBSD\.so\.1\.0\.0$' "libveskBSD.so.1.0.0"
expect '^l.* \./usr/lib/libveskBSD\.so\.1 -> libveskBSD\.so\.1\.0\.0$' "link libveskBSD.so.1"
expect '^l.* \./usr/lib/libveskBSD\.so -> libveskBSD\.so\.1$' "link libveskBSD.so"
expect '^-.* \./usr/include/vesk\.h$' "vesk.h"
expect '^-.* \./usr/include/vesk\.hpp$' "vesk.hpp"
expect '^-.* \./usr/lib/cmake/veskBSD/veskBSDConfig\.cmake$' "veskBSDConfig.cmake"
expect '^-.* \./usr/lib/cmake/veskBSD/veskBSDConfigVersion\.cmake$' "veskBSDConfigVersion.cmake"
expect '^-.* \./usr/lib/cmake/veskBSD/veskBSDTargets\.cmake$' "veskBSDTargets.cmake"
expect '^-.* \./usr/lib/pkgconfig/veskBSD\.pc$' "veskBSD.pc"

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == libveskbsd ]] || fail "Package is '$(field Package)'"
[[ $(field Version) == 1.0.0 ]] || fail "Version is '$(field Version)'"
[[ $(field Depends) =~ (^|, )libc6( |,|$) ]] || fail "Depends lacks libc6: '$(field Depends)'"
[[ -n $(field Maintainer) ]] || fail "no Maintainer"
[[ -n $(field Description) ]] || fail "no Description"

# Unpacked, the files must be what they claim and name the real prefix.
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
dpkg-deb -x "$deb" "$tree"
file -L "$tree/usr/lib/libveskBSD.so.1" | grep -q 'ELF .* shared object' ||
  fail "libveskBSD.so.1 is not an ELF shared object"
soname=$(objdump -p "$tree/usr/lib/libveskBSD.so.1.0.0" | awk '$1 == "SONAME" { print $2 }')
[[ $soname == libveskBSD.so.1 ]] || fail "SONAME is '$soname'"
grep -qx 'prefix=/usr' "$tree/usr/lib/pkgconfig/veskBSD.pc" ||
  fail "veskBSD.pc does not name /usr as its prefix"
# Text files only: the library's debug information names its build directory.
if grep -rIl -e '_CPack_Packages' -e "$PWD" "$tree/usr"; then
  fail "files above refer to the staging or build directory"
fi

# The unpacked files serve the same two consumer builds as an installed tree.
if ((failures == 0)); then
  for consumer in c_pkgconfig cxx_find_package; do
    cmake -DCONSUMER_SOURCE="$PWD/tests/packaging/consumers/$consumer" \
          -DCONSUMER_BINARY="$PWD/$out/consumers/$consumer" \
          -DPREFIX="$tree/usr" -DLIBDIR=lib -DSYSROOT="$tree" -DGENERATOR=Ninja \
          -P tests/packaging/run_consumer.cmake || fail "$consumer against the package"
  done
fi

if ((failures)); then
  echo "package check: $failures problem(s) in $deb" >&2
  exit 1
fi
echo "package check: $deb is complete"
