#!/usr/bin/env bash
# Keeps what a campaign found: the smallest set of inputs that covers what
# the campaign's corpus and the kept corpus cover together, made by
# libFuzzer's -merge=1 into fuzz/corpus/<target>/ (which ctest replays in
# every build). Inputs longer than $QUENBRILL_KEEP_MAX_BYTES (default 4096)
# are left out so that each kept corpus stays small; then the set is
# replayed once under the sanitizer build.
# usage: fuzz/keep-corpus.sh [TARGET...]     (default: every target with a campaign)
# Builds: $QUENBRILL_FUZZ_BUILD (build-fuzz-fast) for the merge,
# $QUENBRILL_FUZZ_REPLAY (build-fuzz) for the replay, as fuzz/run-campaign.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QUENBRILL_FUZZ_BUILD:-build-fuzz-fast}
replay=${QUENBRILL_FUZZ_REPLAY:-build-fuzz}
max=${QUENBRILL_KEEP_MAX_BYTES:-4096}
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for d in "$build"/campaign/*/corpus; do
    [ -d "$d" ] && targets+=("$(basename "$(dirname "$d")")")
  done
fi
[ ${#targets[@]} -gt 0 ] || { echo "keep-corpus: no campaign in $build/campaign" >&2; exit 2; }
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for t in "${targets[@]}"; do
  kept="fuzz/corpus/$t"
  tmp=$(mktemp -d)
  mkdir -p "$tmp/in" "$tmp/out" "$kept"
  for d in "$kept" "$build/campaign/$t/corpus"; do
    [ -d "$d" ] && find "$d" -type f -size -"$((max + 1))"c -exec cp -t "$tmp/in" {} +
  done
  "$build/fuzz/fuzz_$t" -merge=1 -rss_limit_mb=2048 -malloc_limit_mb=512 -timeout=30 \
    "$tmp/out" "$tmp/in" > "$tmp/merge.txt" 2>&1 || {
    echo "keep-corpus: $t: the merge failed (log: $tmp/merge.txt)" >&2
    status=1
    continue
  }
  rm -rf "$kept"
  mkdir -p "$kept"
  cp "$tmp/out"/* "$kept"/ 2> /dev/null || true
  if ! "$replay/fuzz/fuzz_$t" -runs=0 -rss_limit_mb=2048 -malloc_limit_mb=512 -timeout=30 \
    "$kept" > "$tmp/replay.txt" 2>&1; then
    echo "keep-corpus: $t: an input fails under the sanitizers (log: $tmp/replay.txt)" >&2
    status=1
    continue
  fi
  printf '%-14s %5d inputs %6d KB\n' "$t" "$(find "$kept" -type f | wc -l)" \
    "$(du -sk --apparent-size "$kept" | cut -f1)"
  rm -rf "$tmp"
done
exit $status
