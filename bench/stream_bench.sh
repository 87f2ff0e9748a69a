#!/usr/bin/env bash
# Wall-clock benchmark of "-" as input and output against the file path, on
# a 6000 x 4000 JPEG photo (24 MP):
#   file:   quenbrill convert photo.jpg -o out.EXT
#   stream: quenbrill convert - -o - --format EXT < photo.jpg > out.EXT
# for one look to PNG and to JPEG, and for apply without operations (the
# cheapest job, where the stream's own cost shows most). The two runs of a
# pair alternate, each pair REPEATS times; prints the medians and their ratio
# (target <= 1.05). The photo is bench/peer/make_photo.sh's when vips and its
# sample photo are installed, else bench_cli's scene written as JPEG Q90.
# Usage: bench/stream_bench.sh [BUILD_DIR] [REPEATS]   (default: build, 5)
# QB_BENCH_PIN="taskset -c 0-3" in front of every run pins it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
repeats=${2:-5}
qb="$build/quenbrill"
gen="$build/bench/bench_cli"
[ -x "$qb" ] && [ -x "$gen" ] || cmake --build "$build" --target quenbrill bench_cli
pin=${QB_BENCH_PIN:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/qb-stream-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

photo="$work/photo.jpg"
if command -v vips >/dev/null && bench/peer/make_photo.sh "$work/peer" >/dev/null 2>&1; then
  cp "$work/peer/photo_6000x4000.jpg" "$photo"
  source_text="bench/peer/make_photo.sh"
else
  "$gen" --write-photos "$work" 1
  "$qb" apply "$work/photo1.bmp" "$photo" --quality 90 -q
  source_text="bench_cli's scene, JPEG Q90"
fi

# seconds of one run of the shell command "$1"
once() {
  local t0 t1
  t0=$(date +%s.%N)
  bash -c "$1"
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# pair NAME FILE_COMMAND STREAM_COMMAND OUT_FILE OUT_STREAM: medians, ratio, same bytes
pair() {
  local f=() s=()
  for _ in $(seq "$repeats"); do
    f+=("$(once "$2")")
    s+=("$(once "$3")")
  done
  local mf ms same
  mf=$(median "${f[@]}")
  ms=$(median "${s[@]}")
  same=$(cmp -s "$4" "$5" && echo "same bytes" || echo "BYTES DIFFER")
  printf '%-28s file %7.3f s   stream %7.3f s   ratio %.3f (target <= 1.05)   %s\n' "$1" "$mf" \
    "$ms" "$(echo "$ms / $mf" | bc -l)" "$same"
}

printf '%s runs of each, %s cores, load %s, photo: %s (%s bytes)\n' "$repeats" "$(nproc)" \
  "$(cut -d' ' -f1-3 /proc/loadavg)" "$source_text" "$(stat -c %s "$photo")"
for ext in png jpg; do
  pair "convert, one look, $ext:" \
    "$pin $qb convert $photo -o $work/file.$ext -q" \
    "$pin $qb convert - -o - --format $ext -q < $photo > $work/stream.$ext" \
    "$work/file.$ext" "$work/stream.$ext"
done
pair "apply, jpg to png:" \
  "$pin $qb apply $photo $work/file.png -q" \
  "$pin $qb apply - - --format png -q < $photo > $work/stream.png" \
  "$work/file.png" "$work/stream.png"
pair "apply, jpg to png, pipe:" \
  "$pin $qb apply $photo $work/file.png -q" \
  "cat $photo | $pin $qb apply - - --format png -q | cat > $work/stream.png" \
  "$work/file.png" "$work/stream.png"
