"""Lens tables, camera profiles and calibration from Python, against what the
command-line tool writes for the same settings."""

import json
import os
import subprocess

import numpy
import pytest

import bisphere

CLI = os.environ.get("BISPHERE_CLI")

PROFILE = {
    "format": "bisphere camera profile",
    "version": 1,
    "lenses": {
        lens: {"projection": "equisolid", "fieldOfView": 200.0,
               "circle": {"centerX": 0.5, "centerY": 0.49, "radius": 0.51},
               "mounting": {"yaw": 0, "pitch": 0, "roll": 1.5 if lens == "B" else 0}}
        for lens in "AB"
    },
}


def test_make_afn_writes_the_tools_tables(tmp_path):
    if not CLI:
        pytest.skip("BISPHERE_CLI names no bisphere tool")
    a, b = tmp_path / "a.afn", tmp_path / "b.afn"
    subprocess.run([CLI, "make-afn", "--out-a", str(a), "--out-b", str(b), "--fov", "200",
                    "--circle-b", "0.5,0.49,0.51", "-q"], check=True)
    tables = bisphere.make_afn(fov=200, circle_b=(0.5, 0.49, 0.51))
    assert tables == (a.read_bytes(), b.read_bytes())
    assert len(tables[0]) == bisphere.AFN_TABLE_SIZE


def test_a_profile_a_file_and_its_tables_stitch_alike(tmp_path, photo):
    path = tmp_path / "camera.json"
    path.write_text(json.dumps(PROFILE))
    profile = bisphere.read_camera(path)
    assert profile["lenses"]["B"]["mounting"]["roll"] == 1.5
    from_dict = bisphere.Stitcher(engine="cpu", camera=PROFILE).stitch(photo)
    from_file = bisphere.Stitcher(engine="cpu", camera=str(path)).stitch(photo)
    from_tables = bisphere.Stitcher(engine="cpu", afn=bisphere.make_afn(camera=path)).stitch(photo)
    default = bisphere.Stitcher(engine="cpu").stitch(photo)
    assert numpy.array_equal(from_dict, from_file)
    assert numpy.array_equal(from_dict, from_tables)
    assert not numpy.array_equal(from_dict, default)


def test_read_camera_refuses_what_is_not_a_profile(tmp_path):
    path = tmp_path / "camera.json"
    path.write_text('{"format": "bisphere camera profile", "version": 99}')
    with pytest.raises(ValueError, match="camera.json"):
        bisphere.read_camera(path)
    with pytest.raises(FileNotFoundError):
        bisphere.read_camera(tmp_path / "missing.json")


def test_bytes_that_are_not_text_are_named_in_the_error(tmp_path):
    path = tmp_path / "camera.json"
    path.write_bytes(b"\xff\xfe{")
    for read in (bisphere.read_camera, lambda p: bisphere.Stitcher(engine="cpu", camera=p)):
        with pytest.raises(ValueError) as caught:
            read(path)
        assert "byte 0xFF" in str(caught.value) and "camera.json" in str(caught.value)


def test_calibration_returns_a_profile_that_stitches(photo, tmp_path):
    profile = bisphere.calibrate([photo], projection="equidistant")
    assert profile["format"] == "bisphere camera profile"
    assert profile["lenses"]["A"]["projection"] == "equidistant"
    assert "calibration" in profile
    # Version 2: where the lenses lie, each circle in the frame's pixels.
    assert profile["version"] == 2
    assert profile["layout"] == "side-by-side"
    assert profile["frame"] == {"width": photo.shape[1], "height": photo.shape[0]}
    assert profile["lenses"]["A"]["circle"]["centerX"] > photo.shape[0]
    # It survives a trip through json and a file, and is taken as it is.
    again = json.loads(json.dumps(profile))
    path = tmp_path / "camera.json"
    path.write_text(json.dumps(profile))
    assert bisphere.read_camera(path)["lenses"] == profile["lenses"]
    assert bisphere.Stitcher(engine="cpu", camera=again).stitch(photo).shape == photo.shape


@pytest.mark.parametrize("frames, error, words", [
    ([], ValueError, "empty"),
    ("frame.jpg", TypeError, "sequence"),
    ([numpy.zeros((32, 64), numpy.uint8)], ValueError, "frames[0]"),
])
def test_calibration_refuses_bad_frames(frames, error, words):
    with pytest.raises(error) as caught:
        bisphere.calibrate(frames)
    assert words in str(caught.value)


def test_a_frame_without_image_circles_is_a_calibration_error():
    with pytest.raises(bisphere.CalibrationError) as caught:
        bisphere.calibrate(numpy.zeros((256, 512, 3), numpy.uint8))
    assert caught.value.status in ("no image circle", "too little texture")


def test_lens_auto_fits_a_first_frame_the_default_model_misaligns(tmp_path, photo):
    if not CLI:
        pytest.skip("BISPHERE_CLI names no bisphere tool")
    from conftest import read_png
    path = tmp_path / "wide.png"
    subprocess.run([CLI, "synth", "--scene", "detailed", "--fov", "200", "--size", "960x480",
                    "--samples", "2", "-o", str(path), "-q"], check=True)
    wide = read_png(path, 960, 480)
    fitted = bisphere.Stitcher(engine="cpu", lens="auto")
    first = fitted.stitch(wide)
    assert "fitted the lens model to the first frame" in fitted.lens_choice
    assert "field of view 200" in fitted.lens_choice
    # The fit serves the frames that follow, and is the camera's own.
    assert numpy.array_equal(fitted.stitch(wide), first)
    profile = bisphere.calibrate([wide])
    calibrated = bisphere.Stitcher(engine="cpu", camera=profile).stitch(wide)
    assert numpy.abs(first.astype(int) - calibrated).mean() < 0.5
    # The default model where it aligns the seams; any lens setting as given.
    aligned = bisphere.Stitcher(engine="cpu", lens="auto")
    aligned.stitch(photo)
    assert aligned.lens_choice == ""
    given = bisphere.Stitcher(engine="cpu", lens="auto", fov=190)
    given.stitch(wide)
    assert given.lens_choice == ""
    with pytest.raises(ValueError, match="lens must be 'auto' or 'ideal'"):
        bisphere.Stitcher(engine="cpu", lens="fitted")
