#!/usr/bin/env bash
# The element's video against the tool's: a dual-fisheye clip stitched by
# `bisphere stitch` and by a gst-launch-1.0 pipeline through bispherestitch,
# both encoded alike (lossless H.264 in MP4, so that only the stitching
# differs), must have the same frame count and every frame within 40 dB PSNR
# of the other's. Prints the lowest and the mean PSNR.
#
#   clip-matches-cli.sh BISPHERE PLUGIN_DIR CLIP WORK_DIR
#
# Exits 77 (skipped) when gst-launch-1.0, ffmpeg or the x264enc element is
# missing.
set -euo pipefail
[ $# -eq 4 ] || { echo "usage: $0 BISPHERE PLUGIN_DIR CLIP WORK_DIR" >&2; exit 2; }
cli="$1" plugins="$2" clip="$3" work="$4"
export GST_PLUGIN_PATH="$plugins"
rm -rf "$work"
mkdir -p "$work"
export GST_REGISTRY="$work/registry.bin"
for tool in gst-launch-1.0 gst-inspect-1.0 ffmpeg ffprobe; do
    command -v "$tool" >/dev/null || { echo "skipped: no $tool"; exit 77; }
done
gst-inspect-1.0 x264enc >/dev/null 2>&1 || { echo "skipped: no x264enc (gstreamer1.0-plugins-ugly)"; exit 77; }

"$cli" stitch "$clip" -o "$work/cli.mp4" --crf 0 --preset ultrafast -q
gst-launch-1.0 -q filesrc location="$clip" ! decodebin ! videoconvert ! bispherestitch ! \
    videoconvert ! x264enc pass=quant quantizer=0 speed-preset=ultrafast ! mp4mux ! \
    filesink location="$work/gst.mp4"

frames() {
    ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
        -of default=nokey=1:noprint_wrappers=1 "$1"
}
cliFrames="$(frames "$work/cli.mp4")" gstFrames="$(frames "$work/gst.mp4")"
if [ "$cliFrames" != "$gstFrames" ]; then
    echo "error: the tool made $cliFrames frames, the element $gstFrames" >&2
    exit 1
fi
ffmpeg -v error -i "$work/gst.mp4" -i "$work/cli.mp4" \
    -lavfi "[0:v][1:v]psnr=stats_file=$work/psnr.log" -f null -
awk -v frames="$cliFrames" '
    { for (i = 1; i <= NF; ++i) if ($i ~ /^psnr_avg:/) { v = substr($i, 10); if (v == "inf") v = 99
        n++; sum += v; if (n == 1 || v < low) { low = v; at = $1 } } }
    END {
        printf "%d frames: PSNR lowest %.2f dB (%s), mean %.2f dB\n", n, low, at, sum / n
        if (n != frames) { print "error: PSNR of " n " frames, not " frames > "/dev/stderr"; exit 1 }
        if (low < 40) { print "error: a frame under 40 dB" > "/dev/stderr"; exit 1 }
    }' "$work/psnr.log"
