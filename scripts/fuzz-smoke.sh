#!/usr/bin/env bash
# CI smoke run of the fuzzers: every target for a short while (default 20 s)
# side by side on its kept bad inputs and the corpus seeds, built with
# clang-14, AddressSanitizer and UndefinedBehaviorSanitizer. Fails on any
# crash, hang, leak or sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-20}
export QUENBRILL_FUZZ_BUILD=${QUENBRILL_FUZZ_BUILD:-build-fuzz}
export QUENBRILL_FUZZ_JOBS=${QUENBRILL_FUZZ_JOBS:-$(nproc)}
rm -rf "$QUENBRILL_FUZZ_BUILD/campaign"
fuzz/run-campaign.sh "$secs"
