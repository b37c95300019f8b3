"""The binary files, read bit for bit: avg.raw, the field files (rho.dat, ...),
vort.dat (memory-mapped) and avgs.dat; the rules of their shapes; and the one
reader of their records and blocks, by positioned reads from a descriptor."""

import contextlib
import errno
import math
import os
import threading
from typing import NamedTuple

import numpy as np

from . import layout
from ._errors import (FOLDER, FieldFileError, FieldFileWarning, PartialRecordWarning, _count,
                      _file_kind, _warn)
from .layout import AVERAGES  # the name the package has long had for them

# The layout's facts as this module's readers use them.
_RAW_SHAPE = layout.RAW_SHAPE
_RAW_BYTES = layout.RAW_BYTES
_SNAPSHOT_SHAPE = layout.SNAPSHOT_SHAPE
_RECORD = np.dtype([("time", layout.VALUE_TYPE),
                    ("values", layout.VALUE_TYPE, layout.SNAPSHOT_SHAPE)])  # one in vort.dat
_BLOCK_VALUES = layout.BLOCK_VALUES
_BLOCK_BYTES = layout.BLOCK_BYTES
_not_whole = layout._not_whole


def load_raw(path):
    """Read avg.raw as a float64 array indexed [z, y, x] (64 x 64 x 128).

    The file holds 128 x 64 x 64 little-endian doubles with x varying fastest
    and no header, so field[z-1, y-1, x-1] is the value at grid point (x, y, z).
    The bytes are read as little-endian on any machine.

    Raises FieldFileError, naming the file, when it is not 4,194,304 bytes long.
    """
    return _load_3d(path, exact=True)


class Series(NamedTuple):
    """A series of 2D snapshots, as load_series returns it.

    times: a float64 array of the records' times, in file order.
    values: a read-only numpy.memmap of little-endian doubles shaped
    (records, 1024, 1024), indexed [n-1, j-1, i-1].
    """

    times: np.ndarray
    values: np.ndarray


class Averages(NamedTuple):
    """The averaged 3D fields of avgs.dat, as load_averages returns it.

    fields: a dict from each name of AVERAGES, in block order, to its field, a
    float64 array of 64 x 64 x 128 indexed [z-1, y-1, x-1].
    headers: a dict from each name of AVERAGES to its block's header value, a float.
    """

    fields: dict
    headers: dict


def open_input(path):
    """(a read-only descriptor of the regular file path, its os.stat_result).

    The file is opened without blocking and checked on the descriptor, so a
    FIFO, which would block the open until a writer came, or a device fails at
    once with a FieldFileError, and what is checked is what is read.
    """
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        status = os.fstat(fd)
        kind = _file_kind(status.st_mode)
        if kind == FOLDER:  # as open() says it
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
        if kind is not None:
            raise FieldFileError(path, None, f"{kind}, which is not a regular file")
        os.set_blocking(fd, True)
    except BaseException:
        os.close(fd)
        raise
    return fd, status


def _open_file(path):
    """open_input as a Python file object, unbuffered."""
    fd, _ = open_input(path)
    return open(fd, "rb", buffering=0)


def _fill(fd, views, offset):
    """Fill the byte views from the file at offset on, in as few positioned reads as
    the system allows; the bytes read, short of their total only at the file's end."""
    done, views = 0, [v for v in views if len(v)]
    while views:
        got = os.preadv(fd, views[:_IOV_MAX], offset + done)
        if got == 0:
            break
        done += got
        while views and got >= len(views[0]):
            got -= len(views[0])
            views.pop(0)
        if got:
            views[0] = views[0][got:]
    return done


_IOV_MAX = min(1024, os.sysconf("SC_IOV_MAX")) if hasattr(os, "sysconf") else 16


class FileSource:
    """An input file read by positioned reads from one descriptor kept open.

    The descriptor is not pickled: a copy (a dask worker's) reopens the file
    by its name and reads it only if it is the same file, of the same device
    and inode. While the descriptor is open, the file's inode cannot be
    reused, so a file renamed over the name is never taken for it.
    """

    def __init__(self, path):
        self.path = path
        self._fd, status = open_input(path)
        self.identity = (status.st_dev, status.st_ino)
        self.size = status.st_size
        self._lock = threading.Lock()

    def fileno(self):
        """The descriptor, opened again (a copy, or after close) where it was closed."""
        fd = self._fd
        if fd is None:
            with self._lock:
                if self._fd is None:
                    fd, status = open_input(self.path)
                    if (status.st_dev, status.st_ino) != self.identity:
                        os.close(fd)
                        raise FieldFileError(self.path, None,
                                             "another file has its name since it was opened: "
                                             "it was replaced")
                    self._fd = fd
                fd = self._fd
        return fd

    def close(self):
        with self._lock:
            fd, self._fd = self._fd, None
        if fd is not None:
            os.close(fd)

    def __del__(self):
        if getattr(self, "_fd", None) is not None:
            os.close(self._fd)

    def __getstate__(self):
        return {"path": self.path, "identity": self.identity, "size": self.size}

    def __setstate__(self, state):
        self.__dict__.update(state, _fd=None, _lock=threading.Lock())

    def read(self, views, offset):
        """_fill from the file, an OSError naming it."""
        try:
            return _fill(self.fileno(), views, offset)
        except OSError as e:
            raise OSError(e.errno, e.strerror, self.path) from None


class ItemReader:
    """count items of item_shape little-endian doubles in source, the first at
    byte offset and each the next stride bytes further on, or, with count None,
    one item (unit names it: "block 3"). Where headers is given, the 8 bytes
    before each item hold its header (a record's time, a block's header
    value; header names it), read with the item and compared with it bit for bit: a file rewritten or replaced under the reader
    gives a FieldFileError, never new values under old times. Every read is a
    new array of the caller's, writable and independent of the file."""

    def __init__(self, source, offset, item_shape, count=None, stride=0, headers=None,
                 unit="record", header="time"):
        self.source = source
        self.offset = offset
        self.item_shape = tuple(item_shape)
        self.count = count
        self.stride = stride
        self.headers = None if headers is None else np.asarray(headers, "<f8")
        self.unit = unit
        self.header = header
        self.shape = self.item_shape if count is None else (count,) + self.item_shape

    def read(self, items, inner=None, out=None):
        """The values of the items numbered in items (from 0), each the part of
        it inner gives: for each dimension of an item, (first, count, step) of a
        range of it; by default the whole item. An array (len(items),) + counts,
        read into out where given (float64, len(items) rows of the span read)."""
        if inner is None:
            inner = [(0, size, 1) for size in self.item_shape]
        strides = [int(np.prod(self.item_shape[d + 1:], dtype=np.int64))
                   for d in range(len(self.item_shape))]
        first = sum(start * s for (start, _, _), s in zip(inner, strides))
        last = sum((start + (n - 1) * step) * s for (start, n, step), s in zip(inner, strides))
        span = last - first + 1
        buffer = np.empty((len(items), span), "<f8") if out is None else out
        heads = np.empty(len(items), "<f8") if self.headers is not None else None
        rows = memoryview(buffer.reshape(-1)).cast("B")
        row = 8 * span
        at = lambda n: self.offset + n * self.stride + 8 * first
        r = 0
        while r < len(items):
            # Items one after another, each whole and right after its header, are
            # one read of the header and the item of each in turn.
            run = 1
            if heads is not None and first == 0 and self.stride == 8 + row:
                while (r + run < len(items) and items[r + run] == items[r] + run
                       and 2 * run < _IOV_MAX):
                    run += 1
            views = []
            if heads is not None:
                head = memoryview(heads[r : r + run]).cast("B")
                if first == 0:
                    for k in range(run):
                        views += [head[8 * k : 8 * k + 8], rows[(r + k) * row : (r + k + 1) * row]]
                    start = at(items[r]) - 8
                else:
                    self._exact([head], at(items[r]) - 8 * first - 8, 8)
                    views, start = [rows[r * row : (r + 1) * row]], at(items[r])
            else:
                views, start = [rows[r * row : (r + 1) * row]], at(items[r])
            wanted = sum(len(v) for v in views)
            self._exact(views, start, wanted)
            if heads is not None:
                self._check(items[r : r + run], heads[r : r + run])
            r += run
        shape = (len(items),) + tuple(n for _, n, _ in inner)
        if buffer.size == np.prod(shape):
            return buffer.reshape(shape)  # whole rows of the item: the buffer itself
        item_strides = tuple(8 * step * s for (_, _, step), s in zip(inner, strides))
        # A copy of the values asked for, which frees the rest of the span.
        return np.lib.stride_tricks.as_strided(
            buffer, shape=shape, strides=(row,) + item_strides).copy()

    def __getitem__(self, n):
        """Item n, whole."""
        return self.read([n])[0]

    def _exact(self, views, offset, wanted):
        """Fill views from offset, or FieldFileError for a file that ends before."""
        if self.source.read(views, offset) != wanted:
            size = os.fstat(self.source.fileno()).st_size
            end = offset + wanted
            holds = ""
            if self.count is not None and self.stride:
                last = size - self.offset - 8 * math.prod(self.item_shape)
                whole = last // self.stride + 1 if last >= 0 else 0
                holds = f": it now holds {_count(whole, 'whole ' + self.unit)}"
            raise FieldFileError(
                self.source.path, None,
                f"{size} bytes, shorter than the {end} bytes it held when it was opened{holds} "
                f"(it was shortened or replaced)")

    def _check(self, items, heads):
        """FieldFileError where a header read is not the one the item had."""
        expected = self.headers[np.asarray(items) if self.count is not None else 0]
        differ = np.flatnonzero(np.atleast_1d(heads.view("<u8") != expected.view("<u8")))
        if len(differ):
            k = differ[0]
            where = f"{self.unit} {items[k] + 1}" if self.count is not None else self.unit
            raise FieldFileError(
                self.source.path, None,
                f"{where} now has the {self.header} "
                f"{float(np.atleast_1d(heads)[k])!r}, not {float(np.atleast_1d(expected)[k])!r} "
                f"as when it was opened: the file was rewritten or replaced")


def _read_at(fd, buffer, offset):
    """Fill buffer from the file at offset; the number of bytes read, short only
    at the file's end."""
    return _fill(fd, [buffer], offset)


def _headers(path, fd, count, stride, what):
    """The 8-byte value that begins each of count items stride bytes apart from
    the start of the open file fd (a record's time, a block's header), each one
    positioned read of its own; FieldFileError naming the first that the file
    ends inside, what(n) naming item n (from 1)."""
    heads = np.empty(count, layout.VALUE_TYPE)
    view = memoryview(heads).cast("B")
    size = layout.VALUE_BYTES
    for n in range(count):
        if _read_at(fd, view[size * n : size * (n + 1)], n * stride) != size:
            raise FieldFileError(path, None, f"the file ends inside {what(n + 1)}")
    return heads


def _series_records(path, fd):
    """(the whole records of the open vort.dat fd, their times in file order).

    A trailing partial record, of a run still writing its next snapshot or
    of one cut short, is left out with a PartialRecordWarning; a file that
    holds no whole record but some bytes is a FieldFileError, and an empty
    file has no records. Each time is one positioned read of its 8 bytes: a
    first touch of a mapped page reads the pages around it too, up to the
    device's read-ahead (8 MiB on some machines), so the times through a map
    would read the whole file.
    """
    size = os.fstat(fd).st_size
    records, rest = divmod(size, _RECORD.itemsize)
    if rest and not records:
        raise FieldFileError(path, None, _not_whole(size, _RECORD.itemsize, "record"))
    if rest:
        _warn(PartialRecordWarning(
            f"{os.fsdecode(path)}: {_not_whole(size, _RECORD.itemsize, 'record')}; "
            f"the partial last record (of a run still writing it, or cut short) is left out"))
    times = _headers(path, fd, records, _RECORD.itemsize, lambda n: f"the time of record {n}")
    return records, times.astype(np.float64, copy=False)


def _series_times(path):
    """The times of the whole records of vort.dat at path, as load_series gives
    them (its warning and its errors), without a map of the file."""
    with _open_file(path) as f:
        return _series_records(path, f.fileno())[1]


def load_series(path):
    """Map vort.dat, a series of 2D snapshots, into numpy without reading it.

    vort.dat is records back to back, each one little-endian double, the
    snapshot's time, then 1024 x 1024 little-endian doubles with i varying
    fastest: 8,388,616 bytes a record, with no other header and no padding.
    Returns Series(times, values): times, a float64 array of the records' times
    (the one part read, 8 bytes a record), and values, a read-only numpy.memmap
    of the snapshots shaped (records, 1024, 1024) and indexed [n-1, j-1, i-1],
    which reads a snapshot's pages from the file only when they are used; no
    part of it is copied. values[n-1] is what snappicker writes to vort_a.dat
    for snapshot n (there to five digits). An empty file gives no records.
    The times are those of the records in file order, whatever they are: a
    restarted run's times that repeat or go back, NaN and the infinities
    included. The map keeps the file open: a file shortened while it is in use
    makes the next read of a page beyond its end kill the process (SIGBUS).

    A file that ends inside a record (a run still writing it, or cut short)
    gives its whole records, with a PartialRecordWarning that says how many it
    holds. Raises FieldFileError, naming the file, when it holds some bytes but
    no whole record.
    """
    with _open_file(path) as f:
        records, times = _series_records(path, f.fileno())
        if records == 0:  # mmap cannot map an empty file
            values = np.empty((0,) + _SNAPSHOT_SHAPE, "<f8")
            values.flags.writeable = False
            return Series(times, values)
        series = np.memmap(f, dtype=_RECORD, mode="r", shape=(records,))
    return Series(times, series["values"])


def _average_blocks(path, f):
    """The whole blocks of the open avgs.dat f (a FileSource), or FieldFileError
    for fewer than seven.

    Blocks beyond the seven named ones, and a partial block after them, are
    not read, as meanslicer does not read them: a FieldFileWarning names them.
    """
    size = os.fstat(f.fileno()).st_size
    blocks, rest = divmod(size, _BLOCK_BYTES)
    if blocks < len(AVERAGES):
        if rest:
            raise FieldFileError(path, None, _not_whole(size, _BLOCK_BYTES, "block"))
        raise FieldFileError(path, None, layout._too_few_blocks(size, blocks))
    if rest:
        _warn(FieldFileWarning(
            f"{os.fsdecode(path)}: {_not_whole(size, _BLOCK_BYTES, 'block')}; the partial "
            f"last block is not loaded"))
    if blocks > len(AVERAGES):
        _warn(FieldFileWarning(f"{os.fsdecode(path)}: {layout._blocks_beyond(blocks)}"))
    return blocks


def load_averages(path):
    """Read avgs.dat, the seven averaged 3D fields, as numpy arrays.

    avgs.dat is seven blocks, each one little-endian double (a header value
    that the programs do not use) then 128 x 64 x 64 little-endian doubles with
    x varying fastest: 4,194,312 bytes a block. Returns Averages(fields,
    headers): fields maps each name of AVERAGES ("rho", "U", "V", "W", "Vrms",
    "Wrms", "Urms", the order of the blocks) to a float64 array indexed
    [z-1, y-1, x-1], bit for bit what meanslicer writes to avg.raw for that
    block; headers maps each name to its block's header value. The fields are
    views of one array read from the file, with no further copy.

    A file of more than seven whole blocks is read as meanslicer reads it:
    the seven named fields come from its first seven blocks, and a
    FieldFileWarning names the blocks beyond them, which meanslicer serves by
    their numbers 8, 9, ...: run it for one of those and load its avg.raw.
    A partial block after the seven (or more) whole ones is not read either,
    and a FieldFileWarning says so.

    Raises FieldFileError, naming the file, when it holds fewer than seven
    whole blocks (the message says how many whole blocks it holds).
    """
    with contextlib.closing(FileSource(path)) as source:
        _average_blocks(path, source)
        values = ItemReader(source, 0, (len(AVERAGES), _BLOCK_VALUES))[0]
    values = values.astype(np.float64, copy=False)
    fields = {name: values[b, 1:].reshape(_RAW_SHAPE) for b, name in enumerate(AVERAGES)}
    headers = {name: float(values[b, 0]) for b, name in enumerate(AVERAGES)}
    return Averages(fields, headers)


def load_field(path):
    """Read a plain 3D field file (the input of fieldslicer, such as rho.dat) as a numpy array.

    The file holds 128 x 64 x 64 little-endian doubles with x varying fastest
    and no header. Returns a float64 array indexed [z-1, y-1, x-1], bit for bit
    the file's values. A longer file is read as fieldslicer reads it: its first
    4,194,304 bytes are the field, and a FieldFileWarning names the bytes
    beyond them.

    Raises FieldFileError, naming the file, when it is shorter than one field.
    """
    return _load_3d(path, exact=False)


def _field_size(path, f, exact):
    """Check the size of the open 3D field file f: exactly one field (avg.raw) or
    at least one (a field file, whose surplus is warned of); FieldFileError otherwise."""
    size = os.fstat(f.fileno()).st_size
    if exact and size != _RAW_BYTES:
        raise FieldFileError(path, None, f"{size} bytes, {_RAW_BYTES} expected")
    if size < _RAW_BYTES:
        raise FieldFileError(
            path, None, f"{size} bytes, shorter than one field of {_RAW_BYTES} bytes"
        )
    if size > _RAW_BYTES:
        _warn(
            FieldFileWarning(
                f"{os.fsdecode(path)}: {size} bytes, one field of {_RAW_BYTES} and a surplus "
                f"of {_count(size - _RAW_BYTES, 'byte')}, which is not loaded "
                f"(fieldslicer ignores it too)"
            )
        )


def _load_3d(path, exact):
    """One 3D field from the start of path, of the size _field_size checks."""
    with contextlib.closing(FileSource(path)) as source:
        _field_size(path, source, exact)
        field = ItemReader(source, 0, _RAW_SHAPE)[0]
    return field.astype(np.float64, copy=False)
