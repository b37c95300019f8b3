"""vort.dat and avgs.dat as xarray Datasets, and Datasets as NetCDF files."""

import contextlib
import ctypes
import errno
import functools
import math
import os

import numpy as np

from . import _outputs
from ._errors import _optional

def _open(path, kind, chunks, function):
    import warnings

    xr = _optional("xarray", function, "python3-xarray")
    from .backend import FieldtoolsBackendEntrypoint

    with warnings.catch_warnings():
        # xarray takes the engine's preferred chunks (about 100 MB) for the file's
        # own, but any number of records is as quick to read.
        warnings.filterwarnings("ignore", "The specified Dask chunks separate the stored chunks",
                                UserWarning)
        return xr.open_dataset(path, engine=FieldtoolsBackendEntrypoint, kind=kind, chunks=chunks)


def open_series(path, chunks=None):
    """vort.dat as a lazy xarray.Dataset (needs xarray; dask for chunks).

    The Dataset holds one variable, "vorticity", indexed (time, j, i), and the
    coordinates time (each record's time, in file order), j and i (the grid
    indices, from 1). It is xr.open_dataset(path, engine="fieldtools"): only
    the times are read when it is opened, and a time or a point selected
    (ds.vorticity.sel(time=2.5), .isel(time=-1), ...) reads only its own part
    of the file, into an array of the caller's. chunks={} makes the values dask
    arrays of about 100 MB a chunk (12 records), chunks={"time": n} of n
    records. Its attrs name the source file. ds.close(), or the end of a with
    block, closes the file.

    Every record is one entry of time, in file order, whatever its time: the
    times of a restarted run that repeat or go back, NaN and the infinities
    are kept, never merged or dropped. On such a run .isel(time=n - 1) is
    record n, and .sel(time=t) gives every record at time t (with time kept as
    a dimension when more than one is); slices of time need times in order.

    As load_series, it leaves a partial last record out with a
    PartialRecordWarning and raises FieldFileError for a file that holds some
    bytes but no whole record. A read after the file has been shortened below
    a record it uses, or rewritten with other times in its place, raises
    FieldFileError; a file renamed over its name is not read (the Dataset
    keeps reading the file it opened, and a pickled copy, a dask worker's,
    raises FieldFileError).
    """
    return _open(path, "series", chunks, "open_series")


def open_averages(path, chunks=None):
    """avgs.dat as a lazy xarray.Dataset (needs xarray; dask for chunks).

    The Dataset holds the seven averages as the variables rho, U, V, W, Vrms,
    Wrms and Urms (AVERAGES, the order of the blocks), each indexed (z, y, x),
    bit for bit what meanslicer writes to avg.raw for its block, with the
    block's header value as its attribute "header". The coordinates z, y and x
    are the grids' coordinates as avg.nhdr gives them: index k (from 1) at
    k * 2pi/64. It is xr.open_dataset(path, engine="fieldtools"): only the
    headers are read when it is opened. A file of more than seven blocks, or
    with a partial block after seven whole ones, gives its first seven with a
    FieldFileWarning, as load_averages does; a file of fewer than seven whole
    blocks raises FieldFileError.
    """
    return _open(path, "averages", chunks, "open_averages")


# ParaView's readers show no step at 1e299 (VTK's largest time) or later and take
# two times closer than some 4e-16 of 1 (or of the larger time) for one; its NetCDF
# reader also drops every record whose time is not after the one before. These
# bounds are fielddescribe's, so that both number the steps of the same runs.
_LARGEST_TIME = 1e299
_CLOSEST = 1e-12


def _unshown_times(times):
    """Why ParaView would not show each record as a step of its own at its time,
    for the first record at fault, as fielddescribe says it; "" when it would."""
    before = 0.0
    for n, t in enumerate(float(t) for t in times):
        if math.isfinite(t) and t < _LARGEST_TIME and (
                n == 0 or t - before > _CLOSEST * max(1.0, abs(before), abs(t))):
            before = t
            continue
        record = f"record {n + 1}'s time, {t!r}"
        if not math.isfinite(t):
            return f"{record}, is not finite"
        if t >= _LARGEST_TIME:
            return f"{record}, is not below 1e+299, where ParaView's times end"
        other = f" record {n}'s, {before!r}"
        if not t > before:
            return f"{record}, is not after{other}"
        return f"{record}, is too close to{other}, for ParaView to tell apart"
    return ""


@functools.lru_cache(maxsize=None)
def _errno_location():
    """The C library's function that gives the calling thread's errno, or None."""
    try:
        location = ctypes.CDLL(None).__errno_location
    except (OSError, AttributeError):
        return None
    location.restype = ctypes.POINTER(ctypes.c_int)
    return location


# The reasons only a failed write gives; HDF5's own calls after it may leave
# others in errno (EACCES of a disk that is full), which are not the reason.
_WRITE_ERRNOS = (errno.ENOSPC, errno.EDQUOT, errno.EFBIG, errno.EIO)


@contextlib.contextmanager
def _writing(path):
    """The errors of writing the file path as OSErrors that name path, the name
    the caller gave, not the temporary one. netCDF4 turns a failed write (a full
    disk) into RuntimeError("NetCDF: HDF error"), which drops the system's
    reason: it is still C's errno, cleared before the call."""
    location = _errno_location()
    cell = None if location is None else location().contents
    if cell is not None:
        cell.value = 0
    try:
        yield
    except RuntimeError as e:
        err = 0 if cell is None else cell.value
        raise (OSError(err, os.strerror(err), path) if err in _WRITE_ERRNOS
               else OSError(None, str(e), path)) from e
    except OSError as e:
        raise OSError(e.errno, e.strerror, path) from e


def _check_room(dataset, path):
    """Refuse a file that the disk has no room for, before it is begun: HDF5
    fails to create or close a file on a full disk, and keeps a file it then
    crashes on as Python ends (SIGSEGV)."""
    needed = sum(v.nbytes for v in dataset.variables.values()) + 2**20  # HDF5's own, and more
    disk = os.statvfs(os.path.dirname(os.path.abspath(path)))
    free = disk.f_bavail * disk.f_frsize
    if free < needed:
        raise OSError(errno.ENOSPC, f"{os.strerror(errno.ENOSPC)}: the file needs about "
                      f"{needed} bytes, and {free} are free", path)


def _netcdf_layout(dataset):
    """(the name of the records' dimension, None without one; why ParaView cannot
    step by the times, "" when it can; each variable to write as (name, dims,
    attrs, values)), in the order of the file."""
    variables = list(dataset.coords.items()) + list(dataset.data_vars.items())
    times = dataset.coords.get("time")
    if times is None or times.dims != ("time",):
        return None, "", [(name, v.dims, dict(v.attrs), v) for name, v in variables]
    rest = dict(times.attrs)
    time_attrs = {"long_name": rest.pop("long_name", "time"), "units": rest.pop("units", "1"),
                  **rest}
    unshown = _unshown_times(times.values)
    if not unshown:
        return "time", "", [(name, v.dims, time_attrs if name == "time" else dict(v.attrs), v)
                            for name, v in variables]
    # Record n is step n; the run's times are the auxiliary coordinate time(record).
    layout = [("record", ("record",), {"long_name": "record number", "units": "1", "axis": "T"},
               np.arange(1, times.size + 1, dtype=np.int32))]
    for name, v in variables:
        attrs = time_attrs if name == "time" else dict(v.attrs)
        if name != "time" and "time" in v.dims:
            attrs["coordinates"] = " ".join(filter(None, [attrs.get("coordinates"), "time"]))
        layout.append((name, tuple("record" if d == "time" else d for d in v.dims), attrs, v))
    return "record", unshown, layout


def write_netcdf(dataset, path):
    """Write a Dataset of open_series or open_averages to a NetCDF-4 file (needs netCDF4).

    xarray.open_dataset reads it back with every value and time as it was, bit
    for bit, NaN and the infinities too (no fill value is declared, so none is
    taken for missing), and ParaView's NetCDF reader opens it with a time step
    a record. Every variable has its long_name; time has units "1" (the run's
    times are numbers without a unit: no calendar, no reference date) and axis
    "T". The file claims no convention: CF wants a time to be counted from a
    date, which a run's time is not.

    The time dimension is unlimited, so records can be appended. On a
    restarted run, whose times ParaView cannot step by (times that repeat, go
    back, are not finite, are too close to tell apart or 1e299 and beyond, as
    fielddescribe says them), the records' dimension and time axis is instead
    record, numbered from 1, and time(record) holds each record's own time; the
    global attribute comment says why. xarray then gives time as a coordinate
    along record: ds.swap_dims(record="time") has the layout of open_series.

    netCDF4-python itself, unlike xarray, masks by default every value equal to
    netCDF's default fill value, 9.969209968386869e36, though none is declared:
    read the file there after nc.set_auto_mask(False) to have every value.
    The snapshots are written one at a time, so the memory used stays at one
    snapshot however long the series. The file is written under a temporary
    name beside path and renamed to path once it is whole: a failure or an
    interruption leaves no partial file under its name. It is created with the
    mode a new file gets (0666 less the umask). A disk without room for it is
    refused before it is begun. A failure to write it is an OSError naming
    path, with the system's reason (a full disk: "No space left on device");
    the input's own errors pass as they are.
    """
    netCDF4 = _optional("netCDF4", "write_netcdf", "python3-netcdf4")
    path = os.fspath(path)
    _outputs.refuse([dataset.attrs["source"]] if "source" in dataset.attrs else [], [path])
    records, unshown, layout = _netcdf_layout(dataset)
    if os.path.isdir(path):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    with _writing(path):
        _check_room(dataset, path)
    with _outputs.replacing(path, ".part") as part:
        with _writing(path):
            nc = netCDF4.Dataset(part, "w", format="NETCDF4")
        try:
            _fill_netcdf(nc, dataset, records, unshown, layout, path)
        except BaseException:
            _close_failed(nc, part)
            raise
        try:
            with _writing(path):
                nc.close()
        except OSError:
            _close_failed(nc, part)
            raise


def _close_failed(nc, part):
    """Close nc after a failure, its part emptied before each try. HDF5 keeps
    a file it could not close, and crashes on it as Python ends (SIGSEGV); on
    a disk that filled while the file was written, the emptied part gives the
    close the room it needs, at the latest at its second try."""
    for _ in range(2):
        if not nc.isopen():
            return
        with contextlib.suppress(OSError):
            os.truncate(part, 0)
        with contextlib.suppress(RuntimeError, OSError):
            nc.close()


def _fill_netcdf(nc, dataset, records, unshown, layout, path):
    """Define and write the variables of layout in the open file nc."""
    attrs = dict(dataset.attrs)
    if unshown:
        attrs["comment"] = (
            f"ParaView cannot take the times of the records for its time steps: {unshown}. "
            f"So the time axis is the record number, from 1, and each record's own time "
            f"is the variable time.")
    with _writing(path):
        nc.setncatts(attrs)
        for dim, size in dataset.sizes.items():
            name = records if dim == "time" else dim
            nc.createDimension(name, None if name == records else size)
    for name, dims, var_attrs, variable in layout:
        with _writing(path):
            out = nc.createVariable(name, variable.dtype, dims, fill_value=False)
            out.setncatts(var_attrs)
        if dims[:1] == (records,) and len(dims) > 1:
            for n in range(variable.shape[0]):  # one snapshot in memory at a time
                values = np.asarray(variable[n].values)  # the input's errors are its own
                with _writing(path):
                    out[n] = values
        else:
            values = np.asarray(getattr(variable, "values", variable))
            with _writing(path):
                out[:] = values
