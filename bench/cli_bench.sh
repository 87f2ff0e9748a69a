#!/usr/bin/env bash
# Wall-clock benchmark of the command line on 6000 x 4000 photos:
#  1. convert --all-styles (13 looks from one conversion) against a single-look
#     convert of the same photo; the looks are not computed again, so the
#     ratio stays small.
#  2. convert of 8 photos with --jobs 1 against --jobs 4.
# Usage: bench/cli_bench.sh [BUILD_DIR] [REPEATS]   (default: build, 3)
# The looks of --all-styles are drawn and written at once on the thread
# budget, so its ratio depends on free cores: on a busy machine, read it with
# the load shown.
# Prints the median wall time of each run and the two ratios, for PNG and
# JPEG output (QB_BENCH_FORMATS="png jpg"); the --jobs runs write PNG
# (QB_BENCH_JOBS_FORMAT).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
repeats=${2:-3}
qb="$build/quenbrill"
gen="$build/bench/bench_cli"
[ -x "$qb" ] && [ -x "$gen" ] || cmake --build "$build" --target quenbrill bench_cli
work=$(mktemp -d "${TMPDIR:-/tmp}/qb-cli-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$gen" --write-photos "$work" 8

# median of $repeats wall times (seconds) of the command "$@"
median_time() {
  local times=()
  for _ in $(seq "$repeats"); do
    rm -rf "$work/out"
    local t0 t1
    t0=$(date +%s.%N)
    "$@" >/dev/null
    t1=$(date +%s.%N)
    times+=("$(echo "$t1 - $t0" | bc -l)")
  done
  printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}

printf 'median of %s runs, %s cores, load %s\n' "$repeats" "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
for fmt in ${QB_BENCH_FORMATS:-png jpg}; do
  single=$(median_time "$qb" convert "$work/photo1.bmp" -o "$work/out/single.$fmt" -q)
  all=$(median_time "$qb" convert "$work/photo1.bmp" -o "$work/out" --all-styles --format "$fmt" -q)
  printf '%s: convert, one look:       %7.2f s\n' "$fmt" "$single"
  printf '%s: convert --all-styles:    %7.2f s   ratio %.2f (target <= 1.30)\n' "$fmt" "$all" \
    "$(echo "$all / $single" | bc -l)"
done
fmt=${QB_BENCH_JOBS_FORMAT:-png}
photos=("$work"/photo{1..8}.bmp)
jobs1=$(median_time "$qb" convert "${photos[@]}" -o "$work/out" --format "$fmt" --jobs 1 -q)
jobs4=$(median_time "$qb" convert "${photos[@]}" -o "$work/out" --format "$fmt" --jobs 4 -q)
printf '%s: 8 photos, --jobs 1:      %7.2f s\n' "$fmt" "$jobs1"
printf '%s: 8 photos, --jobs 4:      %7.2f s   speed-up %.2f (target >= 3)\n' "$fmt" "$jobs4" \
  "$(echo "$jobs1 / $jobs4" | bc -l)"
