"""The errors and warnings of the readers, and the helpers every module shares."""

import os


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


class FieldFileWarning(UserWarning):
    """A binary file longer than what is loaded from it, which the programs accept.

    The message reads "FILE: what is beyond the part loaded".
    """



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


