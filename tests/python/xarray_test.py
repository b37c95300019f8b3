"""Tests of fieldtools.open_series, open_averages and write_netcdf in real xarray.

    python3 -m pytest tests/python/xarray_test.py

The files are written here, every value telling its record (or block) and index,
with the extremes of a double, NaN with a payload, the infinities and negative
zero at the first points. The Datasets must give back every value and time bit
for bit, in arrays of the caller's own, the NetCDF file every one of them again
through xarray.open_dataset, with time as its time axis; ParaView's NetCDF
reader is checked on the same file in paraview_test.py.
"""

import contextlib
import errno
import gc
import importlib
import mmap
import os
import pickle
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import unittest
import warnings
from unittest import mock

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from locations import SHARE as MODULE_DIR  # noqa: E402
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


def write_series(path, times):
    """vort.dat of a record a time, record n holding coded(n)."""
    with open(path, "wb") as f:
        for n, t in enumerate(times, start=1):
            f.write(np.array([t], "<f8").tobytes() + coded(n, 1024 * 1024).tobytes())


def register_engine():
    """The entry point as the installed package declares it, on this process's path, so
    that engine="fieldtools" names the engine of the package under test."""
    folder = tempfile.mkdtemp(prefix="xarray_test_site_")
    with open(os.path.join(MODULE_DIR, "..", "pyproject.toml")) as f:
        (name, value) = re.findall(r'\[project.entry-points."xarray.backends"\]\n(\w+) = "(.*)"\n',
                                   f.read())[0]
    info = os.path.join(folder, "fieldtools-0.dist-info")
    os.mkdir(info)
    with open(os.path.join(info, "METADATA"), "w") as f:
        f.write("Metadata-Version: 2.1\nName: fieldtools\nVersion: 0\n")
    with open(os.path.join(info, "entry_points.txt"), "w") as f:
        f.write(f"[xarray.backends]\n{name} = {value}\n")
    sys.path.append(folder)
    importlib.invalidate_caches()
    xr.backends.plugins.list_engines.cache_clear()
    return folder


SITE = register_engine()


def open_engine(path, **options):
    return xr.open_dataset(path, engine="fieldtools", **options)


def mapped_now(path):
    """Whether this process has path mapped or open."""
    with open("/proc/self/maps") as f:
        if any(line.rstrip("\n").endswith(" " + path) for line in f):
            return True
    return any(os.path.realpath(os.path.join("/proc/self/fd", fd)) == path
               for fd in os.listdir("/proc/self/fd")
               if os.path.exists(os.path.join("/proc/self/fd", fd)))


def mapped(path):
    """Whether this process has path mapped."""
    with open("/proc/self/maps") as f:
        return any(line.rstrip("\n").endswith(" " + path) for line in f)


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

    def check_owned(self, array):
        """array is the caller's: no view of a map, and writable."""
        self.assertFalse(is_mapped(array))
        self.assertTrue(array.flags.writeable)
        array += 1

    def test_series_values_are_the_callers(self):
        ds = fieldtools.open_series(self.vort)
        self.assertEqual(ds.attrs["source"], self.vort)
        self.check_owned(ds.vorticity.values)
        self.check_series(fieldtools.open_series(self.vort))
        # Loaded, eagerly or in one dask chunk: writable, and not the file's.
        for loaded in (fieldtools.open_series(self.vort).load(),
                       open_engine(self.vort, chunks={"time": 4}).compute()):
            values = loaded.vorticity.values
            self.check_owned(values)
            self.assertEqual(bits(values[0, 0, 9]), bits(1 * 2.0**24 + 9 + 1))
            self.assertFalse(mapped(self.vort))
        self.check_series(open_engine(self.vort))  # the file as it was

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

    def test_averages_are_the_callers(self):
        ds = fieldtools.open_averages(self.avgs)
        self.assertEqual(ds.attrs["source"], self.avgs)
        for name in fieldtools.AVERAGES:
            self.check_owned(ds[name].values)
        self.check_averages(fieldtools.open_averages(self.avgs))

    def test_netcdf_reads_back_every_value_and_time(self):
        # TIMES are too close for ParaView (-0.0 and 5e-324): the file numbers the
        # records, and swap_dims gives back the layout of open_series.
        for opened, check in ((fieldtools.open_series(self.vort),
                               lambda back: self.check_series(back.swap_dims(record="time"))),
                              (fieldtools.open_averages(self.avgs), self.check_averages)):
            with tempfile.TemporaryDirectory(prefix="xarray_test_") as folder:
                path = os.path.join(folder, "run.nc")
                fieldtools.write_netcdf(opened, path)
                self.assertEqual(os.listdir(folder), ["run.nc"])
                with xr.open_dataset(path) as back:
                    self.assertNotIn("Conventions", back.attrs)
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
                f.truncate(RECORD - 8)
            for opened in (fieldtools.open_series, open_engine):
                with self.assertRaisesRegex(fieldtools.FieldFileError, "holds 0 whole records"):
                    opened(path)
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


class Engine(unittest.TestCase):
    """xr.open_dataset(..., engine="fieldtools"): the Datasets of open_series and
    open_averages, lazy, chunked by record, and small when pickled."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="xarray_engine_")
        cls.vort = os.path.join(cls.tmp.name, "vort.dat")
        write_series(cls.vort, TIMES)
        cls.avgs = os.path.join(cls.tmp.name, "avgs.dat")
        with open(cls.avgs, "wb") as f:
            for b in range(1, 8):
                f.write(np.array([-b], "<f8").tobytes() + coded(b, 128 * 64 * 64).tobytes())

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_engine_is_listed_and_gives_the_datasets_of_open_series_and_open_averages(self):
        self.assertIn("fieldtools", xr.backends.list_engines())
        for path, opened in ((self.vort, fieldtools.open_series),
                             (self.avgs, fieldtools.open_averages)):
            with self.subTest(path=os.path.basename(path)):
                by_engine = open_engine(path)
                xr.testing.assert_identical(by_engine, opened(path))
                xr.testing.assert_identical(xr.open_dataset(path), by_engine)  # found by name
        Files.check_series(self, open_engine(self.vort))
        ds = open_engine(self.avgs, drop_variables=["U", "Vrms"])
        self.assertEqual(list(ds.data_vars), ["rho", "V", "W", "Wrms", "Urms"])
        self.assertEqual([ds[name].attrs["header"] for name in ds.data_vars],
                         [-1.0, -3.0, -4.0, -6.0, -7.0])
        self.assertTrue(np.array_equal(bits(ds.Urms.values).ravel(), bits(coded(7, 128 * 64 * 64))))

    def test_chunks_are_records(self):
        for options, records in (({}, (4,)), ({"time": 1}, (1, 1, 1, 1)), ({"time": 3}, (3, 1))):
            for opened in (lambda p: open_engine(p, chunks=options),
                           lambda p: fieldtools.open_series(p, chunks=options)):
                ds = opened(self.vort)
                self.assertEqual(ds.vorticity.chunks, (records, (1024,), (1024,)), options)
                Files.check_series(self, ds)
                got = ds.vorticity.isel(i=slice(0, 4), j=slice(1020, None)).values
                want = np.stack([coded(n, 1024 * 1024).reshape(1024, 1024)[1020:, :4]
                                 for n in range(1, 5)])
                self.assertTrue(np.array_equal(bits(got), bits(want)), options)
        # Slices of every step, backward too, lazily and from dask: the items numpy
        # gives for the same slices, in its order.
        coded_records = np.stack([coded(n, 1024 * 1024).reshape(1024, 1024) for n in range(1, 5)])
        for options in (None, {}, {"time": 3}):
            ds = open_engine(self.vort, chunks=options)
            for time in (slice(None, None, -1), slice(3, None, -3), slice(3, 0, -2),
                         slice(None, None, 2), slice(2, 0, 1), slice(0, 3, -1), 2, -1):
                key = (time, slice(1023, None, -5), slice(9, 3, -2))
                with self.subTest(chunks=options, time=time):
                    got = ds.vorticity[key].values
                    self.assertTrue(np.array_equal(bits(got), bits(coded_records[key])))
        ds = fieldtools.open_averages(self.avgs, chunks={})
        self.assertEqual(ds.W.chunks, ((64,), (64,), (128,)))
        self.assertTrue(np.array_equal(bits(ds.W.values).ravel(), bits(coded(4, 128 * 64 * 64))))

    def test_raw_and_field_files_and_the_kinds(self):
        with tempfile.TemporaryDirectory(prefix="xarray_engine_") as folder:
            raw, rho = os.path.join(folder, "avg.raw"), os.path.join(folder, "rho.dat")
            with open(raw, "wb") as f:
                f.write(coded(1, 128 * 64 * 64).tobytes())
            with open(rho, "wb") as f:
                f.write(coded(2, 128 * 64 * 64).tobytes() + b"surplus")
            ds = open_engine(raw)
            self.assertEqual(list(ds.data_vars), ["avg"])
            self.assertEqual(dict(ds.sizes), {"z": 64, "y": 64, "x": 128})
            self.assertTrue(np.array_equal(ds.x.values, np.arange(1, 129) * DELTA))
            self.assertTrue(np.array_equal(bits(ds.avg.values).ravel(), bits(coded(1, 128 * 64 * 64))))
            # x varies fastest: value n lies at x = n % 128 + 1, y = n // 128 % 64 + 1, ...
            n = 7 + 128 * 5 + 128 * 64 * 3
            self.assertEqual(ds.avg.isel(x=7, y=5, z=3).values, coded(1, n + 1)[n])
            with self.assertWarnsRegex(fieldtools.FieldFileWarning, "surplus of 7 bytes"):
                ds = open_engine(rho, kind="field")
            self.assertTrue(np.array_equal(bits(ds.rho.values).ravel(), bits(coded(2, 128 * 64 * 64))))
            # A series named otherwise, by its kind; another name without one is refused.
            other = os.path.join(folder, "run2.bin")
            os.link(self.vort, other)
            Files.check_series(self, open_engine(other, kind="series"))
            for options, words in (({}, "say what the file is: kind='series'"),
                                   ({"kind": "snapshots"}, "kind is one of 'series', ")):
                with self.subTest(options=options), self.assertRaisesRegex(ValueError, words):
                    open_engine(other, **options)
            # avg.raw is exactly one field, known by its kind or by its name.
            with self.assertRaisesRegex(fieldtools.FieldFileError, "4194311 bytes, 4194304 expected"):
                open_engine(rho, kind="raw")
            os.replace(rho, raw)
            with self.assertRaisesRegex(fieldtools.FieldFileError, "4194311 bytes, 4194304 expected"):
                open_engine(raw)

    def test_reads_never_map_the_file_and_close_closes_it(self):
        with tempfile.TemporaryDirectory(prefix="xarray_engine_") as folder:
            path = os.path.join(folder, "vort.dat")
            write_series(path, TIMES)
            for options in (None, {}):
                ds = open_engine(path, chunks=options)
                got = ds.vorticity.isel(time=2).values
                self.assertTrue(np.array_equal(bits(got).ravel(), bits(coded(3, 1024 * 1024))))
                self.assertFalse(mapped(path), options)
                self.assertTrue(mapped_now(path), options)  # open, to read it again
                ds.close()
                self.assertFalse(mapped_now(path), options)
                # Read again after close: the same file, opened again for the read.
                self.assertEqual(ds.vorticity.isel(time=3, i=9, j=0).values, coded(4, 10)[9])
                ds.close()
                del ds, got
                gc.collect()
                self.assertFalse(mapped_now(path), options)
            # Shortened after it was opened: an error at the read, not a SIGBUS.
            ds = open_engine(path)
            os.truncate(path, 2 * RECORD + 8)
            self.assertEqual(ds.vorticity.isel(time=1, i=9, j=0).values, coded(2, 10)[9])
            with self.assertRaisesRegex(fieldtools.FieldFileError,
                                        f"{path}: 16777240 bytes, shorter than the 25165848 "
                                        f"bytes it held when it was opened"):
                ds.vorticity.isel(time=2).values
            # Short by the last value alone, which a map of its page would read as zero.
            write_series(path, TIMES)
            ds = open_engine(path, chunks={})
            os.truncate(path, 3 * RECORD - 8)
            with self.assertRaisesRegex(fieldtools.FieldFileError, "25165840 bytes, shorter"):
                ds.vorticity.isel(time=2, i=-1, j=-1).values
            # Shortened while the times are read: the time it no longer holds.
            write_series(path, TIMES)
            read_at = fieldtools.binary._read_at

            def shortening(fd, buffer, offset):
                if offset == 2 * RECORD:
                    os.truncate(path, 2 * RECORD)
                return read_at(fd, buffer, offset)

            with mock.patch.object(fieldtools.binary, "_read_at", shortening):
                with self.assertRaisesRegex(fieldtools.FieldFileError,
                                            f"{path}: the file ends inside the time of record 3"):
                    open_engine(path)

    def test_pickled_dataset_holds_no_value(self):
        # A sparse series: 10,000 records (84 GB) of times n / 2 that take no room on
        # disk, with the first values of records 1, 5000 and 10000 coded.
        with tempfile.TemporaryDirectory(prefix="xarray_engine_") as folder:
            sizes = {}
            for records in (10, 10000):
                path = os.path.join(folder, f"vort_{records}.bin")
                fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
                try:
                    os.ftruncate(fd, records * RECORD)
                    for n in range(1, records + 1):
                        os.pwrite(fd, np.array([n / 2], "<f8").tobytes(), (n - 1) * RECORD)
                    for n in (1, records // 2, records):
                        os.pwrite(fd, coded(n, 16).tobytes(), (n - 1) * RECORD + 8)
                finally:
                    os.close(fd)
                for options in (None, {}):
                    ds = open_engine(path, kind="series", chunks=options)
                    sizes[records, options is None] = len(pickle.dumps(ds))
                    back = pickle.loads(pickle.dumps(ds))
                    self.assertTrue(np.array_equal(back.time.values,
                                                   np.arange(1, records + 1) / 2))
                    for n in (1, records // 2, records):
                        got = back.vorticity.sel(time=n / 2).values.ravel()
                        self.assertTrue(np.array_equal(bits(got[:16]), bits(coded(n, 16))), n)
                        self.assertEqual(np.count_nonzero(got[16:]), 0, n)
            # What grows with the records is their times alone, 8 bytes each, and with
            # dask the task of each chunk: a key and its slices, no value.
            for lazy, per_record in ((True, 8), (False, 128)):
                self.assertLess(sizes[10, lazy], 32 * 1024, sizes)
                self.assertLess(sizes[10000, lazy] - sizes[10, lazy], per_record * 9990 + 4096,
                                sizes)


class ChangedFiles(unittest.TestCase):
    """A file shortened, rewritten or replaced under a Dataset: the old values or a
    FieldFileError, by every way of reading, never a crash or new values."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="xarray_changed_")
        self.addCleanup(self.tmp.cleanup)
        self.vort = os.path.join(self.tmp.name, "vort.dat")
        write_series(self.vort, TIMES[:3])

    def write_other(self, times, name):
        """A series of the same length, record n holding coded(n + 10)."""
        with open(name, "wb") as f:
            for n, t in enumerate(times, start=1):
                f.write(np.array([t], "<f8").tobytes() + coded(n + 10, 1024 * 1024).tobytes())

    def shorten(self):
        os.truncate(self.vort, 2 * RECORD + 50)  # the time of record 3, and 5 of its values

    def replace(self):
        self.write_other(TIMES[:3], self.vort + ".new")
        os.replace(self.vort + ".new", self.vort)

    def rewrite_in_place(self):  # a restarted run writing over its series: other times
        self.write_other([7.0, 8.0, 9.0], self.vort)

    def rewrite_the_times_alone(self):  # the same times: a record read whole still shows it
        self.write_other(TIMES[:3], self.vort)

    def test_every_read_gives_the_old_values_or_an_error(self):
        reads = {
            "lazy": lambda ds: ds.vorticity.isel(time=2).values,
            "lazy point": lambda ds: ds.vorticity.isel(time=2, i=9, j=0).values,
            "eager": lambda ds: ds.load().vorticity.values[2],
            "dask": lambda ds: ds.vorticity.isel(time=2).compute().values,
        }
        changes = (  # (change, what a Dataset opened before gives, what a pickled copy gives)
            (self.shorten, "it now holds 2 whole records", "it now holds 2 whole records"),
            (self.replace, None, "another file has its name since it was opened"),
            (self.rewrite_in_place, r"record \d now has the time \d\.0, not ",
             r"record \d now has the time \d\.0, not "),
        )
        for change, here, copied in changes:
            for name, read in reads.items():
                with self.subTest(change=change.__name__, read=name):
                    write_series(self.vort, TIMES[:3])
                    ds = open_engine(self.vort, chunks={} if name == "dask" else None)
                    copy = pickle.loads(pickle.dumps(ds))  # as a dask worker has it
                    change()
                    for opened, error in ((ds, here), (copy, copied)):
                        if error is None:
                            got = read(opened)
                            want = coded(3, 1024 * 1024).reshape(1024, 1024)
                            self.assertTrue(np.array_equal(bits(got), bits(want[np.ix_(
                                *[range(n) for n in got.shape])] if got.ndim == 2 else want[0, 9])))
                        else:
                            with self.assertRaisesRegex(fieldtools.FieldFileError,
                                                        re.escape(f"{self.vort}: ") + ".*" + error):
                                read(opened)
                    ds.close()
        # Rewritten with the same times: a whole record read again is the new one
        # (what the file holds), never a mixture of the two.
        write_series(self.vort, TIMES[:3])
        ds = open_engine(self.vort)
        self.rewrite_the_times_alone()
        self.assertEqual(bits(ds.vorticity.isel(time=0, i=9, j=0).values), bits(coded(11, 10)[9]))

    def test_a_file_shortened_while_threads_read_it_is_an_error(self):
        # Sparse, so that the shortening is under way while the reads are.
        path = os.path.join(self.tmp.name, "long.bin")
        with open(path, "wb") as f:
            f.truncate(40 * RECORD)
        ds = open_engine(path, kind="series", chunks={"time": 1})
        os.truncate(path, 20 * RECORD + 4)
        with self.assertRaisesRegex(fieldtools.FieldFileError, "it now holds 20 whole records"):
            ds.vorticity.sum().compute()

    def test_reads_the_system_gives_in_pieces(self):
        # A read of more than 2 GiB, or one a signal cuts short, gives part of its
        # bytes: here every read gives 1000 bytes at most.
        preadv = os.preadv

        def in_pieces(fd, buffers, offset):
            return preadv(fd, [memoryview(buffers[0]).cast("B")[:1000]], offset)

        ds = open_engine(self.vort)
        with mock.patch.object(fieldtools.binary.os, "preadv", in_pieces):
            got = ds.vorticity.isel(time=slice(1, 3), j=slice(0, 2)).values
        want = np.stack([coded(n, 2048).reshape(2, 1024) for n in (2, 3)])
        self.assertTrue(np.array_equal(bits(got), bits(want)))

    def test_averages_and_fields_changed_under_them(self):
        avgs = os.path.join(self.tmp.name, "avgs.dat")
        raw = os.path.join(self.tmp.name, "avg.raw")
        with open(avgs, "wb") as f:
            for b in range(1, 8):
                f.write(np.array([b], "<f8").tobytes() + coded(b, 128 * 64 * 64).tobytes())
        with open(raw, "wb") as f:
            f.write(coded(1, 128 * 64 * 64).tobytes())
        ds, field = open_engine(avgs), open_engine(raw)
        with open(avgs, "r+b") as f:
            f.seek(2 * BLOCK)
            f.write(np.array([-3.0], "<f8").tobytes())
        with self.assertRaisesRegex(fieldtools.FieldFileError,
                                    "block 3 now has the header -3.0, not 3.0"):
            ds.V.values
        self.assertTrue(np.array_equal(bits(ds.W.values).ravel(), bits(coded(4, 128 * 64 * 64))))
        os.truncate(raw, 100)
        with self.assertRaisesRegex(fieldtools.FieldFileError, "100 bytes, shorter than"):
            field.avg.values


class Conventions(unittest.TestCase):
    """What a user of xarray expects of any engine: close, indexers, the decoding
    options, the preferred chunks, and a name it does not claim."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="xarray_conventions_")
        cls.vort = os.path.join(cls.tmp.name, "vort.dat")
        write_series(cls.vort, TIMES)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def write_files(self, folder):
        """avgs.dat, avg.raw and rho.dat in folder, by name."""
        names = {"avgs.dat": 7 * BLOCK, "avg.raw": BLOCK - 8, "rho.dat": BLOCK - 8}
        for name, size in names.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.truncate(size)
        return {name: os.path.join(folder, name) for name in names}

    def test_close_on_every_dataset(self):
        with tempfile.TemporaryDirectory(prefix="xarray_close_") as folder:
            paths = self.write_files(folder)
            opens = {
                "series": lambda: open_engine(self.vort),
                "series, chunks": lambda: open_engine(self.vort, chunks={}),
                "open_series": lambda: fieldtools.open_series(self.vort),
                "averages": lambda: fieldtools.open_averages(paths["avgs.dat"]),
                "averages, dropped": lambda: open_engine(paths["avgs.dat"], drop_variables="U"),
                "raw": lambda: open_engine(paths["avg.raw"]),
                "field": lambda: open_engine(paths["rho.dat"], kind="field"),
                "mfdataset": lambda: xr.open_mfdataset([self.vort, self.vort], engine="fieldtools",
                                                       combine="nested", concat_dim="run"),
            }
            for name, opened in opens.items():
                with self.subTest(dataset=name):
                    ds = opened()
                    ds.close()
                    self.assertFalse(any(mapped_now(p) for p in [self.vort] + list(paths.values())))
                    with opened() as ds:
                        ds[list(ds.data_vars)[0]].isel({ds[list(ds.data_vars)[0]].dims[0]: 0}).values
                    self.assertFalse(any(mapped_now(p) for p in [self.vort] + list(paths.values())))
                    ds = opened()  # never closed: its file closes with it
                    del ds
                    gc.collect()
                    self.assertFalse(any(mapped_now(p) for p in [self.vort] + list(paths.values())))

    def test_empty_and_integer_indexers(self):
        records = np.stack([coded(n, 1024 * 1024).reshape(1024, 1024) for n in range(1, 5)])
        keys = [
            {"time": []}, {"i": []}, {"j": [], "time": 1}, {"time": [3, 0, 3]},
            {"time": np.array([-1, 1]), "i": [9, 8], "j": 0}, {"i": np.array([1023, 0])},
            {"time": 2, "j": [5], "i": slice(10, 2, -3)}, {"time": np.int64(1), "i": np.int32(9)},
        ]
        dims = ("time", "j", "i")
        for options in (None, {}):
            lazy = open_engine(self.vort, chunks=options).vorticity
            for how, array in (("lazy", lazy), ("loaded", lazy.compute())):
                for key in keys:
                    with self.subTest(chunks=options, how=how, key=key):
                        index = tuple(np.asarray(key[d], int) if isinstance(key.get(d), list)
                                      else key.get(d, slice(None)) for d in dims)
                        want = records
                        for axis in reversed(range(3)):  # one dimension at a time: xarray's outer indexing
                            k = index[axis]
                            want = (np.take(want, k, axis=axis) if isinstance(k, np.ndarray)
                                    else want[(slice(None),) * axis + (k,)])
                        got = array.isel(key).values
                        self.assertEqual(got.shape, want.shape)
                        self.assertTrue(np.array_equal(bits(got), bits(want)))

    def test_the_decoding_options_of_every_engine(self):
        plain = open_engine(self.vort)
        for options in ({"decode_times": False}, {"decode_times": True}, {"mask_and_scale": True},
                        {"mask_and_scale": False}, {"use_cftime": True}, {"decode_coords": "all"},
                        {"decode_coords": False}, {"concat_characters": True},
                        {"decode_timedelta": True}, {"decode_cf": False}, {"use_cftime": False}):
            with self.subTest(options=options):
                xr.testing.assert_identical(open_engine(self.vort, **options), plain)
        ds = open_engine(self.vort, drop_variables=["vorticity"], decode_cf=False)
        self.assertEqual(list(ds.data_vars), [])
        self.assertEqual(bits(ds.time.values[0]), bits(TIMES[0]))

    def test_preferred_chunks_are_about_100_mb(self):
        with tempfile.TemporaryDirectory(prefix="xarray_chunks_") as folder:
            long = os.path.join(folder, "long.bin")
            with open(long, "wb") as f:
                f.truncate(30 * RECORD)
            paths = self.write_files(folder)
            ds = open_engine(long, kind="series", chunks={})
            self.assertEqual(ds.vorticity.chunks, ((12, 12, 6), (1024,), (1024,)))
            with warnings.catch_warnings():  # other chunks are as quick to read
                warnings.simplefilter("error")
                ds5 = fieldtools.open_series(long, chunks={"time": 5})
                self.assertEqual(ds5.vorticity.chunks[0], (5,) * 6)
            self.assertEqual(ds.vorticity.encoding["preferred_chunks"],
                             {"time": 12, "j": 1024, "i": 1024})
            for name in ("avgs.dat", "avg.raw"):
                ds = open_engine(paths[name], chunks={})
                for variable in ds.data_vars.values():
                    self.assertEqual(variable.chunks, ((64,), (64,), (128,)), name)

    def test_names_it_does_not_claim_go_to_other_engines(self):
        engine = fieldtools.backend.FieldtoolsBackendEntrypoint()
        for name, claimed in (("vort.dat", True), ("run/avgs.dat", True), ("avg.raw", True),
                              ("results.zarr", False), ("run.nc", False), ("rho.dat", False),
                              ("vort.dat.nc", False)):
            with self.subTest(name=name):
                self.assertIs(engine.guess_can_open(name), claimed)
        # A NetCDF file opened without an engine: xarray asks fieldtools first.
        with tempfile.TemporaryDirectory(prefix="xarray_guess_") as folder:
            path = os.path.join(folder, "results.nc")
            xr.Dataset({"a": ("x", [1.5, 2.5])}).to_netcdf(path)
            with xr.open_dataset(path) as ds:
                self.assertEqual(ds.a.values.tolist(), [1.5, 2.5])


class NotRegularFiles(unittest.TestCase):
    def test_a_fifo_or_a_device_fails_at_once(self):
        import signal

        def blocked(signum, frame):
            raise AssertionError("an open of a FIFO blocked for 10 s")

        signal.signal(signal.SIGALRM, blocked)
        self.addCleanup(signal.signal, signal.SIGALRM, signal.SIG_DFL)
        with tempfile.TemporaryDirectory(prefix="xarray_fifo_") as folder:
            for name in ("vort.dat", "avgs.dat", "avg.raw"):
                os.mkfifo(os.path.join(folder, name))
            vort, avgs, raw = (os.path.join(folder, n) for n in ("vort.dat", "avgs.dat", "avg.raw"))
            opens = {"engine": lambda p: open_engine(p, kind="series"), "open_series": fieldtools.open_series,
                     "load_series": fieldtools.load_series, "load_averages": fieldtools.load_averages,
                     "load_raw": fieldtools.load_raw, "load_field": fieldtools.load_field,
                     "load_plane": fieldtools.load_plane, "load_profile": fieldtools.load_profile,
                     "stats_table": lambda p: fieldtools.stats.stats_table(p, open(os.devnull, "w"))}
            for name, opened in opens.items():
                for path, kind in ((vort, "a FIFO"), (avgs, "a FIFO"), (raw, "a FIFO"),
                                   ("/dev/null", "a device")):
                    if name in ("open_series", "stats_table") and path in (avgs, raw):
                        continue
                    with self.subTest(read=name, path=path):
                        signal.alarm(10)
                        try:
                            with self.assertRaisesRegex(fieldtools.FieldFileError,
                                                        f"^{re.escape(path)}: {kind}, which is "
                                                        "not a regular file$"):
                                opened(path)
                        finally:
                            signal.alarm(0)
            # Each command, and a vort_times.dat that is a FIFO.
            import subprocess

            os.unlink(raw)
            write_series(raw, TIMES[:1])
            env = dict(os.environ, PYTHONPATH=MODULE_DIR)
            for args in (["stats", vort], ["netcdf", vort, os.path.join(folder, "v.nc")],
                         ["picture", vort, "1", os.path.join(folder, "v.png")],
                         ["movie", vort, os.path.join(folder, "v.gif")],
                         ["movie", raw, os.path.join(folder, "v.gif"), "--times", vort]):
                with self.subTest(command=args):
                    run = subprocess.run([sys.executable, "-m", "fieldtools"] + args, env=env,
                                         capture_output=True, text=True, timeout=30)
                    self.assertEqual(run.returncode, 1, run.stderr)
                    self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
                    self.assertIn("a FIFO, which is not a regular file", run.stderr)
            self.assertEqual(sorted(os.listdir(folder)), ["avg.raw", "avgs.dat", "vort.dat"])


class RestartedAndLiveRuns(unittest.TestCase):
    """A restarted run's times and a run still writing: one entry a whole record,
    in file order, by every reader."""

    TIMES = [1.0, 2.0, 2.0, 1.5, np.inf, np.nan]

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="xarray_restart_")
        self.addCleanup(self.tmp.cleanup)
        self.vort = os.path.join(self.tmp.name, "vort.dat")

    def readers(self):
        return {"load_series": lambda: fieldtools.load_series(self.vort),
                "open_series": lambda: fieldtools.open_series(self.vort),
                "engine": lambda: open_engine(self.vort),
                "engine, chunks": lambda: open_engine(self.vort, chunks={})}

    @staticmethod
    def records(opened):
        """(times, the records' values) of what a reader gave."""
        if isinstance(opened, fieldtools.Series):
            return opened.times, [opened.values[n] for n in range(len(opened.times))]
        return opened.time.values, [opened.vorticity.isel(time=n).values
                                    for n in range(opened.sizes["time"])]

    def test_times_that_repeat_go_back_or_are_no_number_keep_every_record(self):
        write_series(self.vort, self.TIMES)
        for name, read in self.readers().items():
            with self.subTest(reader=name):
                times, values = self.records(read())
                self.assertTrue(np.array_equal(bits(times), bits(self.TIMES)))
                for n, got in enumerate(values, start=1):
                    self.assertTrue(np.array_equal(bits(got).ravel(), bits(coded(n, 1024 * 1024))), n)
        # sel(time=t): the one record at a time that is once in the run, every record
        # at a time that repeats, in file order.
        ds = fieldtools.open_series(self.vort)
        corner = ds.vorticity.isel(i=7, j=0)  # value 7 of each record: n * 2**24 + 7
        for t, records in ((1.5, 4), (np.inf, 5), (np.nan, 6), (1.0, 1), (2.0, [2, 3])):
            with self.subTest(time=t):
                want = np.array(records) * 2.0**24 + 7
                self.assertTrue(np.array_equal(corner.sel(time=t).values, want))

    def test_partial_last_record_is_left_out_with_a_warning(self):
        write_series(self.vort, TIMES[:3])
        with open(self.vort, "ab") as f:
            f.write(np.array([9.5], "<f8").tobytes() + b"\x01" * 100)
        for name, read in self.readers().items():
            with self.subTest(reader=name):
                with self.assertWarns(fieldtools.PartialRecordWarning) as caught:
                    times, values = self.records(read())
                self.assertIn("the file holds 3 whole records and 108 bytes more", str(caught.warning))
                self.assertEqual(caught.filename, __file__)
                self.assertTrue(np.array_equal(bits(times), bits(TIMES[:3])))
                self.assertTrue(np.array_equal(bits(values[2]).ravel(), bits(coded(3, 1024 * 1024))))


class NetCDFValues(unittest.TestCase):
    FILL = 9.969209968386869e36  # netCDF's default fill value for doubles

    def test_default_fill_value_and_nan_are_values(self):
        import netCDF4

        with tempfile.TemporaryDirectory(prefix="xarray_fill_") as folder:
            vort = os.path.join(folder, "vort.dat")
            payload = np.array([0x7FF8000000000ABC], "<u8").view("<f8")[0]
            special = [self.FILL, -self.FILL, payload, np.nan]
            with open(vort, "wb") as f:
                for t in (self.FILL, 2.0):
                    f.write(np.array([t], "<f8").tobytes()
                            + coded_fields.coded(1, 1024 * 1024, special).tobytes())
            ds = fieldtools.open_series(vort)
            for path, write in ((os.path.join(folder, "w.nc"), fieldtools.write_netcdf),
                                (os.path.join(folder, "x.nc"), xr.Dataset.to_netcdf)):
                with self.subTest(writer=write.__name__):
                    write(ds, path)
                    with xr.open_dataset(path) as back:
                        self.assertEqual(bits(back.time.values[0]), bits(self.FILL))
                        self.assertTrue(np.array_equal(bits(back.vorticity.values[1, 0, :4]),
                                                       bits(special)))
                    with netCDF4.Dataset(path) as nc:
                        # No variable declares a fill value (xarray would declare NaN).
                        self.assertEqual([n for n, v in nc.variables.items()
                                          if "_FillValue" in v.ncattrs()], [])
                        nc.set_auto_mask(False)
                        self.assertTrue(np.array_equal(bits(nc["vorticity"][1, 0, :4]),
                                                       bits(special)))
                        self.assertEqual(bits(nc["time"][0]), bits(self.FILL))


class NetCDFFiles(unittest.TestCase):
    """The layout of write_netcdf's files as netCDF's own ncdump shows it, a
    restarted run's times over the range of a double, and its failures."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="xarray_netcdf_")
        self.addCleanup(tmp.cleanup)
        self.folder = tmp.name
        self.vort = os.path.join(self.folder, "vort.dat")

    def header(self, times):
        """ncdump -h of the file of a series at times; its records' dimension,
        which is the first, must be unlimited, so that records can be appended."""
        import netCDF4

        write_series(self.vort, times)
        path = os.path.join(self.folder, "vort.nc")
        fieldtools.write_netcdf(fieldtools.open_series(self.vort), path)
        with netCDF4.Dataset(path) as nc:
            self.assertTrue(next(iter(nc.dimensions.values())).isunlimited())
        if shutil.which("ncdump") is None:
            self.skipTest("ncdump not found: install netcdf-bin")
        done = subprocess.run(["ncdump", "-h", path], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def test_header_of_a_run_and_of_a_restarted_run(self):
        coords = textwrap.indent(textwrap.dedent("""\
            int64 j(j) ;
            \tj:long_name = "j index" ;
            \tj:axis = "Y" ;
            int64 i(i) ;
            \ti:long_name = "i index" ;
            \ti:axis = "X" ;
            """), "\t")
        self.assertEqual(self.header([0.0, 0.5, 2.0]), f"""\
netcdf vort {{
dimensions:
\ttime = UNLIMITED ; // (3 currently)
\tj = 1024 ;
\ti = 1024 ;
variables:
\tdouble time(time) ;
\t\ttime:long_name = "time" ;
\t\ttime:units = "1" ;
\t\ttime:axis = "T" ;
{coords}\tdouble vorticity(time, j, i) ;
\t\tvorticity:long_name = "vorticity" ;

// global attributes:
\t\t:source = "{self.vort}" ;
\t\t:title = "vort.dat snapshots" ;
}}
""")
        self.assertEqual(self.header([1.0, 2.0, 2.0]), f"""\
netcdf vort {{
dimensions:
\trecord = UNLIMITED ; // (3 currently)
\tj = 1024 ;
\ti = 1024 ;
variables:
\tint record(record) ;
\t\trecord:long_name = "record number" ;
\t\trecord:units = "1" ;
\t\trecord:axis = "T" ;
\tdouble time(record) ;
\t\ttime:long_name = "time" ;
\t\ttime:units = "1" ;
\t\ttime:axis = "T" ;
{coords}\tdouble vorticity(record, j, i) ;
\t\tvorticity:long_name = "vorticity" ;
\t\tvorticity:coordinates = "time" ;

// global attributes:
\t\t:source = "{self.vort}" ;
\t\t:title = "vort.dat snapshots" ;
\t\t:comment = "ParaView cannot take the times of the records for its time steps: record 3\\'s time, 2.0, is not after record 2\\'s, 2.0. So the time axis is the record number, from 1, and each record\\'s own time is the variable time." ;
}}
""")

    def test_restarted_run_over_the_range_of_a_double(self):
        payload = np.array([0x7FF4000000000123], "<u8").view("<f8")[0]
        cases = {
            "repeats": [1.0, 2.0, 2.0],
            "goes back": [5e-324, -0.0, -1.7976931348623157e308],
            "not finite": [1.0, np.inf, -np.inf, payload],
            "not finite, the first": [-np.inf],
            "too close": [1.0, 1.0 + 1e-13],
            "too late": [0.5, 1e299, 1.7976931348623157e308],
        }
        for why, times in cases.items():
            with self.subTest(why):
                write_series(self.vort, times)
                path = os.path.join(self.folder, "vort.nc")
                fieldtools.write_netcdf(fieldtools.open_series(self.vort), path)
                with xr.open_dataset(path) as back:
                    self.assertEqual(dict(back.sizes), {"record": len(times), "j": 1024, "i": 1024})
                    self.assertEqual(back.record.values.tolist(), list(range(1, len(times) + 1)))
                    self.assertTrue(np.array_equal(bits(back.time.values), bits(times)))
                    for n in range(1, len(times) + 1):
                        got = back.vorticity.sel(record=n).values
                        self.assertTrue(np.array_equal(bits(got).ravel(), bits(coded(n, 1024 * 1024))))
                    self.assertTrue(np.array_equal(bits(back.swap_dims(record="time").time.values),
                                                   bits(times)))

    def test_a_failure_names_the_file_and_leaves_the_folder_as_it_was(self):
        write_series(self.vort, [1.0, 2.0])
        ds = fieldtools.open_series(self.vort)
        os.mkdir(os.path.join(self.folder, "folder"))

        def file_size_limit(limit):
            @contextlib.contextmanager
            def limited():
                before = resource.getrlimit(resource.RLIMIT_FSIZE)
                handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (limit, before[1]))
                try:
                    yield
                finally:
                    resource.setrlimit(resource.RLIMIT_FSIZE, before)
                    signal.signal(signal.SIGXFSZ, handler)
            return limited()

        # Room for the values alone, without HDF5's own.
        almost_full = mock.Mock(f_frsize=4096, f_bavail=2 * RECORD // 4096)
        cases = [("missing/run.nc", contextlib.nullcontext(), errno.ENOENT),
                 ("folder", contextlib.nullcontext(), errno.EISDIR),
                 # A disk without room for the file: refused before it is begun.
                 ("run.nc", mock.patch("os.statvfs", return_value=almost_full), errno.ENOSPC),
                 # A disk that takes no more: HDF5's failed write, with the system's reason.
                 ("run.nc", file_size_limit(2**20), errno.EFBIG)]
        for name, during, number in cases:
            with self.subTest(name, reason=os.strerror(number)):
                path = os.path.join(self.folder, name)
                with during, self.assertRaises(OSError) as caught:
                    fieldtools.write_netcdf(ds, path)
                self.assertEqual((caught.exception.filename, caught.exception.errno),
                                 (path, number))
                self.assertTrue(caught.exception.strerror.startswith(os.strerror(number)),
                                caught.exception.strerror)
                self.assertEqual(sorted(os.listdir(self.folder)), ["folder", "vort.dat"])
        # The input's own error is the input's, not the output's.
        with open(self.vort, "r+b") as f:
            f.truncate(RECORD)
        with self.assertRaisesRegex(fieldtools.FieldFileError, "^" + re.escape(self.vort)):
            fieldtools.write_netcdf(ds, os.path.join(self.folder, "run.nc"))
        self.assertEqual(sorted(os.listdir(self.folder)), ["folder", "vort.dat"])

    def test_a_disk_that_fills_while_the_file_is_written(self):
        # Past the check for room: HDF5 then fails to close the file, keeps it,
        # and would crash on it as Python ends.
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("a small disk of its own needs root and unshare")
        write_series(self.vort, [1.0, 2.0, 3.0])
        disk = os.path.join(self.folder, "disk")
        os.mkdir(disk)
        child = textwrap.dedent(f"""\
            import os, sys
            from unittest import mock
            sys.path.insert(0, {MODULE_DIR!r})
            import fieldtools
            ds = fieldtools.open_series({self.vort!r})
            path = os.path.join({disk!r}, "run.nc")
            with mock.patch("os.statvfs", return_value=mock.Mock(f_frsize=4096, f_bavail=2**30)):
                try:
                    fieldtools.write_netcdf(ds, path)
                except OSError as e:
                    print(e.errno, e.filename == path, os.listdir({disk!r}))
            """)
        mounted = 'mount -t tmpfs -o size=12m tmpfs "$0" || exit 77; exec "$1" -c "$2"'
        done = subprocess.run(["unshare", "--mount", "sh", "-c", mounted, disk, sys.executable,
                               child], capture_output=True, text=True, timeout=40)
        if done.returncode == 77:
            self.skipTest(f"no disk of its own: {done.stderr.strip()}")
        self.assertEqual((done.returncode, done.stdout), (0, f"{errno.ENOSPC} True []\n"),
                         done.stderr)


class ManyRuns(unittest.TestCase):
    def test_the_recipe_over_two_runs(self):
        import io
        import runpy

        recipe = os.path.join(MODULE_DIR, "..", "examples", "python", "many_runs.py")
        with tempfile.TemporaryDirectory(prefix="xarray_runs_") as folder:
            # Run r's record n holds 10 r + n everywhere, at time n / 2.
            for r in (1, 2):
                os.makedirs(os.path.join(folder, "runs", f"r{r}"))
                with open(os.path.join(folder, "runs", f"r{r}", "vort.dat"), "wb") as f:
                    for n in (1, 2, 3):
                        f.write(np.array([n / 2], "<f8").tobytes()
                                + np.full(1024 * 1024, 10.0 * r + n, "<f8").tobytes())
            cwd = os.getcwd()
            os.chdir(folder)
            try:
                with contextlib.redirect_stdout(io.StringIO()):
                    found = runpy.run_path(recipe)
            finally:
                os.chdir(cwd)
        ds = found["ds"]
        self.assertEqual(dict(ds.sizes), {"run": 2, "time": 3, "j": 1024, "i": 1024})
        self.assertEqual(list(ds.run.values), ["r1", "r2"])
        self.assertEqual(list(ds.time.values), [0.5, 1.0, 1.5])
        means = found["means"]
        self.assertEqual(means.dims, ("run", "time"))
        self.assertEqual(means.values.tolist(), [[11.0, 12.0, 13.0], [21.0, 22.0, 23.0]])


if __name__ == "__main__":
    unittest.main(verbosity=2)
