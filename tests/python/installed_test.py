"""Checks the package that cmake --install put into a Python's site folder.

    installed_test.py VERSION RUN_FOLDER

Run by tests/install_test.cmake with the Python the build found, with no path
set: the package and its metadata must be found there (importlib.metadata, as
xarray finds its engines), with the project's version and the xarray engine as
its one entry point; where xarray is installed, xr.open_dataset must open a
vort.dat by the engine's name. Prints where the package was imported from.
"""

import importlib.metadata
import os
import sys

version, run = sys.argv[1:3]
import fieldtools  # noqa: E402

distribution = importlib.metadata.distribution("fieldtools")
assert distribution.version == version, distribution.version
points = [(e.group, e.name, e.value) for e in distribution.entry_points]
assert points == [("xarray.backends", "fieldtools",
                   "fieldtools.backend:FieldtoolsBackendEntrypoint")], points
try:
    import xarray as xr
except ImportError:
    xr = None
if xr is not None:
    assert "fieldtools" in xr.backends.list_engines(), xr.backends.list_engines()
    path = os.path.join(run, "vort.dat")
    with open(path, "wb") as f:
        f.truncate(2 * 8388616)
        f.write(b"\0\0\0\0\0\0\xf8\x3f")  # time 1.5
    ds = xr.open_dataset(path, engine="fieldtools")
    assert ds.sizes["time"] == 2 and ds.time.values.tolist() == [1.5, 0.0], ds
print(fieldtools.__file__)
