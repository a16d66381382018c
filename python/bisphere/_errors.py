"""The exceptions bisphere raises for failures the library reports."""


class Error(RuntimeError):
    """A failure of the library. ``code`` is its result code (8 a lens table
    refused, 9 a size the engine does not take, 10 a failure in the frame, 11
    out of memory), or None for failures that have none."""

    def __init__(self, message, code=None):
        super().__init__(message)
        self.code = code


class TableError(Error, ValueError):
    """A lens table was refused (result code 8)."""


class UnsupportedSizeError(Error, ValueError):
    """The engine does not take frames of this size (result code 9)."""


class OutOfMemoryError(Error, MemoryError):
    """Memory ran out (result code 11)."""


class CalibrationError(Error):
    """The frames could not be calibrated; ``status`` says why ("bad frames",
    "no image circle", "too little texture" or "failed")."""

    def __init__(self, message, code=None, status=None):
        super().__init__(message, code)
        self.status = status


class UsageError(ValueError):
    """Arguments the command-line tool's stitch command refuses (the tool
    exits with 2 for them)."""
