"""Tests of fieldtools.open_series, open_averages and write_netcdf in real xarray.

    xarray_test.py MODULE_DIR

The files are written here, every value telling its record (or block) and index,
with the extremes of a double, NaN with a payload, the infinities and negative
zero at the first points. The Datasets must give back every value and time bit
for bit from a memory map of the file, the NetCDF file every one of them again
through xarray.open_dataset, with time as its time axis; ParaView's NetCDF
reader is checked on the same file in paraview_test.py.
"""

import mmap
import os
import sys
import tempfile
import unittest
import warnings
from unittest import mock

import numpy as np

MODULE_DIR = os.path.abspath(sys.argv.pop(1))
sys.path.insert(0, MODULE_DIR)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import coded_fields  # noqa: E402
import fieldtools  # noqa: E402
from coded_fields import bits  # noqa: E402
import xarray as xr  # noqa: E402

RECORD = 8 + 8 * 1024 * 1024
BLOCK = 8 + 8 * 128 * 64 * 64
DELTA = 0.09817477042468103  # 2pi/64
SPECIAL = np.array([-1.7976931348623157e308, 1.7976931348623157e308, 5e-324, -0.0, np.inf,
                    -np.inf, np.array([0x7FF4000000000123], "<u8").view("<f8")[0]])
TIMES = [-1.7976931348623157e308, -0.0, 5e-324, 2.5]


def coded(unit, count):
    return coded_fields.coded(unit, count, SPECIAL)


def is_mapped(array):
    """Whether array is a view of a file's memory map, not a copy."""
    while array is not None:
        if isinstance(array, (np.memmap, mmap.mmap)):
            return True
        array = getattr(array, "base", None)
    return False


class Files(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="xarray_test_")
        cls.vort = os.path.join(cls.tmp.name, "vort.dat")
        with open(cls.vort, "wb") as f:
            for n, t in enumerate(TIMES, start=1):
                f.write(np.array([t], "<f8").tobytes() + coded(n, 1024 * 1024).tobytes())
        cls.avgs = os.path.join(cls.tmp.name, "avgs.dat")
        cls.headers = [np.nan, -0.0, 5e-324, 1.0, -2.5, np.inf, 7.0]
        with open(cls.avgs, "wb") as f:
            for b, h in enumerate(cls.headers, start=1):
                f.write(np.array([h], "<f8").tobytes() + coded(b, 128 * 64 * 64).tobytes())

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def check_series(self, ds):
        self.assertEqual(dict(ds.sizes), {"time": 4, "j": 1024, "i": 1024})
        self.assertTrue(np.array_equal(bits(ds.time.values), bits(TIMES)))
        self.assertEqual(ds.time.attrs["axis"], "T")
        self.assertTrue(np.array_equal(ds.i.values, np.arange(1, 1025)))
        self.assertTrue(np.array_equal(ds.j.values, np.arange(1, 1025)))
        for n in range(1, 5):
            got = ds.vorticity.isel(time=n - 1).values
            self.assertTrue(np.array_equal(bits(got).ravel(), bits(coded(n, 1024 * 1024))), n)
        # The lower left, i = 1 at j = 1, is the file's first value; i runs along a row.
        self.assertEqual(bits(ds.vorticity.sel(time=2.5, i=9, j=1).values), bits(4 * 2.0**24 + 8))
        self.assertEqual(bits(ds.vorticity.sel(time=2.5, i=1, j=2).values), bits(4 * 2.0**24 + 1024))

    def test_series_is_the_file_mapped(self):
        ds = fieldtools.open_series(self.vort)
        self.assertEqual(ds.attrs["source"], self.vort)
        self.assertTrue(is_mapped(ds.vorticity.values))
        self.check_series(ds)

    def check_averages(self, ds):
        self.assertEqual(list(ds.data_vars), list(fieldtools.AVERAGES))
        self.assertEqual(dict(ds.sizes), {"z": 64, "y": 64, "x": 128})
        for axis, count in (("x", 128), ("y", 64), ("z", 64)):
            self.assertTrue(np.array_equal(ds[axis].values, np.arange(1, count + 1) * DELTA), axis)
        for b, name in enumerate(fieldtools.AVERAGES, start=1):
            with self.subTest(name=name):
                self.assertTrue(
                    np.array_equal(bits(ds[name].values).ravel(), bits(coded(b, 128 * 64 * 64)))
                )
                self.assertEqual(bits(ds[name].attrs["header"]), bits(self.headers[b - 1]))

    def test_averages_are_the_blocks_mapped(self):
        ds = fieldtools.open_averages(self.avgs)
        self.assertEqual(ds.attrs["source"], self.avgs)
        self.assertTrue(all(is_mapped(ds[name].values) for name in fieldtools.AVERAGES))
        self.check_averages(ds)

    def test_netcdf_reads_back_every_value_and_time(self):
        for opened, check in ((fieldtools.open_series(self.vort), self.check_series),
                              (fieldtools.open_averages(self.avgs), self.check_averages)):
            with tempfile.TemporaryDirectory(prefix="xarray_test_") as folder:
                path = os.path.join(folder, "run.nc")
                fieldtools.write_netcdf(opened, path)
                self.assertEqual(os.listdir(folder), ["run.nc"])
                with xr.open_dataset(path) as back:
                    self.assertEqual(back.attrs["Conventions"], "CF-1.8")
                    self.assertEqual(back.attrs["source"], opened.attrs["source"])
                    check(back)

    def test_failed_netcdf_leaves_no_partial_file(self):
        with tempfile.TemporaryDirectory(prefix="xarray_test_") as folder:
            path = os.path.join(folder, "run.nc")
            with open(path, "wb") as f:
                f.write(b"an earlier result\n")
            # A variable netCDF cannot hold, after the snapshots have been written.
            ds = fieldtools.open_series(self.vort)
            ds["notes"] = (("time",), np.array([object()] * len(TIMES)))
            with self.assertRaises((TypeError, ValueError)):
                fieldtools.write_netcdf(ds, path)
            self.assertEqual(os.listdir(folder), ["run.nc"])
            with open(path, "rb") as f:
                self.assertEqual(f.read(), b"an earlier result\n")

    def test_files_of_another_size(self):
        with tempfile.TemporaryDirectory(prefix="xarray_test_") as folder:
            path = os.path.join(folder, "vort.dat")
            with open(path, "wb") as f:
                f.truncate(2 * RECORD + 8)
            with self.assertRaisesRegex(fieldtools.FieldFileError, "holds 2 whole records and 8"):
                fieldtools.open_series(path)
            path = os.path.join(folder, "avgs.dat")
            with open(path, "wb") as f:
                f.truncate(6 * BLOCK)
            with self.assertRaisesRegex(fieldtools.FieldFileError, "holds 6 whole blocks"):
                fieldtools.open_averages(path)
            with open(path, "wb") as f:
                f.truncate(8 * BLOCK)
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                ds = fieldtools.open_averages(path)
            self.assertEqual(list(ds.data_vars), list(fieldtools.AVERAGES))
            self.assertEqual([str(w.message) for w in caught],
                             [f"{path}: 8 blocks; block 8, beyond the seven named ones, is not loaded"])

    def test_without_xarray_the_error_names_the_package(self):
        for function, module, package in ((fieldtools.open_series, "xarray", "python3-xarray"),
                                          (fieldtools.open_averages, "xarray", "python3-xarray"),
                                          (lambda p: fieldtools.write_netcdf(None, p), "netCDF4",
                                           "python3-netcdf4")):
            with self.subTest(module=module), mock.patch.dict(sys.modules, {module: None}):
                with self.assertRaisesRegex(ImportError, f"needs {module}.*install {package}"):
                    function(self.vort)


if __name__ == "__main__":
    unittest.main(verbosity=2)
