"""Load the files that the fieldtools programs (meanslicer, fieldslicer, snappicker,
snapseries, fielddescribe) read and write into numpy arrays, or xarray Datasets.

    import fieldtools                              # installed with the programs, or pip
    xy = fieldtools.load_plane('avg_xy.dat')       # xy[y-1, x-1], 64 x 128
    vort = fieldtools.load_plane('vort_a.dat')     # vort[j-1, i-1], 1024 x 1024
    y, mean, mean_dy, mean_dz = fieldtools.load_profile('fort.33').T
    field = fieldtools.load_raw('avg.raw')         # field[z-1, y-1, x-1]
    times, snaps = fieldtools.load_series('vort.dat')   # snaps[n-1, j-1, i-1], mapped
    avgs = fieldtools.load_averages('avgs.dat')    # avgs.fields['U'][z-1, y-1, x-1]
    rho = fieldtools.load_field('rho.dat')         # rho[z-1, y-1, x-1]
    ds = fieldtools.open_series('vort.dat')        # xarray, lazy: ds.vorticity.sel(time=2.5)
    stats = fieldtools.series_stats(ds)            # min, max, mean, rms, i, j of each record

Every value of a text file comes back as the double nearest to the decimal
written (the programs write the largest doubles as 0.17977+309, which reads as
the largest double), every value of a binary file bit for bit, and a file that
is not of the form the programs write raises FieldFileError, which names the
file and, for the text files, the line. Only numpy is needed; xarray (and
netCDF4 for write_netcdf) only for open_series, open_averages and write_netcdf,
matplotlib only for the pictures and movies.

The modules, one a job: layout (the run files' names, layouts, sizes and grid,
and the text of a number), text (the text outputs), binary (the binary files),
datasets (xarray Datasets and NetCDF), backend (the xarray engine
"fieldtools": xr.open_dataset('vort.dat', engine='fieldtools')), pictures
(pictures and movies of vort.dat), stats (the statistics of each record);
the command fieldtools (python3 -m fieldtools) is the command line.
"""

import importlib

# Each public name and the module that defines it. A module is imported at the
# first use of one of its names, not with the package, so that importing
# fieldtools imports no numpy: the command line limits the BLAS threads first.
_NAMES = {
    "AVERAGES": "binary",
    "Averages": "binary",
    "FieldFileError": "_errors",
    "FieldFileWarning": "_errors",
    "PartialRecordWarning": "_errors",
    "Series": "binary",
    "draw_snapshots": "pictures",
    "load_averages": "binary",
    "load_field": "binary",
    "load_plane": "text",
    "load_profile": "text",
    "load_raw": "binary",
    "load_series": "binary",
    "movie": "pictures",
    "open_averages": "datasets",
    "open_series": "datasets",
    "series_stats": "stats",
    "snapshot_title": "pictures",
    "write_netcdf": "datasets",
}
_MODULES = ("backend", "binary", "datasets", "layout", "pictures", "stats", "text")
__all__ = sorted(_NAMES)


def __getattr__(name):
    """A public name or module, imported at its first use."""
    if name in _MODULES:
        return importlib.import_module(f".{name}", __name__)
    if name not in _NAMES:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(f".{_NAMES[name]}", __name__), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted({*globals(), *_NAMES, *_MODULES})


# The project's version, that of the file VERSION at the top of the sources, from which
# the build and pip take theirs; the version test fails when the two differ.
__version__ = "1.1.0"
