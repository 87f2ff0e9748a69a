#!/usr/bin/env bash
# Builds the window and the command line, runs the window under Xvfb (or
# Qt's offscreen platform when xvfb-run is missing) on the bundled sample
# photo and saves the pictures the README shows:
#   screenshot.png    the window after a conversion (style STYLE-INDEX, default 3)
#   layer-panel.png   the same with the layer panel open (F7)
#   save-options.png  the save dialog's JPEG options
#   looks.jpg         the thirteen looks of the photo in one sheet (quenbrill convert --sheet)
# Usage: scripts/screenshot.sh [FOLDER] [STYLE-INDEX]    (FOLDER defaults to docs)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-docs}
style=${2:-3}
build=${QUENBRILL_BUILD_DIR:-build}
photo=data/sample/astronaut.jpg

scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENBRILL_GUI=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target quenbrill-gui quenbrill
mkdir -p "$out"

# The window writes its placement on close; keep the user's settings apart.
config=$(mktemp -d)
trap 'rm -rf "$config"' EXIT
shoot() {
  local run=("$build/quenbrill-gui" "$@")
  if command -v xvfb-run >/dev/null; then
    XDG_CONFIG_HOME="$config" QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x1024x24" "${run[@]}"
  else
    XDG_CONFIG_HOME="$config" QT_QPA_PLATFORM=offscreen "${run[@]}"
  fi
}
shoot "$photo" --size 820x680 --convert --look "$style" --screenshot "$out/screenshot.png"
shoot "$photo" --size 1040x680 --convert --look "$style" --layer-panel --layer 2 \
  --screenshot "$out/layer-panel.png"
shoot --save-options jpg --screenshot "$out/save-options.png"
"$build/quenbrill" convert "$photo" -o "$config/look.png" --quiet --sheet "$out/looks.jpg"
echo "screenshots: $out/screenshot.png $out/layer-panel.png $out/save-options.png $out/looks.jpg"
