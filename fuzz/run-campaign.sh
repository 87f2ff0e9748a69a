#!/usr/bin/env bash
# Runs every fuzz target side by side, one core each, for a while.
# usage: fuzz/run-campaign.sh [SECONDS] [TARGET...]    (default 600 s, all targets)
# Builds build-fuzz/ with clang-14 if needed; work corpora go to
# build-fuzz/campaign/<target>/, crashes to build-fuzz/campaign/<target>/crashes/.
# Seeds: /work/shared/corpus/<fmt>/ (or $QUENBRILL_CORPUS) and tests/data/bad/.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-600}
shift || true
build=${QUENBRILL_FUZZ_BUILD:-build-fuzz}
corpus=${QUENBRILL_CORPUS:-$(cd .. && pwd)/shared/corpus}
[ -d "$corpus" ] || corpus=/work/shared/corpus
if [ ! -f "$build/build.ninja" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUENBRILL_FUZZ=ON -DQUENBRILL_SANITIZE=ON -DQUENBRILL_GUI=OFF -DQUENBRILL_TESTS=OFF \
    -DQUENBRILL_BENCH=OFF
fi
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(read_bmp read_jpeg read_png read_tiff read_gif read_pcx read_tga read_auto read_settings)
cmake --build "$build" -j "${QUENBRILL_FUZZ_JOBS:-6}" --target $(printf 'fuzz_%s ' "${targets[@]}")
declare -A seeds=([read_bmp]=bmp [read_jpeg]=jpeg [read_png]=png [read_tiff]=tiff [read_gif]=gif
                  [read_pcx]=pcx [read_tga]=tga [read_auto]=. [read_settings]=-)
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
