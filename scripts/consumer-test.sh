#!/usr/bin/env bash
# Uses the library from a program outside the project (tests/consumer/) the
# three ways the README gives, and checks that each build writes the same
# bytes as `quenbrill convert` for the same photo and look:
#   find_package  against `cmake --install` of the build folder
#   pkg-config    against the same install tree
#   subproject    add_subdirectory of the source tree, as shared libraries
# Beside that: every installed header compiles on its own, the installed
# programs and the package files report the project's version, and the
# README's example is tests/consumer/main.cpp.
# Usage: scripts/consumer-test.sh [--build-dir DIR]
#   DIR is a configured and built Release folder (default build/, as
#   scripts/test.sh leaves it); it is installed, not built again.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)

build=build
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build="$2"; shift 2 ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    *) echo "consumer-test: unknown argument '$1'" >&2; exit 2 ;;
  esac
done
if [ ! -x "$build/quenbrill" ]; then
  echo "consumer-test: $build/quenbrill not built (run scripts/test.sh first)" >&2
  exit 2
fi

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
jobs=$(nproc)
photo=$src/data/sample/astronaut.jpg
work=$(mktemp -d /tmp/qb-consumer.XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

check_name=consumer-test
# shellcheck source=scripts/check-harness.sh
. scripts/check-harness.sh  # the working folder is the source tree

# The reference pictures, from the command line of the build folder.
looks=("Cartoon Colours" "Photo Outline")
for i in "${!looks[@]}"; do
  "$build/quenbrill" convert "$photo" -s "${looks[$i]}" -o "$work/ref-$i.png" >/dev/null
done
# same_pictures BINARY: the consumer's output for the default look and for
# each look named equals the command line's.
same_pictures() {
  "$1" "$photo" "$work/out-0.png" && cmp "$work/ref-0.png" "$work/out-0.png" || return 1
  for i in "${!looks[@]}"; do
    "$1" "$photo" "$work/out-$i.png" "${looks[$i]}" && cmp "$work/ref-$i.png" "$work/out-$i.png" ||
      return 1
  done
}

readme_example() {
  awk '/^## Use the library/ {s = 1} s && /^```cpp$/ {c = 1; next} c && /^```$/ {exit} c' \
    README.md >"$work/readme.cpp"
  diff -u tests/consumer/main.cpp "$work/readme.cpp"
}
check "README example is tests/consumer/main.cpp" readme_example

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
pcdir=$(dirname "$(find "$prefix" -name quenbrill.pc)")

installed_version() {
  [ "$("$prefix/bin/quenbrill" --version)" = "quenbrill $version" ] &&
    grep -qx "#define QUENBRILL_VERSION \"$version\"" "$prefix/include/quenbrill/core/version.h" &&
    [ "$(PKG_CONFIG_PATH=$pcdir pkg-config --modversion quenbrill)" = "$version" ]
}
check "installed version is $version" installed_version

# Each header with nothing before it, as a program's first include.
headers_standalone() {
  # shellcheck disable=SC2016 # $1 and $2 are the inner shell's
  (cd "$prefix/include/quenbrill" && find . -name '*.h' | sed 's|^\./||' | sort) |
    xargs -P "$jobs" -n 1 sh -c 'echo "#include \"$2\"" |
      g++ -std=c++20 -Wall -Wextra -Werror -fsyntax-only -I"$1" -x c++ - ||
      { echo "  in $2"; exit 255; }' _ "$prefix/include/quenbrill"
}
check "every installed header compiles on its own" headers_standalone

with_find_package() {
  cmake -S tests/consumer -B "$work/fp" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" &&
    cmake --build "$work/fp" && same_pictures "$work/fp/consumer"
}
check "find_package(Quenbrill $version)" with_find_package

# (The run path is for an install of the shared library outside the loader's
# own directories.)
with_pkg_config() {
  local out libdir flags
  out=$(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs quenbrill) || return 1
  libdir=$(PKG_CONFIG_PATH=$pcdir pkg-config --variable=libdir quenbrill) || return 1
  read -ra flags <<<"$out"
  g++ -std=c++20 -O2 tests/consumer/main.cpp "${flags[@]}" -Wl,-rpath,"$libdir" \
    -o "$work/consumer-pc" && same_pictures "$work/consumer-pc"
}
check "pkg-config quenbrill" with_pkg_config

# As a subproject only the library is built, and shared libraries carry the
# major version as their SONAME.
with_subproject() {
  local bin=$work/sub
  cmake -S tests/consumer -B "$bin" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DQUENBRILL_SOURCE_DIR="$src" -DBUILD_SHARED_LIBS=ON &&
    cmake --build "$bin" -j "$jobs" || return 1
  local extra
  extra=$(cd "$bin/quenbrill" && find . -maxdepth 1 -type d \( -name tests -o -name bench \
    -o -name fuzz -o -name gui -o -name cli \))
  [ -z "$extra" ] || { echo "built beside the library: $extra"; return 1; }
  readelf -d "$bin/consumer" | grep -q "NEEDED.*\[libquenbrill-app\.so\.${version%%.*}\]" ||
    { readelf -d "$bin/consumer"; return 1; }
  readelf -d "$bin/quenbrill/libquenbrill-core.so" |
    grep -q "SONAME.*\[libquenbrill-core\.so\.${version%%.*}\]" || return 1
  same_pictures "$bin/consumer"
}
check "add_subdirectory of the source tree, shared" with_subproject

check_summary
