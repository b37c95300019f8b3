"""Tests of fieldtools.series_stats and python3 -m fieldtools stats.

    python3 -m pytest tests/python/stats_test.py

One vort.dat is written here, a record for each kind of field that tests a rule:
values that tell their record and cell, ties of the largest |value| between a
positive and a negative cell, the largest doubles, subnormals, a tie of 0.0
and -0.0, the infinities, a NaN with a payload, values whose squares overflow,
at times that repeat and go back. Each statistic is checked against numpy on
the raw bytes of the file (min, max, times and cells bit for bit; mean and rms
within 32 eps of math.fsum), through open_series in numpy and in dask, and
through the table of the command line as numpy.loadtxt and the real gnuplot
read it.
"""

import math
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import unittest
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from locations import SHARE as MODULE_DIR  # noqa: E402
import fieldtools  # noqa: E402
from coded_fields import bits  # noqa: E402
from stats_reference import mean_rms_close, reference  # noqa: E402

N = 1024 * 1024
RECORD = 8 + 8 * N
DBL_MAX = 1.7976931348623157e308
SNAN = np.array([0x7FF4000000000123], "<u8").view("<f8")[0]
NEAR_MAX = [3, 2, 2, 4, 4, 4, 2, 6, 3, 3, 1]
# Fourteen values a few ulps apart, whose rounded rms is above the largest of them.
NEAR_RMS = [float.fromhex("0x1.9141ef30d5812p-1") + u * 2.0**-53
            for u in (3, 0, 3, 3, 2, 3, 3, 3, 3, 2, 3, 2, 2, 3)]
# The command's environment as a user's: its standard output buffered.
ENV = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}


def same_double(a, b):
    """a and b are the same double, or both NaN."""
    return bits(a) == bits(b) or (math.isnan(a) and math.isnan(b))


def cell(i, j):
    """The flat position of cell (i, j), from 1: i fastest."""
    return (i - 1) + 1024 * (j - 1)


def fields():
    """(time, values) of each record, values n of record r at first r * 2**24 + n."""
    def coded(r):
        return r * float(2**24) + np.arange(N, dtype=np.float64)

    out = []
    x = coded(1)  # least at (1, 1), largest |value| at (1024, 1024)
    x[cell(1, 5):cell(15, 5)] = NEAR_RMS
    out.append((0.5, x))
    x = coded(2)
    x[cell(6, 1)], x[cell(11, 1)] = 2.0**60, -(2.0**60)  # a tie: the positive one is first
    out.append((1.0, x))
    x = coded(3)
    x[cell(4, 8)], x[cell(2, 10)] = -(2.0**60), 2.0**60  # a tie: the negative one is first
    out.append((-0.0, x))
    x = np.full(N, DBL_MAX)
    x[cell(3, 2)] = -DBL_MAX  # the sum and the squares overflow unless scaled
    x[:11] = DBL_MAX - np.array(NEAR_MAX) * 2.0**970  # their sum rounds above 11 x max
    out.append((5e-324, x))
    out.append((DBL_MAX, np.arange(N, dtype=np.float64) * 5e-324))  # subnormals: rms not 0
    x = np.zeros(N)
    x[1] = -0.0  # 0.0 first: min and max are +0.0, where np.min gives -0.0
    out.append((2.5, x))
    x = coded(7)
    x[cell(51, 1)], x[cell(101, 1)] = -np.inf, np.inf  # mean NaN, rms inf, peak at -inf
    out.append((2.5, x))  # the time repeats
    x = coded(8)
    x[cell(10, 1)], x[cell(2, 69)], x[cell(3, 69)] = np.inf, SNAN, np.nan
    out.append((1.0, x))  # the time goes back; the first NaN rules
    out.append((3.0, (np.arange(N, dtype=np.float64) - 2.0**19) * 1e295))  # squares overflow
    out.append((3.5, (np.arange(N, dtype=np.float64) - 2.0**19) * 2.0**540))  # and only they
    x = -np.arange(N, dtype=np.float64) * 2.0**-540  # squares underflow, the sum does not
    x[cell(1, 1)] = 2.0**-530
    out.append((np.nan, x))
    return out


FIELDS = fields()
TIMES = np.array([t for t, _ in FIELDS])


class Stats(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="stats_test_")
        cls.vort = os.path.join(cls.tmp.name, "vort.dat")
        with open(cls.vort, "wb") as f:
            for t, x in FIELDS:
                f.write(np.array([t], "<f8").tobytes() + x.astype("<f8").tobytes())
        raw = np.fromfile(cls.vort, dtype="<f8").reshape(len(FIELDS), 1 + N)
        cls.raw_times = raw[:, 0]
        cls.expected = [reference(raw[r, 1:]) for r in range(len(FIELDS))]

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def check(self, how, times, low, high, mean, rms, i, j, text=False):
        """The statistics of every record, as arrays, against the reference; a
        NaN read from text has lost its payload."""
        def same(got, want):
            if text and np.isnan(want):
                return np.isnan(got)
            return np.array_equal(bits(got), bits(want))

        self.assertTrue(all(map(same, times, self.raw_times)), how)
        for r, (e_low, e_high, e_peak, _, _, _) in enumerate(self.expected):
            where = f"{how}: record {r + 1}"
            self.assertTrue(same(low[r], e_low), f"{where}: {low[r]} {e_low}")
            self.assertTrue(same(high[r], e_high), f"{where}: {high[r]} {e_high}")
            self.assertEqual((i[r], j[r]), (e_peak % 1024 + 1, e_peak // 1024 + 1), where)
            self.assertTrue(mean_rms_close(mean[r], rms[r], self.expected[r]),
                            f"{where}: mean {mean[r]}, rms {rms[r]}, {self.expected[r][3:]}")

    def test_series_stats_numpy_and_dask(self):
        import dask

        ds = fieldtools.open_series(self.vort)
        for how, data in (("numpy", ds), ("dask", ds.chunk({"time": 1})),
                          ("dask, 3 records a chunk, rows split",
                           ds.chunk({"time": 3, "j": 100}))):
            with dask.config.set(scheduler="threads"):
                stats = fieldtools.series_stats(data).compute()
            self.assertEqual(dict(stats.sizes), {"time": len(FIELDS)}, how)
            self.assertEqual(sorted(stats.data_vars), ["i", "j", "max", "mean", "min", "rms"])
            self.check(how, stats.time.values, stats["min"].values, stats["max"].values,
                       stats["mean"].values, stats["rms"].values, stats.i.values, stats.j.values)
        # The cells of a part of the grid are the grid's own indices.
        part = fieldtools.series_stats(ds.isel(time=[1], i=slice(3, None), j=slice(0, 5)))
        self.assertEqual((int(part.i[0]), int(part.j[0])), (6, 1))
        # Eleven values near the largest double, whose rounded sum over 11 is
        # beyond 11 times the largest of them: the mean stays at most that one.
        part = fieldtools.series_stats(ds.isel(time=[3], j=[0], i=slice(0, 11)))
        expected = reference(FIELDS[3][1][:11])
        self.assertTrue(mean_rms_close(float(part["mean"][0]), float(part["rms"][0]), expected))
        self.assertLessEqual(float(part["mean"][0]), float(part["max"][0]))
        self.assertLessEqual(float(part["rms"][0]), float(part["max"][0]))
        part = fieldtools.series_stats(ds.isel(time=[0], j=[4], i=slice(0, 14)))
        self.assertLessEqual(float(part["rms"][0]), float(part["max"][0]))
        self.assertTrue(mean_rms_close(float(part["mean"][0]), float(part["rms"][0]),
                                       reference(np.array(NEAR_RMS))))
        # A bare DataArray of the memory map, with no coordinates: cells from 1.
        import xarray as xr

        bare = xr.DataArray(fieldtools.load_series(self.vort).values[1:3], dims=("n", "y", "x"))
        part = fieldtools.series_stats(bare)
        self.assertEqual(dict(part.sizes), {"n": 2})
        self.assertEqual((list(part.i.values), list(part.j.values)), ([6, 4], [1, 8]))
        # A Dataset of several variables needs the one to use.
        two = ds.assign(other=ds.vorticity)
        with self.assertRaisesRegex(ValueError, "name the variable"):
            fieldtools.series_stats(two)
        self.assertEqual(float(fieldtools.series_stats(two, "other")["max"][0]), 2.0**24 + N - 1)

    def run_stats(self, *args, **kw):
        env = dict(ENV, PYTHONPATH=MODULE_DIR)
        return subprocess.run([sys.executable, "-m", "fieldtools", "stats", *args],
                              capture_output=True, text=True, env=env, cwd=self.tmp.name, **kw)

    def test_table_in_numpy_and_gnuplot(self):
        run = self.run_stats(self.vort)
        self.assertEqual(run.returncode, 0, run.stderr)
        lines = run.stdout.splitlines()
        comments = [line for line in lines if line.startswith("#")]
        self.assertEqual(lines[: len(comments)], comments)  # the comments come first
        self.assertIn(self.vort, comments[0])
        self.assertEqual(comments[-1], "# record time min max mean rms i j")
        table = os.path.join(self.tmp.name, "stats.txt")
        with open(table, "w") as f:
            f.write(run.stdout)
        loaded = np.loadtxt(table)
        self.assertEqual(loaded.shape, (len(FIELDS), 8))
        self.assertTrue(np.array_equal(loaded[:, 0], np.arange(1, len(FIELDS) + 1)))
        self.check("loadtxt", *loaded[:, 1:].T, text=True)
        # The columns as the command's own text, against series_stats.
        texts = [line.split() for line in lines[len(comments):]]
        self.assertIn(["7", "2.5", "-Infinity", "Infinity", "NaN", "Infinity", "51", "1"], texts)
        # Each double as the programs write it: a whole number without ".0".
        self.assertEqual(texts[5], ["6", "2.5", "0", "0", "0", "0", "1", "1"])
        self.assertEqual([t[1] for t in texts], ["0.5", "1", "-0", "5e-324",
                                                 "1.7976931348623157e+308", "2.5", "2.5", "1",
                                                 "3", "3.5", "NaN"])
        self.assertEqual(texts[10][1], "NaN")
        stats = fieldtools.series_stats(fieldtools.open_series(self.vort))
        for k, column in enumerate(("min", "max", "mean", "rms")):
            got = np.array([float(t[2 + k]) for t in texts])
            self.assertTrue(np.array_equal(got, stats[column].values, equal_nan=True), column)

        if shutil.which("gnuplot") is None:
            self.fail("gnuplot not found: install gnuplot-nox")
        # gnuplot's own reading of every column, printed in 17 digits; and what
        # `plot 'stats.txt' using 2:4` takes, through a table of its points.
        script = textwrap.dedent(f"""\
            set print '-'
            array v[{len(FIELDS)}]
            do for [c=1:8] {{
              n = 0
              stats '{table}' using (n = n + 1, v[n] = column(c), 0) nooutput
              do for [r=1:n] {{ print sprintf("%d %d %.17g", c, r, v[r]) }}
            }}
            set format x "%.17g"; set format y "%.17g"
            set table '{table}.plot'
            plot '{table}' using 2:4 with lines
            """)
        read = subprocess.run(["gnuplot"], input=script, capture_output=True, text=True)
        self.assertEqual(read.returncode, 0, read.stderr)
        values = [line.split() for line in read.stdout.splitlines()]
        self.assertEqual(len(values), 8 * len(FIELDS))
        for c, r, value in values:
            want = texts[int(r) - 1][int(c) - 1]
            self.assertTrue(same_double(float(value), float(want)),
                            f"gnuplot column {c}, record {r}: {value} for {want}")
        with open(table + ".plot") as f:
            points = [line.split() for line in f if line.strip() and not line.startswith("#")]
        # gnuplot leaves out a point whose x is NaN, marks one with a NaN, an
        # infinity or a value beyond its plotting range (about 9e307) undefined
        # ("u"), and takes every value exactly.
        shown = [(t[1], t[3]) for t in texts if t[1] != "NaN"]
        self.assertEqual(len(points), len(shown))
        for (x, y, kind), (time_text, max_text) in zip(points, shown):
            point = (float(x), float(y))
            self.assertTrue(same_double(point[0], float(time_text)), (x, time_text))
            self.assertTrue(same_double(point[1], float(max_text)), (y, max_text))
            inside = all(abs(v) < 8e307 for v in point)  # False for NaN
            self.assertEqual(kind, "i" if inside else "u", point)

    def test_partial_record_and_plot(self):
        from PIL import Image

        folder = tempfile.mkdtemp(dir=self.tmp.name)
        # A name with a line of numbers in it stays on its comment line.
        growing = os.path.join(folder, "growing\n9 9 9 9 9 9 9 9\n.dat")
        with open(self.vort, "rb") as f, open(growing, "wb") as out:
            out.write(f.read(3 * RECORD + 1000))  # a run writing its fourth record
        picture = os.path.join(folder, "growing.png")
        old = os.umask(0o027)
        try:
            run = self.run_stats(growing, "--plot", picture)
        finally:
            os.umask(old)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("growing", run.stderr)  # the warning
        rows = [line for line in run.stdout.splitlines() if not line.startswith("#")]
        self.assertEqual([row.split()[0] for row in rows], ["1", "2", "3"])
        self.assertIn("# warning:", run.stdout)
        self.assertEqual(os.stat(picture).st_mode & 0o777, 0o640)
        self.assertEqual(sorted(os.listdir(folder)), sorted([os.path.basename(growing),
                                                             "growing.png"]))
        with Image.open(picture) as image:
            self.assertEqual(image.format, "PNG")
            self.assertEqual(image.size[0], 720)

    def test_plot_of_a_restarted_run_with_extremes(self):
        from PIL import Image

        picture = os.path.join(self.tmp.name, "all.png")
        run = self.run_stats(self.vort, "--plot", picture)
        self.assertEqual(run.returncode, 0, run.stderr)
        with Image.open(picture) as image:
            pixels = np.asarray(image.convert("RGB"))
        # The red line of the maxima is drawn.
        red = (pixels[..., 0] > 200) & (pixels[..., 1] < 120) & (pixels[..., 2] < 120)
        self.assertGreater(np.count_nonzero(red), 50)
        # What is drawn against what: the record number for times that go back,
        # the times once they increase; the largest doubles in units of 1e308.
        from unittest import mock

        import matplotlib.figure

        stats = [np.array(v, np.float64) for v in ([-1.0, -2.0, -3.0], [1.0, DBL_MAX, 2.0],
                                                    [0.0] * 3, [0.5, 1.0, 1.5])] + [None]
        restarted = "record (its times do not increase: a restarted run)", [1, 2, 3]
        for times, (xlabel, xdata) in (
                ([0.0, 1.0, 0.5], restarted), ([0.0, 1.0, 1.0], restarted),
                ([0.0, -DBL_MAX, DBL_MAX], restarted),
                ([0.0, 1.0, 1.5], ("time", [0.0, 1.0, 1.5])),
                ([-DBL_MAX, 0.0, DBL_MAX], ("time (units of 1e308)", [-1.7976931348623157, 0.0,
                                                                     1.7976931348623157]))):
            drawn = []
            with mock.patch.object(matplotlib.figure.Figure, "savefig",
                                   lambda figure, f, **kw: drawn.append(figure)), \
                    warnings.catch_warnings():
                warnings.simplefilter("error", RuntimeWarning)  # no overflow on the way
                fieldtools.stats.stats_picture("vort.dat", times, stats,
                                               os.path.join(self.tmp.name, "mock.png"))
            axes = drawn[0].axes[0]
            self.assertEqual((axes.get_xlabel(), axes.get_ylabel()),
                             (xlabel, "vorticity (units of 1e308)"))
            np.testing.assert_allclose(axes.lines[0].get_xdata(), xdata, rtol=1e-15)
            self.assertAlmostEqual(axes.lines[0].get_ydata()[1], 1.7976931348623157)

    def test_signal_while_drawing_leaves_nothing(self):
        # The picture's writer stops half-way, until a signal ends the run.
        slow = textwrap.dedent("""\
            import runpy, sys, time
            import matplotlib.figure
            def savefig(self, f, **kw):
                f.write(b"partial"); f.flush()
                print("drawing", file=sys.stderr, flush=True)
                time.sleep(60)
            matplotlib.figure.Figure.savefig = savefig
            sys.argv[0] = "fieldtools"
            runpy.run_module("fieldtools", run_name="__main__")
            """)
        folder = tempfile.mkdtemp(dir=self.tmp.name)
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=signum):
                child = subprocess.Popen(
                    [sys.executable, "-c", slow, "stats", self.vort, "--plot", "out.png"],
                    cwd=folder, env=dict(ENV, PYTHONPATH=MODULE_DIR),
                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                self.assertEqual(child.stderr.readline().strip(), "drawing")
                self.assertTrue(any(n.startswith(".out.png") for n in os.listdir(folder)))
                child.send_signal(signum)
                child.stderr.read()
                self.assertEqual(child.wait(timeout=30), -signum)
                self.assertEqual(os.listdir(folder), [])

    def test_threads_keep_the_order_and_a_short_read_fails(self):
        import io

        tables = []
        for workers in (1, 2, 3):
            out = io.StringIO()
            fieldtools.stats.stats_table(self.vort, out, workers=workers)
            tables.append(out.getvalue())
        self.assertEqual(tables[1], tables[0])
        self.assertEqual(tables[2], tables[0])
        # A file shorter than the records it had when it was opened.
        from fieldtools.binary import FileSource, ItemReader

        source = FileSource(self.vort)
        times = np.append(TIMES, 0.0)
        reader = ItemReader(source, 8, (1024, 1024), len(FIELDS) + 1, 8 + 8 * 1024 * 1024, times)
        with self.assertRaisesRegex(fieldtools.FieldFileError,
                                    f"it now holds {len(FIELDS)} whole records"):
            list(fieldtools.stats._file_stats(reader, 2))
        source.close()
        # Rewritten in place with other times after the table began (a run started
        # again over its series): the record that shows it, never its new values.
        from unittest import mock

        copy = os.path.join(self.tmp.name, "rewritten.dat")
        shutil.copyfile(self.vort, copy)
        found = fieldtools.binary._series_records

        def then_rewritten(path, fd):
            times = found(path, fd)
            with open(copy, "r+b") as f:
                f.seek(3 * (8 + 8 * N))
                f.write(np.array([99.0], "<f8").tobytes())
            return times

        with mock.patch.object(fieldtools.binary, "_series_records", then_rewritten), \
                self.assertRaisesRegex(fieldtools.FieldFileError,
                                       "record 4 now has the time 99.0, not 5e-324"):
            fieldtools.stats.stats_table(copy, io.StringIO(), workers=1)

    def test_errors(self):
        missing = os.path.join(self.tmp.name, "missing.dat")
        run = self.run_stats(missing)
        self.assertEqual((run.returncode, run.stderr),
                         (1, f"fieldtools: open {missing}: No such file or directory\n"))
        # A full disk for the table, long or shorter than Python's buffer.
        one = os.path.join(tempfile.mkdtemp(dir=self.tmp.name), "vort.dat")
        with open(self.vort, "rb") as f, open(one, "wb") as out:
            out.write(f.read(RECORD))
        for vort in (self.vort, one):
            with open("/dev/full", "w") as full:
                env = dict(ENV, PYTHONPATH=MODULE_DIR)
                run = subprocess.run([sys.executable, "-m", "fieldtools", "stats", vort],
                                     stdout=full, stderr=subprocess.PIPE, text=True, env=env)
            self.assertEqual((run.returncode, run.stderr),
                             (1, "fieldtools: write standard output: No space left on device\n"))
        # The picture over the series it draws.
        with self.assertRaisesRegex(ValueError, "the output .* is the input"):
            fieldtools.stats.stats_picture(self.vort, [0.0], [np.zeros(1)] * 4 + [None],
                                           self.vort)
        self.assertEqual(os.path.getsize(self.vort) % RECORD, 0)
        with self.assertRaisesRegex(ValueError, "3 dimensions"):
            fieldtools.series_stats(fieldtools.open_series(self.vort).isel(time=0))


if __name__ == "__main__":
    with warnings.catch_warnings():
        unittest.main()
