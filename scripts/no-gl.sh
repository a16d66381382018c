#!/usr/bin/env bash
# The library and tool built without OpenGL (BISPHERE_WITH_GL=OFF) into
# build-nogl/: only what the CPU tests need, then those tests (label cpu): the
# core and CPU engine, the bad-input rows on the CPU engine, the installed
# package's consumers, the tool, the C interface, the Python module (CPU
# engine; "gl" must be a clear error there) and the GStreamer element. Run
# after scripts/setup.sh has installed the packages.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${BISPHERE_NOGL_DIR:-$root/build-nogl}"
jobs="${BISPHERE_JOBS:-$(nproc)}"

echo "== build without OpenGL: $dir"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBISPHERE_WITH_GL=OFF \
    -DBISPHERE_BUILD_BENCH=OFF -DBISPHERE_WERROR="${BISPHERE_WERROR:-OFF}" >/dev/null
targets=(bisphere bisphere_cli bisphere_lens
    ValueTypesTest AfnTableTest LensMeshTest CpuEngineTest StitcherBadInputCpuTest CInterfaceTest
    motion_test stabilize_cli_test)
if grep -q '^BISPHERE_PYTHON:BOOL=ON' "$dir/CMakeCache.txt"; then targets+=(bisphere_python); fi
if grep -q '^BISPHERE_GSTREAMER:BOOL=ON' "$dir/CMakeCache.txt"; then
    targets+=(bisphere_gstreamer StitchElementTest)
fi
cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
# No GL library may be linked.
if ldd "$dir/libbisphere.so" | grep -E -i 'libEGL|libGL|libOpenGL|epoxy'; then
    echo "error: libbisphere.so built without OpenGL links a GL library" >&2
    exit 1
fi
# The cluster's tests (local Dask workers, nothing of GL in them) run in the
# main build only.
ctest --test-dir "$dir" --output-on-failure -j "$jobs" -L cpu -E '^Python\.test_cluster$'
