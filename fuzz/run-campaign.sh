#!/usr/bin/env bash
# Runs every fuzz target side by side, one core each, for a while.
# usage: fuzz/run-campaign.sh [SECONDS] [TARGET...]    (default 600 s, all targets)
# Builds build-fuzz/ with clang-14 if needed; work corpora go to
# build-fuzz/campaign/<target>/, crashes to build-fuzz/campaign/<target>/crashes/.
# The targets are those the build lists in build-fuzz/fuzz/targets.txt: one
# per format of the registry, read_auto and read_settings.
# Seeds: <corpus>/<fmt>/ and tests/data/bad/<fmt>/, where the corpus is
# $QUENBRILL_CORPUS, else ../shared/corpus beside the repository.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-600}
shift || true
build=${QUENBRILL_FUZZ_BUILD:-build-fuzz}
corpus=${QUENBRILL_CORPUS:-$(cd .. && pwd)/shared/corpus}
if [ ! -f "$build/build.ninja" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUENBRILL_FUZZ=ON -DQUENBRILL_SANITIZE=ON -DQUENBRILL_GUI=OFF -DQUENBRILL_TESTS=OFF \
    -DQUENBRILL_BENCH=OFF
fi
targets=("$@")
jobs=${QUENBRILL_FUZZ_JOBS:-6}
# Building first also configures again when the registry has changed, so
# the list read below is current.
if [ ${#targets[@]} -gt 0 ]; then
  cmake --build "$build" -j "$jobs" --target $(printf 'fuzz_%s ' "${targets[@]}")
else
  cmake --build "$build" -j "$jobs" --target fuzz_all
fi
declare -A seeds=()
all=()
while read -r name seed; do
  [ -n "$name" ] || continue
  all+=("$name")
  seeds[$name]=$seed
done < "$build/fuzz/targets.txt"
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1:quarantine_size_mb=64}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
pids=()
for t in "${targets[@]}"; do
  work="$build/campaign/$t"
  mkdir -p "$work/corpus" "$work/crashes"
  dirs=("$work/corpus")
  fmt=${t#read_}
  [ -d "tests/data/bad/$fmt" ] && dirs+=("tests/data/bad/$fmt")
  s=${seeds[$t]:--}
  [ "$s" != - ] && [ -d "$corpus/$s" ] && dirs+=("$corpus/$s")
  dict=()
  [ -f "fuzz/dict/$fmt.dict" ] && dict=(-dict="fuzz/dict/$fmt.dict")
  "$build/fuzz/fuzz_$t" "${dirs[@]}" "${dict[@]}" -max_total_time="$secs" -timeout=10 \
    -rss_limit_mb=2048 -malloc_limit_mb=512 -max_len=262144 -artifact_prefix="$work/crashes/" -print_final_stats=1 \
    > "$work/log.txt" 2>&1 &
  pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
for t in "${targets[@]}"; do
  work="$build/campaign/$t"
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/log.txt" | grep -o '[0-9]*$' || echo "?")
  found=$(find "$work/crashes" -type f | wc -l)
  echo "$t: $execs executions, $found findings"
done
exit $status
