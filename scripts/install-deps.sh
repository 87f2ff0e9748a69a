#!/usr/bin/env bash
# Installs every Debian 12 package that the build, tests, benchmarks, fuzz
# targets, window tests, the Python module and the desktop files need.
# Safe to run again; works as root or via sudo.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libjpeg62-turbo-dev libpng-dev zlib1g-dev libtiff-dev libgif-dev libtbb-dev
  libcli11-dev libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev libqt6opengl6-dev xvfb xauth
  clang-14 libclang-rt-14-dev clang-format-14
  python3 python3-numpy python3-pil imagemagick libjpeg-turbo-progs
  poppler-utils dpkg-dev
  pybind11-dev python3-dev python3-pytest
  desktop-file-utils appstream librsvg2-bin groff-base
  parallel
)
# Optional: the peer pipeline and its test photo for bench/peer.sh.
if [ "${1:-}" = --peer ]; then PACKAGES+=(libopencv-dev libvips-tools python3-skimage hyperfine); fi

if [ "$(id -u)" -eq 0 ]; then SUDO=(); else SUDO=(sudo); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
