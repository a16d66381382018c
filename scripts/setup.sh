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
  python3-dev pybind11-dev python3-pybind11 python3-numpy python3-pytest
  python3-dask python3-distributed
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly
  gstreamer1.0-libav
  libopencv-dev coinor-libclp-dev
  # bisphere view: its web server, the page's modules (npm at build time) and
  # the browser its test drives.
  libcpp-httplib-dev nodejs
  chromium chromium-driver python3-selenium python3-pil
)
# npm comes with a Node.js from elsewhere (NodeSource's), else from Debian.
if ! command -v npm >/dev/null 2>&1; then packages+=(npm); fi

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

# The Python module is built for Debian's own interpreter, which has NumPy and
# pytest from the packages above (a python3 found first on PATH, e.g. pyenv's,
# may have neither); BISPHERE_PYTHON_EXECUTABLE picks another.
python="${BISPHERE_PYTHON_EXECUTABLE:-/usr/bin/python3}"
python_args=()
if [ -x "$python" ]; then python_args=(-DPython3_EXECUTABLE="$python"); fi

# Release (-O3) is what users build; BISPHERE_WERROR=ON (CI) makes every
# warning an error.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DBISPHERE_WERROR="${BISPHERE_WERROR:-OFF}" ${python_args[@]+"${python_args[@]}"} >/dev/null
cmake --build "$build" -j "$(nproc)"

# The Python package into the interpreter's directory for local packages
# (root on Debian: /usr/local/lib/python3.X/dist-packages), so that
# `python3 -c "import bisphere"` works; without root, from the build tree.
if grep -q '^BISPHERE_PYTHON:BOOL=ON' "$build/CMakeCache.txt"; then
  if [ "$(id -u)" -eq 0 ]; then
    cmake --install "$build" --component python >/dev/null
    # A python3 found first on PATH that is another interpreter (pyenv's, a
    # virtual environment's) does not see the module: say so once.
    if [ -x "$python" ] && command -v python3 >/dev/null 2>&1 &&
        ! python3 -c 'import bisphere' >/dev/null 2>&1; then
      echo "note: the Python module is installed for $python; 'python3' on PATH" \
        "($(command -v python3)) is another interpreter: run $python, or see docs/python.md"
    fi
  else
    echo "note: the Python module is not installed (not root); use PYTHONPATH=$build/python"
  fi
fi

# The GStreamer plugin (element bispherestitch) into GStreamer's own plugin
# folder, so that gst-inspect-1.0 and gst-launch-1.0 find it with no setting;
# without root, from the build tree.
if grep -q '^BISPHERE_GSTREAMER:BOOL=ON' "$build/CMakeCache.txt"; then
  if [ "$(id -u)" -eq 0 ]; then
    cmake --install "$build" --component gstreamer >/dev/null
  else
    echo "note: the GStreamer plugin is not installed (not root); use GST_PLUGIN_PATH=$build/gstreamer"
  fi
fi
