import os
from types import TracebackType
from typing import Any, Literal, Optional, Sequence, Tuple, Type, Union

import numpy
import numpy.typing

Frame = numpy.typing.NDArray[numpy.uint8]
PathLike = Union[str, "os.PathLike[str]"]
Camera = Union[PathLike, dict[str, Any]]
Triple = Tuple[float, float, float]
Projection = Literal["equidistant", "equisolid", "stereographic"]

AFN_TABLE_SIZE: int
__version__: str

class Error(RuntimeError):
    code: Optional[int]
    def __init__(self, message: str, code: Optional[int] = ...) -> None: ...

class TableError(Error, ValueError): ...
class UnsupportedSizeError(Error, ValueError): ...
class OutOfMemoryError(Error, MemoryError): ...

class CalibrationError(Error):
    status: Optional[str]
    def __init__(self, message: str, code: Optional[int] = ...,
                 status: Optional[str] = ...) -> None: ...

class Stitcher:
    def __init__(
        self,
        engine: Literal["auto", "cpu", "gl"] = "auto",
        *,
        camera: Optional[Camera] = None,
        afn: Optional[Tuple[bytes, bytes]] = None,
        projection: Optional[Projection] = None,
        fov: Optional[float] = None,
        circle_a: Optional[Triple] = None,
        circle_b: Optional[Triple] = None,
        rotate_a: Optional[Triple] = None,
        rotate_b: Optional[Triple] = None,
        distortion: Optional[Sequence[float]] = None,
        threads: Optional[int] = None,
        yaw: float = 0,
        pitch: float = 0,
        roll: float = 0,
        blend: Optional[float] = None,
        seam: Literal["auto", "flow", "blend"] = "auto",
        color_match: bool = True,
        swap_lenses: bool = False,
        flip: bool = False,
        layout: Optional[Literal["side-by-side", "stacked"]] = None,
        size: Optional[Tuple[int, int]] = None,
        lens: Literal["ideal", "auto"] = "ideal",
    ) -> None: ...
    def stitch(self, frame: Frame, out: Optional[Frame] = None, *,
               order: Literal["rgb", "bgr"] = "rgb",
               orientation: Optional[Triple] = None) -> Frame: ...
    def engine_for(self, width: int, height: int) -> Literal["cpu", "gl"]: ...
    @property
    def engine(self) -> Literal["auto", "cpu", "gl"]: ...
    @property
    def lens_choice(self) -> str: ...
    def close(self) -> None: ...
    def __enter__(self) -> "Stitcher": ...
    def __exit__(self, exc_type: Optional[Type[BaseException]],
                 exc: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> bool: ...

def make_afn(
    *,
    camera: Optional[Camera] = None,
    projection: Optional[Projection] = None,
    fov: Optional[float] = None,
    circle_a: Optional[Triple] = None,
    circle_b: Optional[Triple] = None,
    rotate_a: Optional[Triple] = None,
    rotate_b: Optional[Triple] = None,
    distortion: Optional[Sequence[float]] = None,
) -> Tuple[bytes, bytes]: ...
def read_camera(path: PathLike) -> dict[str, Any]: ...
def calibrate(frames: Union[Frame, Sequence[Frame]],
              projection: Literal["auto", "equidistant", "equisolid", "stereographic"] = "auto",
              *, order: Literal["rgb", "bgr"] = "rgb") -> dict[str, Any]: ...
def engines() -> list[str]: ...
def steady_path(times: Sequence[float], orientations: Sequence[Triple], *,
                smooth: float = 1.0, horizon_lock: bool = False,
                gravity: bool = False, yaw: float = 0, pitch: float = 0,
                roll: float = 0) -> list[Tuple[float, float, float]]: ...
