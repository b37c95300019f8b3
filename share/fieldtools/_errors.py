"""The errors and warnings of the readers, and the helpers every module shares."""

import os
import stat
import sys
import warnings


class FieldFileError(ValueError):
    """A file that is not of the form the programs write.

    The message reads "FILE: line N: what is wrong" (or "FILE: what is wrong"
    for the binary files); the parts are also kept as the attributes path,
    line (None for the binary files) and reason.
    """

    def __init__(self, path, line, reason):
        self.path = os.fsdecode(path)
        self.line = line
        self.reason = reason
        where = self.path if line is None else f"{self.path}: line {line}"
        super().__init__(f"{where}: {reason}")

    def __reduce__(self):
        # As it was made, so that it comes back whole from a dask worker.
        return type(self), (self.path, self.line, self.reason)


class FieldFileWarning(UserWarning):
    """A binary file longer than what is loaded from it, which the programs accept.

    The message reads "FILE: what is beyond the part loaded".
    """


class PartialRecordWarning(FieldFileWarning):
    """A vort.dat that ends inside a record: a run still writing its next
    snapshot, or one cut short. Its whole records are loaded, the partial one
    left out, as fielddescribe and snapseries do."""


FOLDER = "a folder"
_KINDS = ((stat.S_ISDIR, FOLDER), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a device"),
          (stat.S_ISBLK, "a device"), (stat.S_ISSOCK, "a socket"))


def _file_kind(mode):
    """What a file of mode (st_mode) is, as a message says it, or None for a
    regular file, the one kind that the package reads and writes."""
    if stat.S_ISREG(mode):
        return None
    return next((what for test, what in _KINDS if test(mode)), "no file")


def _count(n, what):
    """n and the word, in the plural unless n is 1: "1 byte", "8 bytes"."""
    return f"{n} {what}" if n == 1 else f"{n} {what}s"



# xarray, netCDF4 and matplotlib are optional: only the functions that need them
# import them.
def _optional(module, function, package):
    try:
        return __import__(module)
    except ImportError:
        raise ImportError(
            f"fieldtools.{function} needs {module}, which is not installed: "
            f"install {package} (Debian), or pip install {module}"
        ) from None




def _warn(warning):
    """Issue warning at the first line outside this package (and the xarray and
    dask code that calls it), so that it names the user's own call: Python
    shows a warning once a line, and a line of the package would hide the
    warnings of every later file."""
    frame, level = sys._getframe(1), 2
    while frame is not None and frame.f_globals.get("__name__", "").partition(".")[0] in (
            "fieldtools", "xarray", "dask"):
        frame, level = frame.f_back, level + 1
    warnings.warn(warning, stacklevel=level)
