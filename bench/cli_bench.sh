#!/usr/bin/env bash
# Wall-clock benchmark of the command line on 6000 x 4000 photos:
#  1. convert --all-styles (13 looks from one conversion) against a single-look
#     convert of the same photo; the looks are not computed again, so the
#     ratio stays small.
#  2. convert of 8 photos with --jobs 1 against --jobs 4.
# Usage: bench/cli_bench.sh [BUILD_DIR] [REPEATS]   (default: build, 3)
# Prints the median wall time of each run and the two ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
repeats=${2:-3}
qb="$build/cli/quenbrill"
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

fmt=${QB_BENCH_FORMAT:-png}
single=$(median_time "$qb" convert "$work/photo1.bmp" -o "$work/out/single.$fmt" -q)
all=$(median_time "$qb" convert "$work/photo1.bmp" -o "$work/out" --all-styles --format "$fmt" -q)
photos=("$work"/photo{1..8}.bmp)
jobs1=$(median_time "$qb" convert "${photos[@]}" -o "$work/out" --format "$fmt" --jobs 1 -q)
jobs4=$(median_time "$qb" convert "${photos[@]}" -o "$work/out" --format "$fmt" --jobs 4 -q)

printf 'format %s, median of %s runs, cores %s\n' "$fmt" "$repeats" "$(nproc)"
printf 'convert, one look:          %8.2f s\n' "$single"
printf 'convert --all-styles:       %8.2f s   ratio %.2f (target <= 1.30)\n' "$all" "$(echo "$all / $single" | bc -l)"
printf 'convert 8 photos --jobs 1:  %8.2f s\n' "$jobs1"
printf 'convert 8 photos --jobs 4:  %8.2f s   speed-up %.2f (target >= 3)\n' "$jobs4" "$(echo "$jobs1 / $jobs4" | bc -l)"
