#!/usr/bin/env bash
# Installs the dependencies, builds everything with all cores and runs the
# tests. Usage: scripts/test.sh [--sanitize] [--build-dir DIR] [ctest args...]
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=OFF
build=build
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) sanitize=ON; build=build-asan; shift ;;
    --build-dir) build="$2"; shift 2 ;;
    *) break ;;
  esac
done

scripts/install-deps.sh
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENBRILL_SANITIZE="$sanitize"
cmake --build "$build" -j "$jobs"
if [ "$sanitize" = ON ]; then
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
fi
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"
