"""vort.dat and avgs.dat as xarray Datasets, and Datasets as NetCDF files."""

import os
import secrets

import numpy as np

from . import _ending
from ._errors import _optional

def _open(path, kind, chunks, function):
    xr = _optional("xarray", function, "python3-xarray")
    from .backend import FieldtoolsBackendEntrypoint

    return xr.open_dataset(path, engine=FieldtoolsBackendEntrypoint, kind=kind, chunks=chunks)


def open_series(path, chunks=None):
    """vort.dat as a lazy xarray.Dataset (needs xarray; dask for chunks).

    The Dataset holds one variable, "vorticity", indexed (time, j, i), and the
    coordinates time (each record's time, in file order), j and i (the grid
    indices, from 1). It is xr.open_dataset(path, engine="fieldtools"): only
    the times are read when it is opened, and a time or a point selected
    (ds.vorticity.sel(time=2.5), .isel(time=-1), ...) reads only its own pages
    of the file, mapped for the read. chunks={} makes the values dask arrays of
    one record a chunk, chunks={"time": n} of n records. Its attrs name the
    source file.

    Every record is one entry of time, in file order, whatever its time: the
    times of a restarted run that repeat or go back, NaN and the infinities
    are kept, never merged or dropped. On such a run .isel(time=n - 1) is
    record n, and .sel(time=t) gives every record at time t (with time kept as
    a dimension when more than one is); slices of time need times in order.

    As load_series, it leaves a partial last record out with a
    PartialRecordWarning and raises FieldFileError for a file that holds some
    bytes but no whole record; a read after the file has been shortened below
    a record it used raises FieldFileError.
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


def _new_file_beside(path, suffix):
    """Create an empty file of a name of its own beside path, as a new file is
    created (its mode 0666 less the umask: tempfile's are 0600), and return its name."""
    folder, name = os.path.split(os.path.abspath(path))
    while True:
        part = os.path.join(folder, f"{name}.{secrets.token_hex(4)}{suffix}")
        try:
            with _ending.held():  # removed if a signal ends the command; forgotten by the caller
                os.close(os.open(part, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666))
                _ending.remove_at_end(part)
            return part
        except FileExistsError:
            continue


def write_netcdf(dataset, path):
    """Write a Dataset of open_series or open_averages to a NetCDF-4 file (needs netCDF4).

    The file follows the CF conventions, so that xarray.open_dataset and
    ParaView's NetCDF reader read it with its coordinates, and time as their time
    axis (axis "T"; no units, since the run gives none: xarray reads the times
    back as the same floats). Every value is written bit for bit, NaN and the
    infinities too (no fill value is declared, so none is taken for missing).
    netCDF4-python itself, unlike xarray, masks by default every value equal to
    netCDF's default fill value, 9.969209968386869e36, though none is declared:
    read the file there after nc.set_auto_mask(False) to have every value.
    The snapshots are written one at a time, so the memory used stays at one
    snapshot however long the series. The file is written under a temporary
    name beside path and renamed to path once it is whole: a failure or an
    interruption leaves no partial file under its name. It is created with the
    mode a new file gets (0666 less the umask).
    """
    netCDF4 = _optional("netCDF4", "write_netcdf", "python3-netcdf4")
    path = os.fspath(path)
    part = _new_file_beside(path, ".part")
    try:
        with netCDF4.Dataset(part, "w", format="NETCDF4") as nc:
            nc.setncatts({"Conventions": "CF-1.8", **dataset.attrs})
            for dim, size in dataset.sizes.items():
                nc.createDimension(dim, None if dim == "time" else size)
            for name, variable in list(dataset.coords.items()) + list(dataset.data_vars.items()):
                out = nc.createVariable(name, variable.dtype, variable.dims, fill_value=False)
                out.setncatts(variable.attrs)
                if variable.dims[:1] == ("time",):
                    for n in range(variable.shape[0]):  # one snapshot in memory at a time
                        out[n] = np.asarray(variable[n].values)
                else:
                    out[:] = np.asarray(variable.values)
        os.replace(part, path)
    except BaseException:
        os.unlink(part)
        raise
    finally:
        _ending.forget(part)


