#!/usr/bin/env bash
# The main job: installs the dependencies, builds the command line and turns
# the bundled sample photo into all thirteen looks under out/sample/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build -j "$(nproc)" --target quenbrill
mkdir -p out/sample
build/quenbrill convert data/sample/astronaut.jpg --all-styles -o out/sample
echo "The thirteen looks of data/sample/astronaut.jpg are in $(pwd)/out/sample/"
