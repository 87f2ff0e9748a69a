#!/usr/bin/env bash
# Builds the window, runs it under Xvfb (or Qt's offscreen platform when
# xvfb-run is missing), opens the bundled sample photo, converts it, picks a
# style and saves a picture of the window to docs/screenshot.png.
# Usage: scripts/screenshot.sh [OUTPUT.png] [STYLE-INDEX]
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-docs/screenshot.png}
style=${2:-3}
build=${QUENBRILL_BUILD_DIR:-build}

scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENBRILL_GUI=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target quenbrill-gui
mkdir -p "$(dirname "$out")"

# The window writes its placement on close; keep the user's settings apart.
config=$(mktemp -d)
trap 'rm -rf "$config"' EXIT
run=("$build/quenbrill-gui" --open data/sample/astronaut.jpg --convert --look "$style" --screenshot "$out")
if command -v xvfb-run >/dev/null; then
  XDG_CONFIG_HOME="$config" QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x1024x24" "${run[@]}"
else
  XDG_CONFIG_HOME="$config" QT_QPA_PLATFORM=offscreen "${run[@]}"
fi
echo "screenshot: $out"
