#!/usr/bin/env bash
# Installs what is missing, builds, then stitches the example dual-fisheye photo
# into a panorama with the default lens model.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/setup.sh"
"$build/tools/bisphere/bisphere" info
