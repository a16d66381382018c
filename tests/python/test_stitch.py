"""Panoramas from Python: the same bytes as the command-line tool's, in either
channel order, into a caller's buffer, from several threads at once, and from
the arrays OpenCV and PyAV hand out (when they are installed)."""

import os
import subprocess
import threading

import numpy
import pytest

import bisphere
from conftest import read_png

CLI = os.environ.get("BISPHERE_CLI")


@pytest.mark.parametrize("options, kwargs", [
    ([], {}),
    (["--no-color-match", "--yaw", "30", "--pitch", "-10"],
     dict(color_match=False, yaw=30, pitch=-10)),
    (["--swap-lenses", "--blend", "4", "--fov", "200", "--projection", "equisolid"],
     dict(swap_lenses=True, blend=4, fov=200, projection="equisolid")),
])
def test_python_and_the_tool_make_the_same_panorama(tmp_path, photo_png, photo, options, kwargs):
    if not CLI:
        pytest.skip("BISPHERE_CLI names no bisphere tool")
    out = tmp_path / "pano.png"
    subprocess.run([CLI, "stitch", str(photo_png), "-o", str(out), "--engine", "cpu", "-q",
                    *options], check=True)
    expected = read_png(out, 1024, 512)
    panorama = bisphere.Stitcher(engine="cpu", **kwargs).stitch(photo)
    assert panorama.dtype == numpy.uint8 and panorama.shape == photo.shape
    assert numpy.array_equal(panorama, expected)


@pytest.mark.parametrize("color_match", [True, False])
def test_bgr_frames_give_the_bgr_panorama(photo, color_match):
    stitcher = bisphere.Stitcher(engine="cpu", color_match=color_match)
    rgb = stitcher.stitch(photo)
    bgr = stitcher.stitch(numpy.ascontiguousarray(photo[:, :, ::-1]), order="bgr")
    assert numpy.array_equal(bgr, rgb[:, :, ::-1])


@pytest.mark.parametrize("order", ["rgb", "bgr"])
def test_four_channel_frames_keep_their_layout_with_opaque_alpha(photo, order):
    stitcher = bisphere.Stitcher(engine="cpu")
    rgb = stitcher.stitch(photo)
    colour = photo if order == "rgb" else photo[:, :, ::-1]
    four = numpy.dstack([colour, numpy.full(photo.shape[:2], 7, numpy.uint8)])
    panorama = stitcher.stitch(numpy.ascontiguousarray(four), order=order)
    assert panorama.shape == (512, 1024, 4)
    assert (panorama[:, :, 3] == 255).all()
    expected = rgb if order == "rgb" else rgb[:, :, ::-1]
    assert numpy.array_equal(panorama[:, :, :3], expected)


@pytest.mark.parametrize("color_match, swap_lenses",
                         [(True, False), (False, True), (False, False)])
def test_the_callers_frame_is_never_changed(photo, color_match, swap_lenses):
    frame = photo.copy()
    bisphere.Stitcher(engine="cpu", color_match=color_match,
                      swap_lenses=swap_lenses).stitch(frame)
    assert numpy.array_equal(frame, photo)


def test_out_is_written_in_place_and_reused(photo):
    stitcher = bisphere.Stitcher(engine="cpu")
    expected = stitcher.stitch(photo)
    out = numpy.full_like(photo, 1)
    for _ in range(2):
        result = stitcher.stitch(photo, out)
        assert result is out
        assert numpy.array_equal(out, expected)
    # A different frame into the same buffer replaces every pixel.
    dark = (photo // 2).astype(numpy.uint8)
    assert numpy.array_equal(stitcher.stitch(dark, out), stitcher.stitch(dark))


def test_one_stitcher_takes_frames_of_several_sizes(photo):
    stitcher = bisphere.Stitcher(engine="cpu", color_match=False)
    small = numpy.ascontiguousarray(photo[::4, ::4])
    assert stitcher.stitch(small).shape == (128, 256, 3)
    assert stitcher.stitch(photo).shape == photo.shape
    assert stitcher.engine_for(1024, 512) == "cpu"


def test_frames_in_other_layouts_and_panoramas_of_any_size(photo):
    height, width = photo.shape[:2]
    bars = numpy.zeros((height * 9 // 8, width, 3), numpy.uint8)
    bars[height // 16:height // 16 + height] = photo
    stacked = numpy.ascontiguousarray(numpy.concatenate([photo[:, :height], photo[:, height:]]))
    plain = bisphere.Stitcher(engine="cpu", size=(width, height)).stitch(photo)
    for frame, layout in ((bars, "side-by-side"), (stacked, "stacked")):
        panorama = bisphere.Stitcher(engine="cpu", layout=layout).stitch(frame)
        assert panorama.shape == photo.shape
        difference = numpy.abs(panorama.astype(int) - plain.astype(int))
        assert difference.mean() < 1.0, layout
    profile = bisphere.calibrate([bars])
    assert profile["layout"] == "side-by-side"
    from_profile = bisphere.Stitcher(engine="cpu", camera=profile).stitch(bars)
    assert from_profile.shape == photo.shape
    small = bisphere.Stitcher(engine="cpu", layout="side-by-side", size=(256, 128))
    assert small.stitch(bars).shape == (128, 256, 3)
    with pytest.raises(ValueError, match="not a 2:1"):
        bisphere.Stitcher(engine="cpu").stitch(bars)
    for bad in ((100, 49), (101, 50)):
        with pytest.raises(ValueError, match="size must be"):
            bisphere.Stitcher(engine="cpu", size=bad)
    with pytest.raises(ValueError, match="layout must be"):
        bisphere.Stitcher(layout="diagonal")


def test_threads_each_with_a_stitcher_give_the_single_thread_panoramas(photo):
    expected = bisphere.Stitcher(engine="cpu", threads=1).stitch(photo)
    frames = [photo, numpy.ascontiguousarray(photo[::-1])]
    expected_flipped = bisphere.Stitcher(engine="cpu", threads=1).stitch(frames[1])
    results, errors = {}, []

    def work(index):
        try:
            stitcher = bisphere.Stitcher(engine="cpu", threads=1)
            results[index] = [stitcher.stitch(frames[index % 2]) for _ in range(3)]
        except Exception as error:  # reported below, with the thread's index
            errors.append((index, error))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
        assert not thread.is_alive()
    assert not errors
    for index, panoramas in results.items():
        for panorama in panoramas:
            assert numpy.array_equal(panorama, expected if index % 2 == 0 else expected_flipped)


def test_one_stitcher_shared_by_threads_serves_them_in_turn(photo):
    stitcher = bisphere.Stitcher(engine="cpu", threads=1)
    expected = stitcher.stitch(photo)
    results = []
    threads = [threading.Thread(target=lambda: results.append(stitcher.stitch(photo)))
               for _ in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert len(results) == 3 and all(numpy.array_equal(r, expected) for r in results)


def test_an_opencv_image(tmp_path, photo_png, photo):
    cv2 = pytest.importorskip("cv2")
    frame = cv2.imread(str(photo_png))
    assert numpy.array_equal(frame[:, :, ::-1], photo)
    stitcher = bisphere.Stitcher(engine="cpu")
    assert numpy.array_equal(stitcher.stitch(frame, order="bgr")[:, :, ::-1],
                             stitcher.stitch(photo))


def test_pyav_video_frames(tmp_path, photo_png):
    av = pytest.importorskip("av")
    from conftest import ffmpeg
    clip = tmp_path / "clip.mkv"
    subprocess.run([ffmpeg(), "-v", "error", "-loop", "1", "-i", str(photo_png), "-frames:v",
                    "3", "-c:v", "ffv1", "-pix_fmt", "bgr0", str(clip)], check=True)
    stitcher = bisphere.Stitcher(engine="cpu")
    with av.open(str(clip)) as container:
        for video_frame in container.decode(video=0):
            frame = video_frame.to_ndarray(format="rgb24")
            assert stitcher.stitch(frame).shape == (512, 1024, 3)


def test_a_frames_own_orientation_turns_it_as_the_stitchers_would(photo):
    turned = bisphere.Stitcher(engine="cpu", yaw=30, pitch=-10).stitch(photo)
    per_frame = bisphere.Stitcher(engine="cpu").stitch(photo, orientation=(30, -10, 0))
    assert numpy.array_equal(per_frame, turned)
    with pytest.raises(ValueError, match="orientation"):
        bisphere.Stitcher(engine="cpu").stitch(photo, orientation=(400, 0, 0))


def test_steady_path_holds_rests_still_and_keeps_the_pan_whole():
    # Half a second still, a 90 degree pan over 4 s, half a second still,
    # with 2 degrees of jitter in the heading.
    rng = numpy.random.default_rng(5)
    times = [k / 30 for k in range(151)]
    truth = [90 * min(max((t - 0.5) / 4, 0), 1) for t in times]
    heading = [h + rng.normal(0, 2) for h in truth]
    turns = bisphere.steady_path(times, [(h, 0, 0) for h in heading])
    assert len(turns) == len(times)
    # What each panorama shows: the camera's heading less the turn applied.
    shown = [h - t[0] for h, t in zip(heading, turns)]
    assert abs((shown[-1] - shown[0]) - 90) < 1.0
    assert max(shown[:9]) - min(shown[:9]) < 0.1
    assert max(shown[-9:]) - min(shown[-9:]) < 0.1
    with pytest.raises(ValueError, match="as long as"):
        bisphere.steady_path(times, [(0, 0, 0)])
    with pytest.raises(ValueError, match="grow"):
        bisphere.steady_path([0, 0], [(0, 0, 0), (1, 0, 0)])
