#!/usr/bin/env bash
# Installs the Debian packages the build needs (only those missing), then
# configures and builds everything into ./build. Sourced by demo.sh and test.sh.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BISPHERE_BUILD_DIR:-$root/build}"

packages=(
  g++ cmake ninja-build pkg-config
  libepoxy-dev libegl-dev libegl1 libegl-mesa0 libgl1-mesa-dri
  libgtest-dev libgmock-dev libbenchmark-dev
  libpng-dev libjpeg62-turbo-dev libexiv2-dev exiv2
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev
  libcli11-dev nlohmann-json3-dev ffmpeg libhwy-dev
  clang-14 libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "error: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Release (-O3) is what users build; BISPHERE_WERROR=ON (CI) makes every
# warning an error.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DBISPHERE_WERROR="${BISPHERE_WERROR:-OFF}" >/dev/null
cmake --build "$build" -j "$(nproc)"
