"""Checks the package and the command that cmake --install put into a prefix.

    installed_test.py VERSION RUN_FOLDER COMMAND SHARE

Run by tests/install_test.cmake with the Python the build found, with no path
set: the package and its metadata must be found there (importlib.metadata, as
xarray finds its engines), with the project's version, the xarray engine and the
command as its entry points; where xarray is installed, xr.open_dataset must open
a vort.dat by the engine's name. COMMAND, the installed fieldtools, must name this
Python in its #! line and run with no path set and another python3 first on the
PATH. Through PYTHONPATH=SHARE, the copy for any other Python, the package and
its engine are found there, before the other copy. The command line sets the thread variables of the BLAS libraries to 1
before numpy is imported, unless the user set them; importing the package
changes no variable. Prints where the package was imported from.
"""

import importlib.metadata
import json
import os
import subprocess
import sys

version, run, command, share = sys.argv[1:5]
import fieldtools  # noqa: E402

distribution = importlib.metadata.distribution("fieldtools")
assert distribution.version == version, distribution.version
points = sorted((e.group, e.name, e.value) for e in distribution.entry_points)
assert points == [("console_scripts", "fieldtools", "fieldtools.__main__:main"),
                  ("xarray.backends", "fieldtools",
                   "fieldtools.backend:FieldtoolsBackendEntrypoint")], points
path = os.path.join(run, "vort.dat")
with open(path, "wb") as f:
    f.truncate(2 * 8388616)
    f.write(b"\0\0\0\0\0\0\xf8\x3f")  # time 1.5
try:
    import xarray as xr
except ImportError:
    xr = None
if xr is not None:
    assert "fieldtools" in xr.backends.list_engines(), xr.backends.list_engines()
    ds = xr.open_dataset(path, engine="fieldtools")
    assert ds.sizes["time"] == 2 and ds.time.values.tolist() == [1.5, 0.0], ds

# The copy for any other Python, with its own metadata, first on the path.
ROUTE = """
import importlib.metadata, json, fieldtools
found = [fieldtools.__file__, str(importlib.metadata.distribution("fieldtools")._path)]
try:
    import xarray
    found.append("fieldtools" in xarray.backends.list_engines())
except ImportError:
    found.append(None)
print(json.dumps(found))
"""
out = subprocess.run([sys.executable, "-c", ROUTE], cwd=run, capture_output=True, text=True,
                     env=dict(os.environ, PYTHONPATH=share))
assert out.returncode == 0, out.stderr
module, metadata, engine = json.loads(out.stdout)
assert module == os.path.join(share, "fieldtools", "__init__.py"), module
assert metadata == os.path.join(share, f"fieldtools-{version}.dist-info"), metadata
assert engine in (None, True), "xarray does not find the engine through PYTHONPATH"

# The public names, before any is used and without numpy: listed by dir() and
# __all__, and each given by `from fieldtools import *`.
PUBLIC = """
import json, sys
import fieldtools
listed = [sorted(fieldtools.__all__), sorted(dir(fieldtools)), "numpy" in sys.modules]
names = {}
exec("from fieldtools import *", names)
print(json.dumps(listed + [sorted(n for n in names if not n.startswith("__"))]))
"""
out = subprocess.run([sys.executable, "-c", PUBLIC], cwd=run, capture_output=True, text=True)
assert out.returncode == 0, out.stderr
public, listed, numpy_first, star = json.loads(out.stdout)
for name in ("FieldFileError", "PartialRecordWarning", "load_series", "open_series",
             "series_stats", "write_netcdf"):
    assert name in public, (name, public)
assert set(public) <= set(listed) and star == public and not numpy_first, (listed, star)

# The command, with no variable of Python's set and a python3 first on the PATH
# that is not this one.
with open(command) as f:
    assert f.readline() == f"#!{sys.executable}\n", command
not_python = os.path.join(run, "not_python")
os.makedirs(not_python, exist_ok=True)
with open(os.path.join(not_python, "python3"), "w") as f:
    f.write("#!/bin/sh\necho not this python3 >&2\nexit 97\n")
os.chmod(os.path.join(not_python, "python3"), 0o755)
bare = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
table = subprocess.run([command, "stats", "vort.dat"], cwd=run, capture_output=True, text=True,
                       env=dict(bare, PATH=not_python + os.pathsep + os.environ["PATH"]))
rows = [line.split()[:2] for line in table.stdout.splitlines() if not line.startswith("#")]
assert (table.returncode, table.stderr, rows) == (0, "", [["1", "1.5"], ["2", "0"]]), table

# The thread variables: the mode, those the user set, those expected after it, and
# OpenBLAS's count of its threads where numpy runs on it (None: not checked).
THREADS = ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS")
PROBE = """
import contextlib, ctypes, io, json, os, sys
threads = %r
mode = sys.argv[1]
import fieldtools
numpy_first = "numpy" in sys.modules
if mode == "command":
    import fieldtools.__main__ as cli
    numpy_first = numpy_first or "numpy" in sys.modules
    with contextlib.redirect_stdout(io.StringIO()):
        try:
            cli.main(["stats", "vort.dat"])
        except SystemExit as e:
            assert e.code == 0, e.code
else:
    fieldtools.load_series("vort.dat")
# Where numpy runs on OpenBLAS, the library's own count of its threads.
blas = sorted({line.split()[-1] for line in open("/proc/self/maps") if "libopenblas" in line})
counted = ctypes.CDLL(blas[0]).openblas_get_num_threads() if blas else None
print(json.dumps([numpy_first, {k: os.environ.get(k) for k in threads}, counted]))
""" % (THREADS,)
cases = [
    ("command", {}, dict.fromkeys(THREADS, "1"), 1),
    ("command", {"OPENBLAS_NUM_THREADS": "3"}, dict(dict.fromkeys(THREADS, "1"),
                                                    OPENBLAS_NUM_THREADS="3"), None),
    ("library", {}, dict.fromkeys(THREADS), None),
    ("library", {"OMP_NUM_THREADS": "2"}, dict(dict.fromkeys(THREADS), OMP_NUM_THREADS="2"), None),
]
clean = {k: v for k, v in os.environ.items() if k not in THREADS}
for mode, given, expected, blas_threads in cases:
    out = subprocess.run([sys.executable, "-c", PROBE, mode], cwd=run, capture_output=True,
                         text=True, env=dict(clean, **given))
    assert out.returncode == 0, (mode, given, out.stderr)
    numpy_first, found, counted = json.loads(out.stdout)
    assert not numpy_first, (mode, given, "numpy imported with the package")
    assert found == expected, (mode, given, found)
    assert blas_threads is None or counted in (None, blas_threads), (mode, given, counted)
print(fieldtools.__file__)
