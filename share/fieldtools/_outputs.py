"""What every output of the package keeps to: it is never one of its inputs,
nor another output, nor a folder or a device that a new file would replace;
and a failure on the way to it is told in one line that names it as the user
did. The commands and the functions that write files share these rules."""

import contextlib
import errno
import os
import secrets

from . import _ending
from ._errors import FOLDER, _file_kind

STANDARD_OUTPUT = 1
"""An output that is the process's standard output, named as such."""


def _label(output):
    return "standard output" if output == STANDARD_OUTPUT else os.fsdecode(output)


def _identity(output):
    """(device, inode) of what output names, links followed, or None where
    nothing is there yet."""
    try:
        st = os.fstat(output) if output == STANDARD_OUTPUT else os.stat(output)
    except (FileNotFoundError, NotADirectoryError):
        return None
    except OSError:  # a descriptor that is closed, a name too long: nothing to compare
        return None
    return st.st_dev, st.st_ino, st.st_mode


def unfit(output):
    """Why output cannot take a new file, or None: a folder there, or anything
    but a regular file (a device, a FIFO), which the new file renamed over it
    would replace."""
    identity = _identity(output)
    kind = None if output == STANDARD_OUTPUT or identity is None else _file_kind(identity[2])
    if kind is None:
        return None
    if kind == FOLDER:
        return f"write {_label(output)}: Is a directory"
    return f"write {_label(output)}: not a regular file, which a new file would replace"


def clash(inputs, outputs):
    """The reason the outputs cannot be written, or None: an output (a name, or
    STANDARD_OUTPUT) that is one of the inputs or another output, by device and
    inode after following links. Compared before anything is written, so a
    refused run changes nothing."""
    seen = []  # (what it is, its name, its identity)
    for name in inputs:
        identity = _identity(name)
        if identity is not None:
            seen.append(("input", os.fsdecode(name), identity[:2]))
    for output in outputs:
        label, identity = _label(output), _identity(output)
        if identity is None:
            if output == STANDARD_OUTPUT:  # closed: nothing is written to it
                continue
            identity = ("name", os.path.realpath(output))  # not there yet: a name given twice
        for what, name, other in seen:
            if other != identity[:2]:
                continue
            if what == "input":
                if output == STANDARD_OUTPUT:
                    return f"standard output is the input {name}"
                return f"the output {label} is the input" + ("" if name == label else f" {name}")
            if what == "standard output" or output == STANDARD_OUTPUT:
                return f"the output {name if output == STANDARD_OUTPUT else label} is " \
                    "standard output"
            return f"the outputs {name} and {label} are one file"
        seen.append(("output" if output != STANDARD_OUTPUT else label, label, identity[:2]))
    return None


def refuse(inputs, outputs):
    """Raise, before anything is written, for outputs that clash or are unfit:
    IsADirectoryError for a folder, ValueError for the others."""
    for output in outputs:
        reason = unfit(output)
        if reason and os.path.isdir(output):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), output)
        if reason:
            raise ValueError(reason)
    reason = clash(inputs, outputs)
    if reason:
        raise ValueError(reason)


def failure(error, output, inputs=()):
    """The line that tells an OSError met on the way to output: "read INPUT:
    reason" where it names one of the inputs, else "write OUTPUT: reason",
    whatever temporary name the file had while it was written."""
    named = error.filename
    if named is not None and not isinstance(named, int):
        named = os.fsdecode(named)
        for name in inputs:
            name = os.fsdecode(name)
            if named == name or os.path.abspath(named) == os.path.abspath(name):
                return f"read {name}: {error.strerror}"
    reason = error.strerror or str(error)
    return f"write {_label(output)}: {reason}"


@contextlib.contextmanager
def replacing(output, suffix=""):
    """A new empty file of a name of its own beside output, for the block to
    write by its name, renamed to output once the block has ended well.

    The file is created as a new file is (mode 0666 less the umask), and its
    data reach the disk (fsync) before the rename, so that a failure to write
    them is told here, as an OSError that names output, the name the user
    gave. A failure in the block, or an ending signal while it runs (_ending),
    removes the file: no partial file ever has output's name.
    """
    output = os.fspath(output)
    folder, name = os.path.split(os.path.abspath(output))
    while True:
        part = os.path.join(folder, f".{name}.{secrets.token_hex(4)}{suffix}")
        try:
            with _ending.held():  # registered as it is made: a signal now removes it
                fd = os.open(part, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
                _ending.remove_at_end(part)
            break
        except FileExistsError:
            continue
        except OSError as e:
            raise OSError(e.errno, e.strerror, output) from None
    try:
        os.close(fd)
        yield part
        try:
            fd = os.open(part, os.O_RDONLY | os.O_CLOEXEC)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)
            os.replace(part, output)
        except OSError as e:
            raise OSError(e.errno, e.strerror, output) from None
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(part)
        raise
    finally:
        _ending.forget(part)
