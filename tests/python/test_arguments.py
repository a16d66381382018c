"""What the module refuses, and how: every bad argument is a TypeError or a
ValueError naming what was expected, every failure the library reports a
bisphere.Error with its result code; nothing crashes."""

import numpy
import pytest

import bisphere


@pytest.fixture(scope="module")
def stitcher():
    return bisphere.Stitcher(engine="cpu", color_match=False, threads=1)


def frame(shape=(32, 64, 3), dtype=numpy.uint8):
    return numpy.zeros(shape, dtype)


def readonly(array):
    array.setflags(write=False)
    return array


BAD_FRAMES = [
    # (frame, exception, words the message must hold)
    (None, TypeError, "not None"),
    ([[0, 0, 0]], TypeError, "not list"),
    (b"\0" * 96, TypeError, "not bytes"),
    (frame(dtype=numpy.float32), TypeError, "dtype uint8"),
    (frame(dtype=numpy.int8), TypeError, "dtype uint8"),
    (frame(dtype=numpy.uint16), TypeError, "dtype uint8"),
    (frame((32, 64)), ValueError, "not of shape (32, 64)"),
    (frame((32, 64, 2)), ValueError, "(H, W, 3)"),
    (frame((2, 32, 64, 3)), ValueError, "not of shape"),
    (frame((0, 0, 3)), ValueError, "empty"),
    (frame((32, 65, 3)), ValueError, "not a 2:1 dual-fisheye frame"),
    # Named as Python names it: the keyword, not the tool's flag.
    (frame((64, 64, 3)), ValueError, "layout='side-by-side|stacked' or a camera profile (camera=)"),
    (frame((64, 32, 3)).transpose(1, 0, 2), ValueError, "C-contiguous"),
    (frame((32, 128, 3))[:, ::2], ValueError, "C-contiguous"),
    (numpy.asfortranarray(frame()), ValueError, "C-contiguous"),
    # Sizes the CPU engine does not take: the library's code 9.
    (frame((16, 32, 3)), bisphere.UnsupportedSizeError, "64x32 to 8192x4096"),
    (frame((33, 66, 3)), bisphere.UnsupportedSizeError, "not 66x33"),
]


@pytest.mark.parametrize("bad, error, words", BAD_FRAMES)
def test_bad_frames_are_refused_with_what_was_expected(stitcher, bad, error, words):
    with pytest.raises(error) as caught:
        stitcher.stitch(bad)
    assert words in str(caught.value)


def test_a_frame_size_is_refused_before_the_panorama_is_allocated(stitcher, tmp_path):
    # A frame mapped from a file of 1.5 TiB that is never read: refused by its
    # size alone, with no output asked of NumPy.
    huge = numpy.memmap(tmp_path / "frame", dtype=numpy.uint8, mode="w+",
                        shape=(524288, 1048576, 3))
    with pytest.raises(bisphere.UnsupportedSizeError, match="not 1048576x524288"):
        stitcher.stitch(huge)


def test_unsupported_size_carries_the_library_code(stitcher):
    with pytest.raises(bisphere.Error) as caught:
        stitcher.stitch(frame((16, 32, 3)))
    assert caught.value.code == 9
    assert isinstance(caught.value, ValueError)


BAD_OUTS = [
    (None, None),  # None is a new array: not an error
    (frame((32, 64, 4)), "panorama's shape (32, 64, 3)"),
    (frame((64, 128, 3)), "panorama's shape"),
    (readonly(frame()), "read-only"),
    (frame(dtype=numpy.int16), "dtype uint8"),
    (numpy.asfortranarray(frame()), "C-contiguous"),
    ([0], "not list"),
]


@pytest.mark.parametrize("out, words", BAD_OUTS)
def test_bad_outputs_are_refused(stitcher, out, words):
    if words is None:
        assert stitcher.stitch(frame(), out).shape == (32, 64, 3)
        return
    with pytest.raises((TypeError, ValueError)) as caught:
        stitcher.stitch(frame(), out)
    assert words in str(caught.value)


def test_out_may_be_the_frame_but_not_overlap_it(stitcher):
    shared = numpy.zeros((33, 64, 3), numpy.uint8)
    with pytest.raises(ValueError, match="overlaps"):
        stitcher.stitch(shared[:32], shared[1:])
    same = frame()
    assert stitcher.stitch(same, same) is same


def test_a_read_only_frame_is_stitched(stitcher):
    assert stitcher.stitch(readonly(frame())).shape == (32, 64, 3)


def test_order_must_be_rgb_or_bgr(stitcher):
    with pytest.raises(ValueError, match="'rgb' or 'bgr'"):
        stitcher.stitch(frame(), order="rgba")


BAD_SETTINGS = [
    (dict(engine="vulkan"), ValueError, "'auto', 'cpu' or 'gl'"),
    (dict(fov=80), ValueError, "fov is 80"),
    (dict(fov="wide"), TypeError, "fov must be a number"),
    (dict(projection="fisheye"), ValueError, "'equidistant', 'equisolid'"),
    (dict(circle_a=(0.5, 0.5)), ValueError, "circle_a must be three numbers"),
    (dict(circle_b=(0.5, 0.5, 0.01)), ValueError, "circle_b radius"),
    (dict(rotate_a=(0, 0, 400)), ValueError, "rotate_a roll"),
    (dict(camera={"format": "something else"}), ValueError, "camera:"),
    (dict(camera=42), TypeError, "a path or a dict"),
    (dict(camera="/nonexistent/camera.json"), FileNotFoundError, "camera.json"),
    (dict(camera="/dev/zero"), ValueError, "/dev/zero"),
    (dict(afn=(b"", b"")), bisphere.TableError, "lens A's table is refused"),
    (dict(afn=b"x"), TypeError, "pair of bytes"),
    (dict(afn=(b"",)), ValueError, "pair of bytes"),
    (dict(afn=(None, b"")), TypeError, "afn[0] must be bytes"),
    (dict(afn=(b"", b""), fov=190), ValueError, "not several"),
    (dict(camera={}, fov=190), ValueError, "not both"),
    (dict(threads=0), ValueError, "threads must be from 1 to 256"),
    (dict(threads=2.5), TypeError, "threads must be an int"),
    (dict(threads=2**70), ValueError, "threads must be from 1 to 256"),
    # The value given, whatever its size, not a wrapped one.
    (dict(threads=10**30), ValueError, "not 1000000000000000000000000000000"),
    (dict(size=(2**40, 2**39)), ValueError, "not (1099511627776, 549755813888)"),
    (dict(size=(1024, "512")), TypeError, "pair of ints, not (1024, '512')"),
    (dict(size=1024), TypeError, "(width, height) pair or None, not int"),
    (dict(blend="wide"), TypeError, "blend must be a number"),
    (dict(blend=0), ValueError, "blend must be from 0.1 to 30 degrees"),
    (dict(blend=31), ValueError, "blend must be from 0.1 to 30 degrees"),
    (dict(yaw=400), ValueError, "yaw must be from -360 to 360 degrees"),
    (dict(pitch=float("nan")), ValueError, "pitch must be from -360 to 360"),
]


@pytest.mark.parametrize("settings, error, words", BAD_SETTINGS)
def test_bad_settings_are_refused_at_construction(settings, error, words):
    with pytest.raises(error) as caught:
        bisphere.Stitcher(**settings)
    assert words in str(caught.value)


def test_a_refused_table_names_the_lens_and_code_8():
    table_a, table_b = bisphere.make_afn()
    broken = b"\0" + table_b[1:]
    with pytest.raises(bisphere.TableError) as caught:
        bisphere.Stitcher(afn=(table_a, broken))
    assert caught.value.code == 8 and "lens B" in str(caught.value)


def test_the_gl_engine_without_opengl_is_a_clear_error():
    if "gl" in bisphere.engines():
        pytest.skip("this build has the GL engine")
    with pytest.raises(bisphere.Error, match="not built in"):
        bisphere.Stitcher(engine="gl")


def test_a_closed_stitcher_refuses_frames_and_says_so():
    with bisphere.Stitcher(engine="cpu", yaw=30, threads=1) as stitcher:
        assert stitcher.stitch(frame()).shape == (32, 64, 3)
        assert repr(stitcher) == ("bisphere.Stitcher(engine='cpu', lenses='lens model "
                                  "equidistant, fov 190', color_match=True, swap_lenses=False, "
                                  "yaw=30, pitch=0, roll=0, threads=1)")
    assert repr(stitcher).endswith(", closed)")
    with pytest.raises(bisphere.Error, match="closed"):
        stitcher.stitch(frame())


def test_the_package_says_its_version_and_engines():
    assert bisphere.__version__.count(".") == 2
    assert "cpu" in bisphere.engines()


def test_positional_lens_options_are_refused():
    with pytest.raises(TypeError):
        bisphere.Stitcher("cpu", "camera.json")
