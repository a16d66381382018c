"""The GL engine from Python, on the headless context the module makes (Mesa's
software renderer in CI)."""

import os
import subprocess
import threading

import numpy
import pytest

import bisphere
from conftest import ffmpeg, read_png

if "gl" not in bisphere.engines():
    pytest.skip("this build has no GL engine", allow_module_level=True)


@pytest.fixture(scope="module")
def stitcher():
    with bisphere.Stitcher(engine="gl") as stitcher:
        yield stitcher


def test_the_gl_engine_stitches_its_sizes(stitcher):
    frame = numpy.zeros((960, 1920, 3), numpy.uint8)
    frame[:, :, 1] = 120
    panorama = stitcher.stitch(frame)
    assert stitcher.engine_for(1920, 960) == "gl"
    assert panorama.shape == frame.shape
    # A flat frame stays flat away from the lenses' rims.
    assert abs(int(panorama[480, 960, 1]) - 120) <= 1 and panorama[480, 960, 0] == 0


def test_other_sizes_are_unsupported_on_the_gl_engine(stitcher):
    with pytest.raises(bisphere.UnsupportedSizeError, match="1920x960 and 1280x640"):
        stitcher.stitch(numpy.zeros((512, 1024, 3), numpy.uint8))


@pytest.mark.parametrize("settings, words, code", [
    (dict(seam="flow"), "seam='flow' needs the CPU engine", 12),
    (dict(blend=3.0), "blend= needs the CPU engine", 12),
])
def test_what_the_gl_engine_cannot_follow_names_the_keyword(settings, words, code):
    # The session's own failure, its result code carried with it.
    with bisphere.Stitcher(engine="gl", **settings) as stitcher:
        with pytest.raises(bisphere.Error) as caught:
            stitcher.stitch(numpy.zeros((640, 1280, 3), numpy.uint8))
    assert words in str(caught.value) and "--" not in str(caught.value)
    assert caught.value.code == code


def test_another_thread_is_told_to_make_its_own_stitcher(stitcher):
    stitcher.stitch(numpy.zeros((640, 1280, 3), numpy.uint8))
    errors = []

    def other():
        try:
            stitcher.stitch(numpy.zeros((640, 1280, 3), numpy.uint8))
        except bisphere.Error as error:
            errors.append(error)

    thread = threading.Thread(target=other)
    thread.start()
    thread.join(timeout=120)
    assert len(errors) == 1 and "one Stitcher per thread" in str(errors[0])


def test_python_and_the_tool_make_the_same_gl_panorama(tmp_path):
    cli = os.environ.get("BISPHERE_CLI")
    if not cli:
        pytest.skip("BISPHERE_CLI names no bisphere tool")
    example = os.environ.get("BISPHERE_EXAMPLE") or os.path.join(
        os.path.dirname(__file__), "..", "..", "examples", "dual-fisheye.jpg")
    frame_png, pano_png = tmp_path / "frame.png", tmp_path / "pano.png"
    subprocess.run([ffmpeg(), "-v", "error", "-i", example, "-vf", "scale=1280:640",
                    str(frame_png)], check=True)
    subprocess.run([cli, "stitch", str(frame_png), "-o", str(pano_png), "--engine", "gl",
                    "--pitch", "5", "-q"], check=True)
    frame = read_png(frame_png, 1280, 640)
    with bisphere.Stitcher(engine="gl", pitch=5) as own:
        assert numpy.array_equal(own.stitch(frame), read_png(pano_png, 1280, 640))
