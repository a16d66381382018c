#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test on a headless GL context.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/setup.sh"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
