#!/usr/bin/env bash
# CI smoke run of the fuzzers: every target for a short while (default 20 s)
# on its kept corpus (fuzz/corpus/<target>/), its kept bad inputs and the
# corpus seeds, built once with clang-14, AddressSanitizer and
# UndefinedBehaviorSanitizer. As many targets run at once as there are CPUs,
# in turns: on CI's two cores the eleven targets take about
# 6 x SECONDS. Fails on any crash, hang, leak or sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-20}
export QUENBRILL_FUZZ_BUILD=${QUENBRILL_FUZZ_BUILD:-build-fuzz}
export QUENBRILL_FUZZ_REPLAY=$QUENBRILL_FUZZ_BUILD
export QUENBRILL_FUZZ_CPUS=${QUENBRILL_FUZZ_CPUS:-$(nproc)}
export QUENBRILL_FUZZ_NICE=${QUENBRILL_FUZZ_NICE:-0}
rm -rf "$QUENBRILL_FUZZ_BUILD/campaign"
fuzz/run-campaign.sh "$secs"
