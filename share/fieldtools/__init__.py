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

Every value of a text file comes back as the double nearest to the decimal
written (the programs write the largest doubles as 0.17977+309, which reads as
the largest double), every value of a binary file bit for bit, and a file that
is not of the form the programs write raises FieldFileError, which names the
file and, for the text files, the line. Only numpy is needed; xarray (and
netCDF4 for write_netcdf) only for open_series, open_averages and write_netcdf,
matplotlib only for the pictures and movies.

The modules, one a job: text (the text outputs), binary (the binary files),
datasets (xarray Datasets and NetCDF), backend (the xarray engine
"fieldtools": xr.open_dataset('vort.dat', engine='fieldtools')), pictures
(pictures and movies of vort.dat); python3 -m fieldtools is the command line.
"""

from ._errors import FieldFileError, FieldFileWarning, PartialRecordWarning
from .binary import (AVERAGES, Averages, Series, load_averages, load_field, load_raw,
                     load_series)
from .datasets import open_averages, open_series, write_netcdf
from .pictures import draw_snapshots, movie, snapshot_title
from .text import load_plane, load_profile

__all__ = [
    "AVERAGES",
    "Averages",
    "FieldFileError",
    "FieldFileWarning",
    "PartialRecordWarning",
    "Series",
    "draw_snapshots",
    "load_averages",
    "load_field",
    "load_plane",
    "load_profile",
    "load_raw",
    "load_series",
    "movie",
    "open_averages",
    "open_series",
    "snapshot_title",
    "write_netcdf",
]
