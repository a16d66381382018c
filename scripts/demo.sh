#!/usr/bin/env bash
# Installs what is missing, builds, prints the OpenGL driver of the headless
# context, then stitches the example dual-fisheye photo into a panorama and the
# example clip into a 360-degree video with the default lens model, and says
# where they are.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/setup.sh"
"$build/tools/bisphere/bisphere" info
mkdir -p "$root/out"
"$build/tools/bisphere/bisphere" stitch "$root/examples/dual-fisheye.jpg" -o "$root/out/panorama.jpg" --force
"$build/tools/bisphere/bisphere" stitch "$root/examples/dual-fisheye.mp4" -o "$root/out/panorama.mp4" --force
