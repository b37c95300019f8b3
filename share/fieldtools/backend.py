"""The xarray engine "fieldtools": the binary run files as lazy Datasets.

    ds = xr.open_dataset('vort.dat', engine='fieldtools')            # vorticity (time, j, i)
    ds = xr.open_dataset('avgs.dat', engine='fieldtools')            # rho, U, ..., Urms (z, y, x)
    ds = xr.open_dataset('avg.raw', engine='fieldtools')             # avg (z, y, x)
    ds = xr.open_dataset('rho.dat', engine='fieldtools', kind='field')   # rho (z, y, x)

A Dataset holds the file's name and where each value lies in it, never the
values: each read maps the records or blocks it needs, inside the read, so a
Dataset pickles small (the times, 8 bytes a record, and a few kilobytes more)
and goes to dask's workers as it is. Opening reads the times alone, one
positioned read of 8 bytes a record.
"""

import math
import os

import numpy as np
from xarray import Dataset, Variable
from xarray.backends import BackendArray, BackendEntrypoint
from xarray.core import indexing

from ._errors import FieldFileError
from .binary import (AVERAGES, _BLOCK_BYTES, _RAW_SHAPE, _RECORD, _SNAPSHOT_SHAPE,
                     _average_blocks, _field_size, _read_at, _series_records)

KINDS = ("series", "averages", "raw", "field")
"""What open_dataset's kind= names: vort.dat, avgs.dat, avg.raw, a 3D field file."""
_KIND_OF_NAME = {"vort.dat": "series", "avgs.dat": "averages", "avg.raw": "raw"}

# The grid's coordinates as avg.nhdr gives them: index k (from 1) at k * 2pi/64
# on every axis; the x spacing, which the run does not give, is taken as y's.
_DELTA = 2 * math.pi / 64


class FileArray(BackendArray):
    """count items of item_shape little-endian doubles, the first at byte offset of
    the file path and each the next stride bytes further on (shape (count,) +
    item_shape), or, with count None, one item (shape item_shape).

    Only the name and these numbers are kept. Each read maps the items it
    touches and returns a read-only view of that map: the pages of the values
    used are read from the file when they are used, and nothing is copied.
    """

    def __init__(self, path, offset, item_shape, count=None, stride=0):
        self.path = path
        self.offset = offset
        self.item_shape = tuple(item_shape)
        self.count = count
        self.stride = stride
        self.shape = self.item_shape if count is None else (count,) + self.item_shape
        self.dtype = np.dtype(np.float64)

    def __getitem__(self, key):
        key, reverse = self._forward(key)
        values = indexing.explicit_indexing_adapter(
            key, self.shape, indexing.IndexingSupport.BASIC, self._read)
        return values if reverse is None else values[reverse]

    def _forward(self, key):
        """(key with each slice of negative step as the same items in increasing
        order, the reversal that restores their order, or None): xarray's own
        turn of such a slice (2023.01) misses an item where the step does not
        divide the span, as [4::-3] of 5, which reads 3, 0 for 4, 1."""
        if not isinstance(key, (indexing.BasicIndexer, indexing.OuterIndexer)) or not any(
                isinstance(k, slice) and (k.step or 1) < 0 for k in key.tuple):
            return key, None
        forward, reverse = [], []
        for k, size in zip(key.tuple, self.shape):
            if isinstance(k, slice) and (k.step or 1) < 0:
                items = range(*k.indices(size))
                forward.append(slice(items[-1], items[0] + 1, -items.step) if items
                               else slice(0, 0))
                reverse.append(slice(None, None, -1))
            else:
                forward.append(k)
                if not isinstance(k, (int, np.integer)):  # a whole number drops its dimension
                    reverse.append(slice(None))
        return type(key)(tuple(forward)), tuple(reverse)

    def _read(self, key):
        """The values of a key of whole numbers and slices, one a dimension."""
        if self.count is None:
            key, count = (0,) + tuple(key), 1
        else:
            key, count = tuple(key), self.count
        first = key[0]
        if isinstance(first, slice):
            items = range(*first.indices(count))
        else:
            items = range(first, first + 1)
        if len(items) == 0:
            # No item: the shape of the selection, without a map.
            shape = np.broadcast_to(np.empty((), self.dtype), (count,) + self.item_shape)[key].shape
            return np.empty(shape, self.dtype)
        low, high = min(items), max(items) + 1
        item_bytes = 8 * math.prod(self.item_shape)
        start = self.offset + low * self.stride
        end = self.offset + (high - 1) * self.stride + item_bytes
        with open(self.path, "rb") as f:
            # A file shortened since it was opened is an error here, not a SIGBUS
            # at the first read of a page beyond its new end.
            size = os.fstat(f.fileno()).st_size
            if size < end:
                raise FieldFileError(
                    self.path, None,
                    f"{size} bytes, shorter than the {end} bytes it held when it was opened: "
                    f"was it shortened or replaced?")
            mapped = np.memmap(f, dtype="<f8", mode="r", offset=start,
                               shape=((end - start) // 8,))
        item_strides = tuple(8 * math.prod(self.item_shape[d + 1:])
                             for d in range(len(self.item_shape)))
        items_view = np.lib.stride_tricks.as_strided(
            mapped, shape=(high - low,) + self.item_shape,
            strides=(self.stride,) + item_strides, writeable=False)
        if isinstance(first, slice):
            stop = items.stop - low
            shifted = slice(items.start - low, stop if stop >= 0 else None, items.step)
        else:
            shifted = 0
        return items_view[(shifted,) + key[1:]].astype(np.float64, copy=False)


# No fill value: every value is the run's, and one that equals netCDF's default
# fill (9.969209968386869e36) or NaN is no missing value. An encoding without
# _FillValue would have ds.to_netcdf declare NaN as the fill value.
_NO_FILL = {"_FillValue": None}


def _lazy(dims, array, attrs, preferred_chunks=None):
    """A variable over a FileArray, read only when its values are used."""
    data = indexing.LazilyIndexedArray(array)
    encoding = dict(_NO_FILL, preferred_chunks=preferred_chunks) if preferred_chunks else _NO_FILL
    return Variable(dims, data, attrs, dict(encoding))


def _coord(name, values, long_name, axis):
    return Variable(name, values, {"long_name": long_name, "axis": axis}, dict(_NO_FILL))


def _grid_coords():
    """The coordinates z, y, x of the 3D files, at index k (from 1) times 2pi/64."""
    return {
        axis: _coord(axis, np.arange(1, count + 1) * _DELTA, f"{axis} = index * 2pi/64",
                     axis.upper())
        for axis, count in zip("zyx", _RAW_SHAPE)
    }


def _series(path):
    with open(path, "rb", buffering=0) as f:
        records, times = _series_records(path, f.fileno())
    values = FileArray(path, 8, _SNAPSHOT_SHAPE, records, _RECORD.itemsize)
    return Dataset(
        {"vorticity": _lazy(("time", "j", "i"), values, {"long_name": "vorticity"},
                            {"time": 1, "j": _SNAPSHOT_SHAPE[0], "i": _SNAPSHOT_SHAPE[1]})},
        coords={
            "time": _coord("time", times, "time", "T"),
            "j": _coord("j", np.arange(1, _SNAPSHOT_SHAPE[0] + 1), "j index", "Y"),
            "i": _coord("i", np.arange(1, _SNAPSHOT_SHAPE[1] + 1), "i index", "X"),
        },
        attrs={"source": path, "title": "vort.dat snapshots"},
    )


def _averages(path):
    headers = np.empty(len(AVERAGES), "<f8")
    with open(path, "rb", buffering=0) as f:
        _average_blocks(path, f)
        view = memoryview(headers).cast("B")
        for b in range(len(AVERAGES)):
            if _read_at(f.fileno(), view[8 * b : 8 * b + 8], b * _BLOCK_BYTES) != 8:
                raise FieldFileError(path, None, f"the file ends inside the header of block {b + 1}")
    variables = {
        name: _lazy(("z", "y", "x"), FileArray(path, b * _BLOCK_BYTES + 8, _RAW_SHAPE),
                    {"long_name": name, "header": float(headers[b])})
        for b, name in enumerate(AVERAGES)
    }
    return Dataset(variables, coords=_grid_coords(),
                   attrs={"source": path, "title": "avgs.dat averages"})


def _field(path, exact):
    with open(path, "rb") as f:
        _field_size(path, f, exact)
    name = "avg" if exact else os.path.splitext(os.path.basename(path))[0]
    field = FileArray(path, 0, _RAW_SHAPE)
    return Dataset({name: _lazy(("z", "y", "x"), field, {"long_name": name})},
                   coords=_grid_coords(),
                   attrs={"source": path, "title": f"{os.path.basename(path)} field"})


def open_file(path, kind=None, drop_variables=None):
    """The Dataset of a binary run file: see FieldtoolsBackendEntrypoint."""
    path = os.path.abspath(os.fsdecode(os.fspath(path)))
    name = os.path.basename(path)
    if kind is None:
        kind = _KIND_OF_NAME.get(name)
        if kind is None:
            raise ValueError(
                f"{path}: say what the file is: kind='series' (as vort.dat), 'averages' "
                f"(as avgs.dat), 'raw' (as avg.raw) or 'field' (a 3D field file, as rho.dat)")
    if kind == "series":
        ds = _series(path)
    elif kind == "averages":
        ds = _averages(path)
    elif kind in ("raw", "field"):
        ds = _field(path, exact=kind == "raw")
    else:
        raise ValueError(f"kind is one of {', '.join(map(repr, KINDS))}, not {kind!r}")
    if drop_variables is not None:
        drop = [drop_variables] if isinstance(drop_variables, str) else list(drop_variables)
        ds = ds.drop_vars([v for v in drop if v in ds.variables])
    return ds


class FieldtoolsBackendEntrypoint(BackendEntrypoint):
    """xr.open_dataset(path, engine='fieldtools', kind=None): vort.dat, avgs.dat,
    avg.raw or a 3D field file as a lazy Dataset.

    The kind of file comes from its name (vort.dat, avgs.dat, avg.raw) or from
    kind= ('series', 'averages', 'raw', 'field') for a file of another name.
    vort.dat gives "vorticity" (time, j, i); avgs.dat rho, U, V, W, Vrms, Wrms
    and Urms (z, y, x), each with its block's header as its attribute
    "header"; avg.raw "avg" (z, y, x); a field file the variable named by its
    name without extension (rho.dat: "rho"). Every value is the file's, bit
    for bit, and nothing is decoded (no fill value, no scale). chunks={}
    gives dask arrays of one record a chunk.
    """

    open_dataset_parameters = ("filename_or_obj", "drop_variables", "kind")
    description = "Open the fieldtools run files vort.dat, avgs.dat, avg.raw and 3D field files"

    def open_dataset(self, filename_or_obj, *, drop_variables=None, kind=None):
        if not isinstance(filename_or_obj, (str, bytes, os.PathLike)):
            raise TypeError(
                f"the fieldtools engine opens a file by its name, not {type(filename_or_obj)}")
        return open_file(filename_or_obj, kind, drop_variables)

    def guess_can_open(self, filename_or_obj):
        try:
            name = os.path.basename(os.fsdecode(os.fspath(filename_or_obj)))
        except TypeError:
            return False
        return name in _KIND_OF_NAME
