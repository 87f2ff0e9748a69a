#!/usr/bin/env bash
# The main job beside a peer: the OpenCV cartoon pipeline (bench/peer/,
# built as build/bench/cartoon_cv where OpenCV is installed) and
# `quenbrill convert` on the same 6000 x 4000 JPEG photo, in wall time.
#   peer, 1 thread and all threads             vs  convert --style 3 to JPEG
#   convert --all-styles to JPEG and to PNG    vs  convert, one look
# Prints the median of each (hyperfine, or a plain loop without it) and
# the ratios (quenbrill / peer: below 1 is faster than the peer).
# Usage: bench/peer.sh [BUILD_DIR] [RUNS]     (default: build, 5)
# Needs: scripts/install-deps.sh --peer (OpenCV, vips and the sample photo
# of python3-skimage for make_photo.sh, hyperfine).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-5}
qb="$build/quenbrill"
peer="$build/bench/cartoon_cv"
[ -x "$qb" ] || cmake --build "$build" --target quenbrill
[ -x "$peer" ] || cmake --build "$build" --target cartoon_cv || {
  echo "peer.sh: no $peer (install OpenCV: scripts/install-deps.sh --peer, then re-run cmake)" >&2
  exit 2
}
work=$(mktemp -d "${TMPDIR:-/tmp}/qb-peer.XXXXXX")
trap 'rm -rf "$work"' EXIT
photos=${QB_PEER_PHOTOS:-$work/photos}
[ -r "$photos/photo_6000x4000.jpg" ] || bench/peer/make_photo.sh "$photos" >/dev/null
photo="$photos/photo_6000x4000.jpg"
threads=$(nproc)

# median wall seconds of "$@" over $runs runs (one warm-up)
median() {
  if command -v hyperfine >/dev/null; then
    hyperfine -N -w 1 -r "$runs" --export-json "$work/h.json" -- "$(printf '%q ' "$@")" \
      >/dev/null 2>&1
    python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["median"])' \
      "$work/h.json"
  else
    "$@" >/dev/null 2>&1
    local t=()
    for _ in $(seq "$runs"); do
      local t0 t1
      t0=$(date +%s.%N)
      "$@" >/dev/null 2>&1
      t1=$(date +%s.%N)
      t+=("$(echo "$t1 - $t0" | bc -l)")
    done
    printf '%s\n' "${t[@]}" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
  fi
}

printf '%s; %s CPUs; median of %s runs; load %s\n' \
  "$(lscpu | sed -n 's/^Model name: *//p')" "$threads" "$runs" "$(cut -d' ' -f1-3 /proc/loadavg)"
mkdir -p "$work/out"
peer1=$(median "$peer" "$photo" "$work/out/peer.jpg" 1)
peerN=$(median "$peer" "$photo" "$work/out/peer.jpg" "$threads")
one1=$(median "$qb" convert "$photo" -o "$work/out/one.jpg" -s 3 -q --threads 1)
oneN=$(median "$qb" convert "$photo" -o "$work/out/one.jpg" -s 3 -q)
allJ=$(median "$qb" convert "$photo" -o "$work/out/allj" --all-styles --format jpg -q)
allP=$(median "$qb" convert "$photo" -o "$work/out/allp" --all-styles --format png -q)
row() { printf '%-44s %7.3f s\n' "$1" "$2"; }
ratio() { printf '%-44s %7.2f\n' "$1" "$(echo "$2 / $3" | bc -l)"; }
row "peer, 1 thread" "$peer1"
row "peer, $threads threads" "$peerN"
row "quenbrill convert -s 3 (JPEG), 1 thread" "$one1"
row "quenbrill convert -s 3 (JPEG), $threads threads" "$oneN"
row "quenbrill convert --all-styles, JPEG" "$allJ"
row "quenbrill convert --all-styles, PNG" "$allP"
ratio "ratio one look / peer, 1 thread" "$one1" "$peer1"
ratio "ratio one look / peer, $threads threads" "$oneN" "$peerN"
ratio "ratio --all-styles JPEG / one look" "$allJ" "$oneN"
ratio "ratio --all-styles PNG / one look" "$allP" "$oneN"
