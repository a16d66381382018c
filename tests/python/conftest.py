"""Shared fixtures: the example photo as a PNG and as an RGB array, read and
written with FFmpeg's command-line tool (the tests need no image library)."""

import os
import shutil
import subprocess

import numpy
import pytest


def ffmpeg():
    path = os.environ.get("BISPHERE_FFMPEG") or shutil.which("ffmpeg")
    if not path or not os.path.exists(path):
        pytest.skip("ffmpeg is not installed")
    return path


def read_png(path, width, height):
    raw = subprocess.run([ffmpeg(), "-v", "error", "-i", str(path), "-f", "rawvideo",
                          "-pix_fmt", "rgb24", "-"], check=True, capture_output=True).stdout
    return numpy.frombuffer(raw, numpy.uint8).reshape(height, width, 3).copy()


@pytest.fixture(scope="session")
def photo_png(tmp_path_factory):
    """The example dual-fisheye photo at 1024x512, as a PNG."""
    example = os.environ.get("BISPHERE_EXAMPLE")
    if not example:
        example = os.path.join(os.path.dirname(__file__), "..", "..", "examples",
                               "dual-fisheye.jpg")
    path = tmp_path_factory.mktemp("photo") / "frame.png"
    subprocess.run([ffmpeg(), "-v", "error", "-i", example, "-vf", "scale=1024:512",
                    str(path)], check=True)
    return path


@pytest.fixture(scope="session")
def photo(photo_png):
    """The same photo as a (512, 1024, 3) RGB array."""
    frame = read_png(photo_png, 1024, 512)
    frame.setflags(write=False)
    return frame
