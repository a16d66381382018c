#!/usr/bin/env bash
# Robustness checks, after the normal build and tests (scripts/test.sh):
#   sanitize  every test of the suite on a build with AddressSanitizer and
#             UndefinedBehaviorSanitizer (build-asan/)
#   fuzz      the libFuzzer targets (clang, build-fuzz/): each replays its seed
#             corpus and regression inputs, then fuzzes for FUZZ_SECONDS (60)
# Usage: scripts/robustness.sh [sanitize|fuzz]...   (default: both)
# The soak test runs in its short form with the normal tests; see
# docs/robustness.md for the long form.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="${BISPHERE_JOBS:-2}"
fuzz_seconds="${FUZZ_SECONDS:-60}"

# Installs the packages (clang and its sanitizer runtimes included) and builds
# the normal tree if needed.
source "$root/scripts/setup.sh"

sanitizer_env() {
    export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:verify_asan_link_order=0"
    export LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    # EGL unloads the GL driver when its display is terminated; LeakSanitizer
    # would then see the driver's own caches, still referenced from the unloaded
    # driver's globals, as unreachable blocks with no module to name. Keeping the
    # driver loaded for the whole process lets them be seen for what they are.
    local driver
    for driver in /usr/lib/*/dri/swrast_dri.so; do
        if [ -e "$driver" ]; then export LD_PRELOAD="$driver"; fi
    done
}

run_sanitize() {
    local dir="$root/build-asan"
    echo "== sanitizer build (AddressSanitizer, UndefinedBehaviorSanitizer): $dir"
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DBISPHERE_SANITIZE=ON -DBISPHERE_BUILD_BENCH=OFF \
        -DBISPHERE_WERROR="${BISPHERE_WERROR:-OFF}" >/dev/null
    cmake --build "$dir" -j "$jobs"
    # The picture-quality cases at 1920 and 3840 pixels, the calibration's
    # accuracy cases, the steadied clips' accuracy case (the steadying's code
    # runs under the sanitizers in the horizon lock's, the track lag's and the
    # refusals' cases), the default stitch's fit of a misaligned camera (the
    # same fit runs under them in --auto-calibrate's cases) and the soak test
    # pass through no code that the smaller cases and the rest of the suite
    # leave out, and would double the run under the sanitizers; the normal run
    # has them. BISPHERE_SANITIZE_ALL=1 runs them here too.
    local skip='_1920$|_3840$|^Camera/CalibrationTest[.]Recovers|^Stabilize[.]ShakeTaken'
    skip+='|^CalibrateCliTest[.]DefaultStitchFits|^SoakGL[.]'
    if [ "${BISPHERE_SANITIZE_ALL:-0}" = 1 ]; then skip='^$'; fi
    (
        sanitizer_env
        ctest --test-dir "$dir" --output-on-failure -j "$jobs" -E "$skip"
    )
}

run_fuzz() {
    local dir="$root/build-fuzz"
    echo "== fuzz targets (libFuzzer, clang-14): $dir"
    CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$dir" -G Ninja \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBISPHERE_FUZZ=ON -DBISPHERE_BUILD_TESTS=OFF \
        -DBISPHERE_BUILD_BENCH=OFF >/dev/null
    # Only the fuzz targets: they link the library's objects statically.
    cmake --build "$dir" -j "$jobs" --target FuzzAfnTable FuzzImageInput FuzzMotionTrack
    (
        sanitizer_env
        unset LD_PRELOAD
        # Replays every corpus and regression input once.
        ctest --test-dir "$dir" --output-on-failure -L fuzz
        # A short bounded run per target, from a scratch copy of its corpus.
        local target work
        for target in $(ls "$root/tests/fuzz/corpus"); do
            [ -x "$dir/tests/fuzz/$target" ] || continue
            work="$(mktemp -d)"
            cp -r "$root/tests/fuzz/corpus/$target/." "$work/"
            if [ -d "$root/tests/fuzz/regressions/$target" ]; then
                cp -r "$root/tests/fuzz/regressions/$target/." "$work/"
            fi
            echo "-- $target: fuzzing for ${fuzz_seconds}s"
            local status=0
            (cd "$work" && nice "$dir/tests/fuzz/$target" -max_total_time="$fuzz_seconds" \
                -timeout=25 -print_final_stats=1 -artifact_prefix="$work/" "$work" \
                >"$work/log" 2>&1) || status=$?
            grep -E "^(#[0-9]+ +DONE|stat::(number_of_executed_units|new_units_added|peak_rss_mb))" \
                "$work/log" || true
            if [ "$status" -ne 0 ]; then
                tail -n 60 "$work/log" >&2
                echo "error: $target failed; its log and failing input are in $work" >&2
                exit 1
            fi
            rm -rf "$work"
        done
    )
}

stages=("$@")
[ "${#stages[@]}" -gt 0 ] || stages=(sanitize fuzz)
for stage in "${stages[@]}"; do
    case "$stage" in
        sanitize) run_sanitize ;;
        fuzz) run_fuzz ;;
        *) echo "unknown stage '$stage' (sanitize, fuzz)" >&2; exit 2 ;;
    esac
done
