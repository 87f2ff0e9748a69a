#!/usr/bin/env bash
# The long soak: builds the sanitizer build (AddressSanitizer and
# UndefinedBehaviorSanitizer, leak checking on) and runs the soak test over
# 300 generated photos (`quenbrill convert --jobs 4`, a tenth damaged).
# Usage: scripts/soak.sh [--build-dir DIR] [--count N]
# Exit status: that of the test run (0 passed).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-asan
count=300
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build="$2"; shift 2 ;;
    --count) count="$2"; shift 2 ;;
    -h|--help) sed -n '2,6p' "$0"; exit 0 ;;
    *) echo "soak.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
done

jobs=$(nproc)
[ "$jobs" -gt 6 ] && jobs=6
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENBRILL_SANITIZE=ON \
  -DQUENBRILL_GUI=OFF -DQUENBRILL_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target test_reliability quenbrill

# The command line runs as a child of the test: these reach it too, so a
# leak or undefined behaviour in it fails the run with its report on stderr.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:${ASAN_OPTIONS:-}
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}
export QB_SOAK_COUNT="$count"

echo "soak: $count inputs, $build, ASAN_OPTIONS=$ASAN_OPTIONS"
start=$(date +%s)
status=0
"$build/tests/test_reliability" --gtest_filter='Soak.*' || status=$?
echo "soak: exit status $status after $(( $(date +%s) - start )) s"
exit "$status"
