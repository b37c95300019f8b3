"""Opens a run in ParaView's own readers: the descriptions that fielddescribe
writes in its XDMF Reader, and the NetCDF file of fieldtools.write_netcdf in its
NetCDF reader.

    python3 -m pytest tests/python/paraview_test.py

Run directories are built here, every value telling its record (or block) and
its index, with the extremes of a double, NaN, the infinities and negative zero
at chosen points; the built fielddescribe describes them and the real reader
(XDMFReader, the one users are told to pick) must give back every value bit for
bit, every record's time, the origin and spacing (those of avg.nhdr for the 3D
grids), the seven names of the averages in block order, a record that lies
beyond byte 2**32 of a sparse file, and no time step for a partial last record.
A restarted run, whose times repeat or go back, must give a step for every
record, by record number, with the record's own time bit for bit as field data;
and a step of 10,000 records of one time must load one record, not all of them.
The NetCDF file must give the same: every time as a time step and every value,
and a step a record, with its own time, on a restarted run.
The demo's sample run, which SAMPLE_RUN writes, must open so too.
"""

import json
import os
import resource
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np
from paraview import servermanager
from paraview.simple import Delete, NetCDFReader, XDMFReader
from vtkmodules.util.numpy_support import vtk_to_numpy



def status_bytes(field):
    """A size from this process's /proc/self/status (VmHWM: its peak RSS), in bytes."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise LookupError(field)


def step_memory(xmf, steps):
    """Run in a Python of its own (--step-memory XMF STEP...): opens xmf, then
    loads each step; prints the peak RSS once open and after each step, and the
    points each step holds, as JSON."""
    reader = XDMFReader(FileNames=[xmf])
    found = {"steps": len(reader.TimestepValues), "open": status_bytes("VmHWM"), "peaks": [],
             "points": [], "seconds": []}
    # A step that loaded every record would take the machine's memory: past a GiB
    # more address space than the open reader holds, an allocation fails instead.
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    bound = status_bytes("VmSize") + 2**30
    if hard != resource.RLIM_INFINITY:
        bound = min(bound, hard)
    resource.setrlimit(resource.RLIMIT_AS, (bound, hard))
    for step in steps:
        started = time.perf_counter()
        reader.UpdatePipeline(step)
        found["seconds"].append(time.perf_counter() - started)
        found["peaks"].append(status_bytes("VmHWM"))
        found["points"].append(reader.GetDataInformation().GetNumberOfPoints())
    print(json.dumps(found))


if sys.argv[1:2] == ["--step-memory"]:
    step_memory(sys.argv[2], [float(s) for s in sys.argv[3:]])
    sys.exit(0)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from locations import NHDR, program  # noqa: E402
import coded_fields  # noqa: E402
import fieldtools  # noqa: E402
from coded_fields import bits  # noqa: E402

FIELDDESCRIBE, SAMPLE_RUN = program("fielddescribe"), program("sample_run")

RECORD = 8 + 8 * 1024 * 1024
BLOCK = 8 + 8 * 128 * 64 * 64
DELTA = 0.09817477042468103  # 2pi/64
AVERAGES = ["rho", "U", "V", "W", "Vrms", "Wrms", "Urms"]
# Values placed at the first points of every field, where every reader of them is
# checked: the lower left, i or x = 1 at j or y = 1, comes first.
SPECIAL = np.array(
    [-np.finfo(np.float64).max, np.finfo(np.float64).max, 5e-324, -0.0, np.inf, -np.inf, np.nan,
     2.2250738585072014e-308, 1.5e-300]
)


def coded(unit, count):
    """Values unit * 2**24 + index, exact doubles, then the special values first."""
    return coded_fields.coded(unit, count, SPECIAL)


def write_series(folder, times):
    """Writes vort.dat of a whole record at each of times, record n coded by n."""
    with open(os.path.join(folder, "vort.dat"), "wb") as f:
        for n, t in enumerate(times, start=1):
            f.write(np.array([t], "<f8").tobytes())
            f.write(coded(n, 1024 * 1024).astype("<f8").tobytes())


def describe(folder):
    done = subprocess.run([FIELDDESCRIBE], cwd=folder, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"fielddescribe: status {done.returncode}: {done.stderr}")
    return done


def fetch(reader, t=None):
    """The image the reader gives at time t (or its only one)."""
    if t is None:
        reader.UpdatePipeline()
    else:
        reader.UpdatePipeline(t)
    data = servermanager.Fetch(reader)
    return data if data.IsA("vtkImageData") else data.GetBlock(0)


def point_array(image, name):
    array = image.GetPointData().GetArray(name)
    assert array is not None, name
    return vtk_to_numpy(array)


def check_series(test, reader, times, own_times=None):
    """Checks that reader has one time step at each of times, in order, each the
    1024 x 1024 snapshot coded by its record number, at indices from 1; and that
    each step holds its record's own time as the field array "time" when own_times
    gives them, and no such array when not."""
    test.assertEqual(list(reader.TimestepValues), times)
    for n, t in enumerate(times, start=1):
        with test.subTest(record=n):
            image = fetch(reader, t)
            test.assertEqual(image.GetDimensions(), (1024, 1024, 1))
            test.assertEqual(image.GetOrigin(), (1.0, 1.0, 0.0))
            test.assertEqual(image.GetSpacing(), (1.0, 1.0, 1.0))
            got = point_array(image, "vorticity")
            test.assertTrue(np.array_equal(bits(got), bits(coded(n, 1024 * 1024))))
            own = image.GetFieldData().GetArray("time")
            if own_times is None:
                test.assertIsNone(own)
            else:
                test.assertIsNotNone(own)
                test.assertEqual(bits(vtk_to_numpy(own)).tolist(), [bits(own_times[n - 1])])


class Series(unittest.TestCase):
    """vort.xmf: a few whole records at extreme times and a partial one."""

    # ParaView drops a last step at 1e299 or later (VTK's largest time), so the
    # top time here is just below that; and it takes two times as near as -0.0
    # and 5e-324 for one, so only one of those is here (Restarted has the others).
    TIMES = [-1.7976931348623157e308, -2.5, 5e-324, 0.5, 9.999999999999999e298]

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="paraview_test_")
        write_series(cls.tmp.name, cls.TIMES)
        with open(os.path.join(cls.tmp.name, "vort.dat"), "ab") as f:
            f.write(np.array([99.0], "<f8").tobytes() + b"\0" * 100)  # a partial record
        cls.done = describe(cls.tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_partial_record_is_left_out_and_said(self):
        self.assertIn("vort.xmf leaves the partial record out", self.done.stderr)

    def test_every_time_and_value(self):
        reader = XDMFReader(FileNames=[os.path.join(self.tmp.name, "vort.xmf")])
        check_series(self, reader, self.TIMES)
        Delete(reader)


class Restarted(unittest.TestCase):
    """vort.xmf of a run whose times ParaView cannot take for its steps: record n
    is step n, its own time the field array "time", read bit for bit."""

    QUIET_NAN = struct.unpack("<d", struct.pack("<Q", 0x7FF8000000000123))[0]
    CASES = [
        ([1.0, 2.0, 2.0, 1.5, np.inf], "record 3's time, 2, is not after record 2's, 2"),
        ([0.0, -0.0, 5e-324, QUIET_NAN, 1e299], "record 2's time, -0, is not after record 1's, 0"),
        ([-np.inf, 1.0], "record 1's time, -Infinity, is not finite"),
        ([0.0, 5e-324, 1.0], "record 2's time, 5e-324, is too close to record 1's, 0"),
        ([0.5, 1e299], "record 2's time, 1e+299, is not below 1e+299, where ParaView's times end"),
    ]

    def test_a_step_for_every_record_with_its_own_time(self):
        for times, why in self.CASES:
            with self.subTest(times=times), tempfile.TemporaryDirectory(
                prefix="paraview_test_"
            ) as folder:
                write_series(folder, times)
                done = describe(folder)
                reader = XDMFReader(FileNames=[os.path.join(folder, "vort.xmf")])
                steps = [float(n) for n in range(1, len(times) + 1)]
                check_series(self, reader, steps, np.array(times, "<f8"))
                Delete(reader)
                self.assertIn(why, done.stderr)
                self.assertIn("vort.xmf makes record n time step n", done.stderr)


class RestartedAtOneTime(unittest.TestCase):
    """10,000 sparse records all at time 0 (84 GB that the disk holds as holes):
    each step loads its one record, and the memory stays that of one record."""

    RECORDS = 10000
    FAR = 7777
    STEPS = [1, 2, FAR, RECORDS]

    def test_a_step_loads_one_record(self):
        with tempfile.TemporaryDirectory(prefix="paraview_test_") as folder:
            fd = os.open(os.path.join(folder, "vort.dat"), os.O_WRONLY | os.O_CREAT, 0o600)
            try:
                os.truncate(fd, self.RECORDS * RECORD)
                for n in range(self.RECORDS):
                    os.pwrite(fd, np.array([0.0], "<f8").tobytes(), n * RECORD)
                os.pwrite(fd, coded(self.FAR, 1024 * 1024).astype("<f8").tobytes(),
                          (self.FAR - 1) * RECORD + 8)
            finally:
                os.close(fd)
            described = describe(folder)
            xmf = os.path.join(folder, "vort.xmf")
            # A Python of its own, so that its peak is of this run alone.
            done = subprocess.run(
                [sys.executable, os.path.abspath(__file__), "--step-memory", xmf]
                + [str(s) for s in self.STEPS],
                capture_output=True, text=True,
            )
            self.assertEqual(done.returncode, 0, done.stderr[-2000:])
            found = json.loads(done.stdout.strip().splitlines()[-1])
            self.assertEqual(found["steps"], self.RECORDS)
            self.assertEqual(found["points"], [1024 * 1024] * len(self.STEPS))
            # One record is 8 MiB, and ParaView's image of it as much again.
            for step, peak in zip(self.STEPS, found["peaks"]):
                self.assertLess(peak, found["open"] + 100 * 2**20, f"step {step}")
            reader = XDMFReader(FileNames=[xmf])
            got = point_array(fetch(reader, float(self.FAR)), "vorticity")
            self.assertTrue(np.array_equal(bits(got), bits(coded(self.FAR, 1024 * 1024))))
            Delete(reader)
            self.assertIn("record 2's time, 0, is not after record 1's, 0", described.stderr)
            mib = [round(p / 2**20) for p in found["peaks"]]
            print(f"\n{self.RECORDS} records at one time: open, peak "
                  f"{found['open'] / 2**20:.0f} MiB;"
                  f" steps {self.STEPS}: peaks {mib} MiB, "
                  f"{', '.join(f'{s:.3f}' for s in found['seconds'])} s", file=sys.stderr)


class BeyondFourGiB(unittest.TestCase):
    """A sparse vort.dat of 520 records: record 515 starts past byte 2**32."""

    RECORDS = 520
    FAR = 515

    def test_record_past_two_to_the_32(self):
        self.assertGreater((self.FAR - 1) * RECORD + 8, 2**32)
        with tempfile.TemporaryDirectory(prefix="paraview_test_") as folder:
            path = os.path.join(folder, "vort.dat")
            with open(path, "wb") as f:
                f.truncate(self.RECORDS * RECORD)
                for n in range(1, self.RECORDS + 1):
                    f.seek((n - 1) * RECORD)
                    f.write(np.array([n + 0.5], "<f8").tobytes())
                f.seek((self.FAR - 1) * RECORD + 8)
                f.write(coded(self.FAR, 1024 * 1024).astype("<f8").tobytes())
            started = time.perf_counter()
            describe(folder)
            described = time.perf_counter() - started
            reader = XDMFReader(FileNames=[os.path.join(folder, "vort.xmf")])
            self.assertEqual(list(reader.TimestepValues), [n + 0.5 for n in range(1, 521)])
            started = time.perf_counter()
            got = point_array(fetch(reader, self.FAR + 0.5), "vorticity")
            step = time.perf_counter() - started
            self.assertTrue(np.array_equal(bits(got), bits(coded(self.FAR, 1024 * 1024))))
            # A record never written reads as the zeros of the sparse file.
            self.assertFalse(point_array(fetch(reader, 3.5), "vorticity").any())
            print(f"\n{self.RECORDS} records described in {described:.3f} s; "
                  f"a step fetched in {step:.3f} s", file=sys.stderr)
            Delete(reader)


def nrrd_geometry():
    """The origin, spacing and size avg.nhdr gives avg.raw, read by VTK's reader."""
    from vtkmodules.vtkIOImage import vtkNrrdReader

    with tempfile.TemporaryDirectory(prefix="paraview_test_") as folder:
        with open(os.path.join(folder, "avg.raw"), "wb") as f:
            f.truncate(BLOCK - 8)
        with open(NHDR, "rb") as src, open(os.path.join(folder, "avg.nhdr"), "wb") as dst:
            dst.write(src.read())
        reader = vtkNrrdReader()
        reader.SetFileName(os.path.join(folder, "avg.nhdr"))
        reader.Update()
        image = reader.GetOutput()
        return image.GetOrigin(), image.GetSpacing(), image.GetDimensions()


class Averages(unittest.TestCase):
    """avgs.xmf and avg.xmf: the 3D grid of avg.nhdr, the arrays by name."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="paraview_test_")
        with open(os.path.join(cls.tmp.name, "avgs.dat"), "wb") as f:
            for b in range(1, 8):
                f.write(np.array([np.nan], "<f8").tobytes())  # a header read as data shows
                f.write(coded(b, 128 * 64 * 64).astype("<f8").tobytes())
        with open(os.path.join(cls.tmp.name, "avg.raw"), "wb") as f:
            f.write(coded(9, 128 * 64 * 64).astype("<f8").tobytes())
        describe(cls.tmp.name)
        cls.geometry = nrrd_geometry()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def check_grid(self, image):
        self.assertEqual(image.GetDimensions(), (128, 64, 64))
        self.assertEqual(image.GetOrigin(), (DELTA, DELTA, DELTA))
        self.assertEqual(image.GetSpacing(), (DELTA, DELTA, DELTA))
        self.assertEqual(
            (image.GetOrigin(), image.GetSpacing(), image.GetDimensions()), self.geometry
        )

    def test_seven_named_arrays(self):
        reader = XDMFReader(FileNames=[os.path.join(self.tmp.name, "avgs.xmf")])
        image = fetch(reader)
        self.check_grid(image)
        data = image.GetPointData()
        self.assertEqual([data.GetArrayName(k) for k in range(data.GetNumberOfArrays())], AVERAGES)
        for b, name in enumerate(AVERAGES, start=1):
            with self.subTest(name=name):
                got = point_array(image, name)
                self.assertTrue(np.array_equal(bits(got), bits(coded(b, 128 * 64 * 64))))
        Delete(reader)

    def test_raw_field(self):
        reader = XDMFReader(FileNames=[os.path.join(self.tmp.name, "avg.xmf")])
        image = fetch(reader)
        self.check_grid(image)
        self.assertTrue(
            np.array_equal(bits(point_array(image, "avg")), bits(coded(9, 128 * 64 * 64)))
        )
        Delete(reader)


class SampleRun(unittest.TestCase):
    """The demo's run: every snapshot and average through the descriptions."""

    def test_every_value_and_time_of_the_demo(self):
        with tempfile.TemporaryDirectory(prefix="paraview_test_") as folder:
            subprocess.run([SAMPLE_RUN, folder], check=True, stdout=subprocess.DEVNULL)
            describe(folder)
            times, snaps = fieldtools.load_series(os.path.join(folder, "vort.dat"))
            reader = XDMFReader(FileNames=[os.path.join(folder, "vort.xmf")])
            self.assertEqual(list(reader.TimestepValues), list(times))
            for n, t in enumerate(times):
                got = point_array(fetch(reader, t), "vorticity")
                self.assertTrue(np.array_equal(bits(got), bits(snaps[n]).ravel()), n + 1)
            Delete(reader)
            fields = fieldtools.load_averages(os.path.join(folder, "avgs.dat")).fields
            reader = XDMFReader(FileNames=[os.path.join(folder, "avgs.xmf")])
            image = fetch(reader)
            for name in AVERAGES:
                got = point_array(image, name)
                self.assertTrue(np.array_equal(bits(got), bits(fields[name]).ravel()), name)
            Delete(reader)


class NetCDF(unittest.TestCase):
    """The NetCDF file of a series and of the averages in ParaView's NetCDF reader."""

    TIMES = [-2.5, 0.5, 1e20]

    def read(self, path):
        # Spherical coordinates, the reader's default, would bend the grid onto a globe.
        return NetCDFReader(FileName=[path], SphericalCoordinates=0, OutputType="Image")

    def test_series_with_its_time_steps(self):
        with tempfile.TemporaryDirectory(prefix="paraview_test_") as folder:
            with open(os.path.join(folder, "vort.dat"), "wb") as f:
                for n, t in enumerate(self.TIMES, start=1):
                    f.write(np.array([t], "<f8").tobytes() + coded(n, 1024 * 1024).tobytes())
            path = os.path.join(folder, "vort.nc")
            fieldtools.write_netcdf(fieldtools.open_series(os.path.join(folder, "vort.dat")), path)
            reader = self.read(path)
            check_series(self, reader, self.TIMES)
            Delete(reader)

    def test_restarted_run_a_step_a_record(self):
        # The times fielddescribe numbers: record n is step n, as in vort.xmf.
        for times, _ in Restarted.CASES:
            with self.subTest(times=times), tempfile.TemporaryDirectory(
                prefix="paraview_test_"
            ) as folder:
                write_series(folder, times)
                path = os.path.join(folder, "vort.nc")
                fieldtools.write_netcdf(fieldtools.open_series(os.path.join(folder, "vort.dat")),
                                        path)
                reader = self.read(path)
                steps = [float(n) for n in range(1, len(times) + 1)]
                # The records' own times are an array of no grid, ahead of vorticity's.
                self.assertEqual(list(reader.GetProperty("DimensionInfo")), ["()", "(j, i)"])
                reader.Dimensions = "(j, i)"
                check_series(self, reader, steps)
                reader.Dimensions = "()"
                for n, t in enumerate(times, start=1):
                    own = point_array(fetch(reader, float(n)), "time")
                    self.assertEqual(bits(own).tolist(), [bits(t)], n)
                Delete(reader)

    def test_averages_on_the_grid_of_avg_nhdr(self):
        with tempfile.TemporaryDirectory(prefix="paraview_test_") as folder:
            with open(os.path.join(folder, "avgs.dat"), "wb") as f:
                for b in range(1, 8):
                    f.write(np.array([np.nan], "<f8").tobytes() + coded(b, 128 * 64 * 64).tobytes())
            path = os.path.join(folder, "avgs.nc")
            fieldtools.write_netcdf(fieldtools.open_averages(os.path.join(folder, "avgs.dat")), path)
            reader = self.read(path)
            image = fetch(reader)
            self.assertEqual(image.GetDimensions(), (128, 64, 64))
            self.assertEqual(
                (image.GetOrigin(), image.GetSpacing(), image.GetDimensions()), nrrd_geometry()
            )
            for b, name in enumerate(AVERAGES, start=1):
                with self.subTest(name=name):
                    got = point_array(image, name)
                    self.assertTrue(np.array_equal(bits(got), bits(coded(b, 128 * 64 * 64))))
            Delete(reader)


if __name__ == "__main__":
    unittest.main(verbosity=2)
