#!/usr/bin/env bash
# Makes the Debian package from a built folder (`cpack -G DEB`), lists it,
# unpacks it into a scratch folder and runs the command line from there: its
# --version, and one conversion that must give the same bytes as the build
# folder's own command line. The package is left in DIR/packages/.
# Usage: scripts/deb-test.sh [--build-dir DIR]
#   DIR is a configured and built Release folder (default build/, as
#   scripts/test.sh leaves it); it is packaged, not built again.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build="$2"; shift 2 ;;
    -h|--help) sed -n '2,8p' "$0"; exit 0 ;;
    *) echo "deb-test: unknown argument '$1'" >&2; exit 2 ;;
  esac
done
if [ ! -x "$build/quenbrill" ]; then
  echo "deb-test: $build/quenbrill not built (run scripts/test.sh first)" >&2
  exit 2
fi
build=$(cd "$build" && pwd)

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb=$build/packages/quenbrill_${version}_$(dpkg --print-architecture).deb
work=$(mktemp -d /tmp/qb-deb.XXXXXX)
trap 'rm -rf "$work"' EXIT

rm -rf "$build/packages"
(cd "$build" && cpack -G DEB -B "$build/packages" >"$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log"
  exit 1
}
rm -rf "$build/packages/_CPack_Packages"
if [ ! -f "$deb" ]; then
  echo "deb-test: no $deb; cpack made:" >&2
  ls "$build/packages" >&2
  exit 1
fi

check_name=deb-test
# shellcheck source=scripts/check-harness.sh
. scripts/check-harness.sh  # the working folder is the source tree

dpkg-deb -c "$deb" | sed 's/ -> .*//' | awk '{print $NF}' >"$work/contents"
echo "deb-test: $(basename "$deb"), $(wc -l <"$work/contents") entries"
sed 's/^/  /' "$work/contents"
echo "  Depends: $(dpkg-deb -f "$deb" Depends)"

contents() {
  local f
  for f in ./usr/bin/quenbrill ./usr/include/quenbrill/core/raster.h \
    ./usr/include/quenbrill/core/version.h ./usr/include/quenbrill/app/Unit1.h; do
    grep -qx "$f" "$work/contents" || { echo "missing $f"; return 1; }
  done
  grep -q '/cmake/Quenbrill/QuenbrillConfig\.cmake$' "$work/contents" &&
    grep -q '/pkgconfig/quenbrill\.pc$' "$work/contents" &&
    grep -Eq '/libquenbrill-core\.(a|so)$' "$work/contents"
}
check "the programs, headers, library and package files are in it" contents

dpkg-deb -x "$deb" "$work/root"
# dpkg-shlibdeps names the package of every shared library the unpacked
# programs load, but for the package's own.
depends() {
  local d lib path pkg multiarch
  d=$(dpkg-deb -f "$deb" Depends)
  multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  for lib in $(readelf -d "$work"/root/usr/bin/* | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u); do
    grep -q "/$lib\$" "$work/contents" && continue
    path=$(ldconfig -p | awk -v l="$lib" -v d="/$multiarch/" '$1 == l && index($NF, d) {print $NF; exit}')
    pkg=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null | sed -n '1s/:.*//p')
    [ -n "$pkg" ] || pkg=$(dpkg -S "$path" | sed -n '1s/:.*//p')
    tr ',|' '\n' <<<"$d" | awk '{print $1}' | grep -qxF "$pkg" ||
      { echo "Depends lacks $pkg ($lib): $d"; return 1; }
  done
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ]
}
check "Depends found by dpkg-shlibdeps, Version $version" depends

unpacked_version() {
  [ "$("$work/root/usr/bin/quenbrill" --version)" = "quenbrill $version" ]
}
check "unpacked quenbrill --version" unpacked_version

unpacked_convert() {
  "$build/quenbrill" convert data/sample/astronaut.jpg -s 4 -o "$work/ref.png" &&
    "$work/root/usr/bin/quenbrill" convert data/sample/astronaut.jpg -s 4 -o "$work/deb.png" &&
    cmp "$work/ref.png" "$work/deb.png"
}
check "unpacked quenbrill convert gives the build's bytes" unpacked_convert

check_summary
