"""vort.dat and avgs.dat as xarray Datasets, and Datasets as NetCDF files."""

import math
import os
import tempfile
import warnings

import numpy as np

from ._errors import FieldFileWarning, _optional
from .binary import (AVERAGES, _RAW_SHAPE, _SNAPSHOT_SHAPE, _average_blocks,
                     _blocks_beyond, load_series)

# The grid's coordinates as avg.nhdr gives them: index k (from 1) at k * 2pi/64
# on every axis; the x spacing, which the run does not give, is taken as y's.
_DELTA = 2 * math.pi / 64


def _coordinate(count):
    return np.arange(1, count + 1) * _DELTA


def open_series(path):
    """vort.dat as a lazy xarray.Dataset over its memory map (needs xarray).

    The Dataset holds one variable, "vorticity", indexed (time, j, i), and the
    coordinates time (each record's time, in file order), j and i (the grid
    indices, from 1). Nothing but the times is read when it is opened: a time or
    a point selected (ds.vorticity.sel(time=2.5), .isel(time=-1), ...) reads
    only its own pages of the file. Its attrs name the source file. As
    load_series, it raises FieldFileError for a file that is not a whole number
    of records, and a file shortened while the map is in use kills the process
    (SIGBUS) at the next read beyond its end.
    """
    xr = _optional("xarray", "open_series", "python3-xarray")
    times, values = load_series(path)
    return xr.Dataset(
        {"vorticity": (("time", "j", "i"), values, {"long_name": "vorticity"})},
        coords={
            "time": ("time", times, {"long_name": "time", "axis": "T"}),
            "j": ("j", np.arange(1, _SNAPSHOT_SHAPE[0] + 1), {"long_name": "j index", "axis": "Y"}),
            "i": ("i", np.arange(1, _SNAPSHOT_SHAPE[1] + 1), {"long_name": "i index", "axis": "X"}),
        },
        attrs={"source": os.path.abspath(os.fsdecode(path)), "title": "vort.dat snapshots"},
    )


def open_averages(path):
    """avgs.dat as a lazy xarray.Dataset over its memory map (needs xarray).

    The Dataset holds the seven averages as the variables rho, U, V, W, Vrms,
    Wrms and Urms (AVERAGES, the order of the blocks), each indexed (z, y, x),
    bit for bit what meanslicer writes to avg.raw for its block, with the
    block's header value as its attribute "header". The coordinates z, y and x
    are the grids' coordinates as avg.nhdr gives them: index k (from 1) at
    k * 2pi/64. Nothing is read when it is opened. A file of more than seven
    blocks gives its first seven with a FieldFileWarning, as load_averages
    does; a file not a whole number of blocks, or of fewer than seven, raises
    FieldFileError.
    """
    xr = _optional("xarray", "open_averages", "python3-xarray")
    with open(path, "rb", buffering=0) as f:
        blocks = _average_blocks(path, f)
        block = np.dtype([("header", "<f8"), ("values", "<f8", _RAW_SHAPE)])
        mapped = np.memmap(f, dtype=block, mode="r", shape=(len(AVERAGES),))
    if blocks > len(AVERAGES):
        warnings.warn(FieldFileWarning(_blocks_beyond(path, blocks)), stacklevel=2)
    nz, ny, nx = _RAW_SHAPE
    return xr.Dataset(
        {
            name: (("z", "y", "x"), mapped["values"][b], {"long_name": name,
                                                        "header": float(mapped["header"][b])})
            for b, name in enumerate(AVERAGES)
        },
        coords={
            "z": ("z", _coordinate(nz), {"long_name": "z = index * 2pi/64", "axis": "Z"}),
            "y": ("y", _coordinate(ny), {"long_name": "y = index * 2pi/64", "axis": "Y"}),
            "x": ("x", _coordinate(nx), {"long_name": "x = index * 2pi/64", "axis": "X"}),
        },
        attrs={"source": os.path.abspath(os.fsdecode(path)), "title": "avgs.dat averages"},
    )


def write_netcdf(dataset, path):
    """Write a Dataset of open_series or open_averages to a NetCDF-4 file (needs netCDF4).

    The file follows the CF conventions, so that xarray.open_dataset and
    ParaView's NetCDF reader read it with its coordinates, and time as their time
    axis (axis "T"; no units, since the run gives none: xarray reads the times
    back as the same floats). Every value is written bit for bit, NaN and the
    infinities too (no fill value is declared, so none is taken for missing).
    The snapshots are written one at a time, so the memory used stays at one
    snapshot however long the series. The file is written under a temporary
    name beside path and renamed to path once it is whole: a failure or an
    interruption leaves no partial file under its name.
    """
    netCDF4 = _optional("netCDF4", "write_netcdf", "python3-netcdf4")
    path = os.fspath(path)
    folder = os.path.dirname(os.path.abspath(path))
    fd, part = tempfile.mkstemp(prefix=os.path.basename(path) + ".", suffix=".part", dir=folder)
    os.close(fd)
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
                        out[n] = np.asarray(variable.values[n])
                else:
                    out[:] = np.asarray(variable.values)
        os.replace(part, path)
    except BaseException:
        os.unlink(part)
        raise


