"""The xarray engine "fieldtools": the binary run files as lazy Datasets.

    ds = xr.open_dataset('vort.dat', engine='fieldtools')            # vorticity (time, j, i)
    ds = xr.open_dataset('avgs.dat', engine='fieldtools')            # rho, U, ..., Urms (z, y, x)
    ds = xr.open_dataset('avg.raw', engine='fieldtools')             # avg (z, y, x)
    ds = xr.open_dataset('rho.dat', engine='fieldtools', kind='field')   # rho (z, y, x)

A Dataset holds the file's descriptor, its name and identity, and where each
value lies in it, never the values: each read copies the records or blocks it
needs into a new array, by positioned reads, so a Dataset pickles small (the
file's name and identity, the times, 8 bytes a record, and a few kilobytes
more) and goes to dask's workers as it is, where it opens the file again if
it is the same file. Opening reads the times alone, one positioned read of
8 bytes a record.
"""

import os

import numpy as np
from xarray import Dataset, Variable
from xarray.backends import BackendArray, BackendEntrypoint
from xarray.core import indexing

from . import layout
from .binary import (AVERAGES, _BLOCK_BYTES, _RAW_SHAPE, _RECORD, _SNAPSHOT_SHAPE, FileSource,
                     ItemReader, _average_blocks, _field_size, _headers, _series_records)
from .layout import KINDS  # what open_dataset's kind= names

_KIND_OF_NAME = layout.KIND_OF_NAME


class FileArray(BackendArray):
    """The values an ItemReader reads, as xarray reads a backend's array:
    (count,) + item_shape, or item_shape for one item.

    Only the reader's file name, identity and numbers are pickled. Each read
    copies the items it touches into a new array, writable and the caller's:
    no memory map, which a file shortened under it would make a SIGBUS.
    Integers, slices and arrays of integers index each dimension, an array of
    records reading those records alone.
    """

    def __init__(self, reader):
        self.reader = reader
        self.shape = reader.shape
        self.dtype = np.dtype(np.float64)

    def __getitem__(self, key):
        key, reverse = self._forward(key)
        values = indexing.explicit_indexing_adapter(
            key, self.shape, indexing.IndexingSupport.OUTER, self._read)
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
        """The values of an outer key: a whole number, a slice of positive step or
        an array of whole numbers a dimension."""
        key = tuple(key)
        if self.reader.count is None:
            key, shape = (0,) + key, (1,) + self.shape
        else:
            shape = self.shape
        ranges, picks = zip(*(_range(k, size) for k, size in zip(key, shape)))
        items = np.arange(ranges[0][0], ranges[0][0] + ranges[0][1] * ranges[0][2],
                          ranges[0][2])
        if isinstance(picks[0], np.ndarray):  # the records listed, each read once
            items, positions = np.unique(picks[0] + ranges[0][0], return_inverse=True)
            picks = (positions,) + picks[1:]
        if any(n == 0 for _, n, _ in ranges):
            values = np.empty(tuple(n for _, n, _ in ranges), self.dtype)
        else:
            values = self.reader.read(items.tolist(), ranges[1:])
        for axis in reversed(range(len(picks))):  # the last first: the axes keep their numbers
            pick = picks[axis]
            if isinstance(pick, np.ndarray):
                values = np.take(values, pick, axis=axis)
            elif pick is not None:
                values = values[(slice(None),) * axis + (pick,)]
        return values


def _range(k, size):
    """(first, count, step) of the part of a dimension of size that k reads, and
    what picks k from it: None (all), 0 (the one item, dropping the dimension)
    or an array of positions in it."""
    if isinstance(k, slice):
        r = range(*k.indices(size))
        if r.step < 0:
            r = r[::-1]
        return (r.start if r else 0, len(r), r.step if r else 1), None
    if isinstance(k, (int, np.integer)):
        k = int(k) + size if k < 0 else int(k)
        return (k, 1, 1), 0
    k = np.asarray(k, np.int64).reshape(-1)
    k = np.where(k < 0, k + size, k)
    if k.size == 0:
        return (0, 0, 1), k
    low = int(k.min())
    return (low, int(k.max()) - low + 1, 1), k - low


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
    """The coordinates z, y, x of the 3D files, as avg.nhdr gives them."""
    return {
        axis: _coord(axis, np.array(layout.coordinates(count), np.float64),
                     f"{axis} = index * 2pi/{layout.GRID_POINTS}", axis.upper())
        for axis, count in zip("zyx", _RAW_SHAPE)
    }


# What a dask chunk of chunks={} holds at most, in whole records (one where a
# record is larger): large enough that dask's cost of a task is small beside
# the reading and the sums it makes.
_CHUNK_BYTES = 100 * 2**20


def _opened(path, make, drop_variables):
    """The Dataset make(source) makes of the file path, opened once, without the
    variables of drop_variables: its close() closes the file, and an error in
    make closes it at once."""
    source = FileSource(path)
    try:
        ds = make(source)
        if drop_variables is not None:
            drop = [drop_variables] if isinstance(drop_variables, str) else list(drop_variables)
            ds = ds.drop_vars([v for v in drop if v in ds.variables])
    except BaseException:
        source.close()
        raise
    ds.set_close(source.close)
    return ds


def _series(source):
    path = source.path
    records, times = _series_records(path, source.fileno())
    reader = ItemReader(source, layout.TIME_BYTES, _SNAPSHOT_SHAPE, records, _RECORD.itemsize,
                        times, "record")
    per_chunk = max(1, _CHUNK_BYTES // _RECORD.itemsize)
    return Dataset(
        {"vorticity": _lazy(("time", "j", "i"), FileArray(reader), {"long_name": "vorticity"},
                            {"time": per_chunk, "j": _SNAPSHOT_SHAPE[0],
                             "i": _SNAPSHOT_SHAPE[1]})},
        coords={
            "time": _coord("time", times, "time", "T"),
            "j": _coord("j", np.arange(1, _SNAPSHOT_SHAPE[0] + 1), "j index", "Y"),
            "i": _coord("i", np.arange(1, _SNAPSHOT_SHAPE[1] + 1), "i index", "X"),
        },
        attrs={"source": path, "title": f"{layout.SERIES_FILE} snapshots"},
    )


_WHOLE_FIELD = dict(zip("zyx", _RAW_SHAPE))


def _averages(source):
    path = source.path
    _average_blocks(path, source)
    headers = _headers(path, source.fileno(), len(AVERAGES), _BLOCK_BYTES,
                       lambda b: f"the header of block {b}")
    variables = {
        name: _lazy(("z", "y", "x"),
                    FileArray(ItemReader(source, b * _BLOCK_BYTES + layout.HEADER_BYTES, _RAW_SHAPE,
                                         headers=headers[b : b + 1], unit=f"block {b + 1}",
                                         header="header")),
                    {"long_name": name, "header": float(headers[b])}, _WHOLE_FIELD)
        for b, name in enumerate(AVERAGES)
    }
    return Dataset(variables, coords=_grid_coords(),
                   attrs={"source": path, "title": f"{layout.AVERAGES_FILE} averages"})


def _field(source, exact):
    path = source.path
    _field_size(path, source, exact)
    name = "avg" if exact else os.path.splitext(os.path.basename(path))[0]
    field = FileArray(ItemReader(source, 0, _RAW_SHAPE))
    return Dataset({name: _lazy(("z", "y", "x"), field, {"long_name": name}, _WHOLE_FIELD)},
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
    makers = {"series": _series, "averages": _averages,
              "raw": lambda source: _field(source, exact=True),
              "field": lambda source: _field(source, exact=False)}
    if kind not in makers:
        raise ValueError(f"kind is one of {', '.join(map(repr, KINDS))}, not {kind!r}")
    return _opened(path, makers[kind], drop_variables)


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
    gives dask arrays of about 100 MB a chunk: 12 records of vort.dat, a
    whole field of the others.

    The decoding options xarray passes to every engine (mask_and_scale,
    decode_times, decode_timedelta, use_cftime, concat_characters,
    decode_coords, and decode_cf=False, which sets them all False) are taken
    and change nothing, since these files have nothing they would decode:
    no fill value or scale, no time units, no characters, no coordinates
    attribute. drop_variables leaves out the variables it names.

    The file is opened once, and its Dataset reads it through that
    descriptor until ds.close() (or the end of a with block), after which a
    read opens it again if it is still the same file. Every read is a copy
    of the caller's, and a file shortened, rewritten or replaced under the
    Dataset gives a FieldFileError, never new values under old times.
    """

    open_dataset_parameters = ("filename_or_obj", "drop_variables", "kind", "mask_and_scale",
                               "decode_times", "decode_timedelta", "use_cftime",
                               "concat_characters", "decode_coords")
    description = "Open the fieldtools run files vort.dat, avgs.dat, avg.raw and 3D field files"

    def open_dataset(self, filename_or_obj, *, drop_variables=None, kind=None,
                     mask_and_scale=None, decode_times=None, decode_timedelta=None,
                     use_cftime=None, concat_characters=None, decode_coords=None):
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
