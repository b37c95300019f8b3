"""What every output of the package keeps to: it is never one of its inputs,
nor another output, nor a folder or a device that a new file would replace;
and a failure on the way to it is told in one line that names it as the user
did. The commands and the functions that write files share these rules."""

import errno
import os
import stat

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
    if output == STANDARD_OUTPUT or identity is None or stat.S_ISREG(identity[2]):
        return None
    if stat.S_ISDIR(identity[2]):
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
