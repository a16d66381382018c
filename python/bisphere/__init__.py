"""Dual-fisheye frames to equirectangular panoramas.

    import bisphere, numpy
    with bisphere.Stitcher(engine="cpu") as stitcher:
        panorama = stitcher.stitch(frame)          # (H, 2H, 3) uint8, RGB

Frames are NumPy arrays of dtype uint8 and shape (H, 2*H, 3) or (H, 2*H, 4),
lens B in the left half and lens A in the right one, or of any shape with
Stitcher(layout=...). docs/python.md has more.
"""

from ._errors import (CalibrationError, Error, OutOfMemoryError, TableError,
                      UnsupportedSizeError)
from ._bisphere import (AFN_TABLE_SIZE, Stitcher, __version__, calibrate, engines,
                        make_afn, read_camera, steady_path)

__all__ = [
    "AFN_TABLE_SIZE", "CalibrationError", "Error", "OutOfMemoryError", "Stitcher",
    "TableError", "UnsupportedSizeError", "calibrate", "engines", "make_afn", "read_camera",
    "steady_path",
]
