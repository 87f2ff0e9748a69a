#!/usr/bin/env bash
# Runs the fuzz targets side by side, at most one per CPU, then replays what
# they kept under AddressSanitizer and UndefinedBehaviorSanitizer.
# usage: fuzz/run-campaign.sh [SECONDS] [TARGET...]   (default 600 s, all targets)
#        fuzz/run-campaign.sh --replay [TARGET...]     the last run's replay and table
#        fuzz/run-campaign.sh --report [TARGET...]     the last run's table
#
# Two builds, made with clang-14 if missing:
#   $QUENBRILL_FUZZ_BUILD (build-fuzz-fast)   libFuzzer alone, -O2: the campaign
#   $QUENBRILL_FUZZ_REPLAY (build-fuzz)       the same targets with both sanitizers
# (the same folder for both: one sanitizer build that fuzzers and replay use)
# Each target runs SECONDS (or until $QUENBRILL_FUZZ_RUNS executions in all);
# when there are more targets than CPUs ($QUENBRILL_FUZZ_CPUS, default the
# CPUs there are, at most 8) the next starts when one ends. A slow target can
# have several workers sharing its corpus, each on a CPU of its own:
# QUENBRILL_FUZZ_WORKERS="read_gif=2 read_bmp=2". Work corpora, logs and
# findings go to <fast build>/campaign/<target>/; every input a target kept is
# then run once through the sanitizer build, and any report there counts as
# a finding too. Prints per target: executions, coverage (cov/ft of
# libFuzzer's last status line), corpus size, findings. Exit status 1 when
# anything was found.
#
# Seeds: the kept corpus fuzz/corpus/<target>/, tests/data/bad/<fmt>/ and
# <corpus>/<seed folder> (build-fuzz-fast/fuzz/targets.txt), where the corpus
# is $QUENBRILL_CORPUS, else ../shared/corpus beside the repository.
# $QUENBRILL_FUZZ_NICE (default 10) is the niceness the fuzzers run at.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=run
case ${1:-} in
  --replay | --report)
    mode=${1#--}
    shift
    set -- 0 "$@"
    ;;
esac
secs=${1:-600}
shift || true
build=${QUENBRILL_FUZZ_BUILD:-build-fuzz-fast}
replay=${QUENBRILL_FUZZ_REPLAY:-build-fuzz}
corpus=${QUENBRILL_CORPUS:-$(cd .. && pwd)/shared/corpus}
cpus=${QUENBRILL_FUZZ_CPUS:-$(nproc)}
[ "$cpus" -gt 8 ] && [ -z "${QUENBRILL_FUZZ_CPUS:-}" ] && cpus=8
niceness=${QUENBRILL_FUZZ_NICE:-10}
runs=${QUENBRILL_FUZZ_RUNS:-}
declare -A workers=()
for w in ${QUENBRILL_FUZZ_WORKERS:-}; do workers[${w%%=*}]=${w#*=}; done
targets=("$@")

if [ "$mode" = run ]; then
  configure() {  # configure DIR SANITIZE
    [ -f "$1/build.ninja" ] && return 0
    CC=clang-14 CXX=clang++-14 cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DQUENBRILL_FUZZ=ON -DQUENBRILL_SANITIZE="$2" -DQUENBRILL_GUI=OFF -DQUENBRILL_CLI=OFF \
      -DQUENBRILL_TESTS=OFF -DQUENBRILL_BENCH=OFF -DQUENBRILL_INSTALL=OFF -DQUENBRILL_PYTHON=OFF \
      > /dev/null
  }
  # One build for both (CI's smoke run) is the sanitizer build.
  if [ "$build" = "$replay" ]; then
    configure "$build" ON
  else
    configure "$build" OFF
    configure "$replay" ON
  fi
  # Building first also configures again when the registry has changed, so
  # the list read below is current.
  builds=("$build")
  [ "$replay" != "$build" ] && builds+=("$replay")
  for b in "${builds[@]}"; do
    if [ ${#targets[@]} -gt 0 ]; then
      cmake --build "$b" -j "$cpus" --target "${targets[@]/#/fuzz_}"
    else
      cmake --build "$b" -j "$cpus" --target fuzz_all
    fi
  done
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

# The options of one target: its seed folders after the work corpus (where
# libFuzzer writes what it keeps), its dictionary and its longest input.
folders() {
  local t=$1 fmt=${1#read_} s
  echo "fuzz/corpus/$t"
  [ -d "tests/data/bad/$fmt" ] && echo "tests/data/bad/$fmt"
  s=${seeds[$t]:--}
  if [ "$s" != - ] && [ -d "$corpus/$s" ]; then echo "$corpus/$s"; fi
}
options() {
  local t=$1 fmt=${1#read_}
  [ -f "fuzz/dict/$fmt.dict" ] && echo "-dict=fuzz/dict/$fmt.dict"
  # Longer inputs only slow the readers down: every seed's headers and
  # first strips fit, and a picture of the 2 MiB cap still compresses
  # into this.
  case $t in
    read_settings) echo -max_len=4096 ;;
    convert) echo -max_len=16384 ;;
    *) echo -max_len=65536 ;;
  esac
}

run_one() {
  local t=$1 work="$build/campaign/$1" n=${workers[$1]:-1} i
  mkdir -p "$work/corpus" "$work/crashes" "fuzz/corpus/$t"
  rm -f "$work"/log*.txt
  local extra=()
  [ -n "$runs" ] && extra+=(-runs=$(((runs + n - 1) / n)))
  mapfile -t dirs < <(folders "$t")
  mapfile -t opts < <(options "$t")
  local pids=()
  for ((i = 1; i <= n; i++)); do
    nice -n "$niceness" "$build/fuzz/fuzz_$t" "$work/corpus" "${dirs[@]}" "${opts[@]}" \
      "${extra[@]}" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 \
      -artifact_prefix="$work/crashes/" -print_final_stats=1 > "$work/log$i.txt" 2>&1 &
    pids+=($!)
  done
  local s=0 p
  for p in "${pids[@]}"; do wait "$p" || s=1; done
  return $s
}

status=0
if [ "$mode" = run ]; then
  # At most $cpus fuzzers at once; the next target starts when one ends.
  declare -A slots=()
  busy=0
  finish_one() {
    local done_pid
    wait -n -p done_pid || status=1
    busy=$((busy - ${slots[$done_pid]}))
  }
  for t in "${targets[@]}"; do
    n=${workers[$t]:-1}
    while [ "$busy" -gt 0 ] && [ $((busy + n)) -gt "$cpus" ]; do finish_one; done
    run_one "$t" &
    slots[$!]=$n
    busy=$((busy + n))
  done
  while [ "$busy" -gt 0 ]; do finish_one; done

fi
if [ "$mode" != report ]; then
  # Every kept input once through the sanitizer build. A report stops the
  # run at its input, so a failed run is repeated input by input to find them
  # all; each failing input is copied to the findings.
  replay_one() {
    local t=$1 work="$build/campaign/$1" bin="$replay/fuzz/fuzz_$1"
    mkdir -p "$work/replay"
    if nice -n "$niceness" "$bin" -runs=0 -rss_limit_mb=2048 -malloc_limit_mb=512 -timeout=30 \
      -artifact_prefix="$work/replay/" "$work/corpus" > "$work/replay.txt" 2>&1; then
      return 0
    fi
    local f
    for f in "$work/corpus"/*; do
      [ -f "$f" ] || continue
      if ! nice -n "$niceness" "$bin" -rss_limit_mb=2048 -malloc_limit_mb=512 -timeout=30 "$f" \
        >> "$work/replay.txt" 2>&1; then
        cp "$f" "$work/crashes/sanitizer-$(basename "$f")"
      fi
    done
    return 1
  }
  running=0
  for t in "${targets[@]}"; do
    if [ "$running" -ge "$cpus" ]; then
      wait -n || true
      running=$((running - 1))
    fi
    replay_one "$t" &
    running=$((running + 1))
  done
  wait || true
fi

printf '%-14s %12s %7s %7s %15s %9s\n' target executions cov ft corpus findings
for t in "${targets[@]}"; do
  work="$build/campaign/$t"
  # Executions summed over the workers: each one's final count, or for a
  # worker stopped early its last status line's.
  execs=0
  for log in "$work"/log*.txt; do
    n=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+)/\1/p' "$log")
    [ -n "$n" ] || n=$(sed -nE 's/^#([0-9]+)\s.*/\1/p' "$log" | tail -n 1)
    execs=$((execs + ${n:-0}))
  done
  # Coverage and corpus (inputs/size libFuzzer held at the end) of the
  # best worker.
  cov=0 ft=0 corp='?'
  for log in "$work"/log*.txt; do
    last=$(grep -E '^#[0-9]+.*cov: [0-9]+ ft: [0-9]+' "$log" | tail -n 1 || true)
    c=$(sed -nE 's/.*cov: ([0-9]+).*/\1/p' <<< "$last")
    f=$(sed -nE 's/.*ft: ([0-9]+).*/\1/p' <<< "$last")
    [ "${c:-0}" -gt "$cov" ] && cov=$c
    if [ "${f:-0}" -gt "$ft" ]; then
      ft=$f
      corp=$(sed -nE 's/.*corp: ([0-9]+\/[0-9]+[a-zA-Z]+).*/\1/p' <<< "$last")
    fi
  done
  found=$(find "$work/crashes" -type f | wc -l)
  [ "$found" -gt 0 ] && status=1
  printf '%-14s %12s %7s %7s %15s %9s\n' "$t" "$execs" "$cov" "$ft" "$corp" "$found"
done
exit $status
