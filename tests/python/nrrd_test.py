"""Opens share/avg.nhdr next to a real avg.raw in a NRRD reader.

    python3 -m pytest tests/python/nrrd_test.py [-k VtkNrrdReader|TeemUnu]

The built sample_run writes a run and the built meanslicer writes avg.raw from
it; the header is copied next to it and read by VTK's vtkNrrdReader (what
ParaView uses) or by teem's unu. Each reader must put grid index k (from 1) at
k * 2pi/64 on every axis, see 128 x 64 x 64 values, name the data "avg" and
give back every value of avg.raw. The teem check needs only the standard
library; each is skipped when its reader is missing.
"""

import array
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from locations import NHDR, program  # noqa: E402

MEANSLICER, SAMPLE_RUN = program("meanslicer"), program("sample_run")
DELTA = 0.09817477042468103  # 2pi/64
SIZES = (128, 64, 64)
RAW_BYTES = 8 * 128 * 64 * 64


class Run:
    tmp = None

    @classmethod
    def make(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="nrrd_test_")
        cls.dir = cls.tmp.name
        subprocess.run([SAMPLE_RUN, cls.dir], check=True, stdout=subprocess.DEVNULL)
        done = subprocess.run([MEANSLICER], cwd=cls.dir, input=b"2\n", stdout=subprocess.DEVNULL)
        if done.returncode != 0:
            raise RuntimeError(f"meanslicer: status {done.returncode}")
        shutil.copy(NHDR, os.path.join(cls.dir, "avg.nhdr"))
        with open(os.path.join(cls.dir, "avg.raw"), "rb") as f:
            cls.raw = f.read()
        assert len(cls.raw) == RAW_BYTES


def setUpModule():
    Run.make()


def tearDownModule():
    Run.tmp.cleanup()


def little_endian_doubles(data):
    values = array.array("d")
    values.frombytes(data)
    if sys.byteorder == "big":
        values.byteswap()
    return values


@unittest.skipUnless(importlib.util.find_spec("vtkmodules"),
                     "VTK for Python not found: install python3-paraview (its VTK)")
class VtkNrrdReader(unittest.TestCase):
    def test_grid_name_and_values(self):
        from vtkmodules.vtkCommonCore import vtkOutputWindow, vtkStringOutputWindow
        from vtkmodules.vtkIOImage import vtkNrrdReader
        from vtkmodules.util.numpy_support import vtk_to_numpy

        # Warnings (an unknown field, a short read) are caught and must not occur.
        messages = vtkStringOutputWindow()
        vtkOutputWindow.SetInstance(messages)
        reader = vtkNrrdReader()
        reader.SetFileName(os.path.join(Run.dir, "avg.nhdr"))
        reader.Update()
        self.assertEqual(messages.GetOutput(), "")
        image = reader.GetOutput()
        self.assertEqual(image.GetOrigin(), (DELTA, DELTA, DELTA))
        self.assertEqual(image.GetSpacing(), (DELTA, DELTA, DELTA))
        self.assertEqual(image.GetDimensions(), SIZES)
        self.assertEqual(image.GetExtent(), (0, 127, 0, 63, 0, 63))
        scalars = image.GetPointData().GetScalars()
        self.assertEqual(scalars.GetName(), "avg")
        self.assertEqual(scalars.GetNumberOfComponents(), 1)
        self.assertEqual(vtk_to_numpy(scalars).astype("<f8").tobytes(), Run.raw)
        # Grid point (x, y, z) from 1 lies at (x, y, z) * 2pi/64 and holds its value.
        for x, y, z in [(1, 1, 1), (128, 64, 64), (10, 20, 30), (100, 3, 64)]:
            with self.subTest(point=(x, y, z)):
                index = (x - 1) + 128 * (y - 1) + 8192 * (z - 1)
                for got, k in zip(image.GetPoint(index), (x, y, z)):
                    self.assertAlmostEqual(got, k * DELTA, delta=1e-13)
                self.assertEqual(image.GetScalarComponentAsDouble(x - 1, y - 1, z - 1, 0),
                                 little_endian_doubles(Run.raw[8 * index:8 * index + 8])[0])


@unittest.skipIf(shutil.which("teem-unu") is None, "teem-unu not found: install teem-apps")
class TeemUnu(unittest.TestCase):
    def unu(self, *args):
        done = subprocess.run(["teem-unu", *args], cwd=Run.dir, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
        return done.stdout

    def test_header_as_teem_reads_it(self):
        # unu save writes the header as teem parsed it, then the data it read.
        out = self.unu("save", "-i", "avg.nhdr", "-f", "nrrd", "-e", "raw", "-en", "little",
                       "-o", "-")
        header, _, data = out.partition(b"\n\n")
        fields = {}
        for line in header.decode().splitlines()[1:]:
            if not line.startswith("#"):
                key, _, value = line.partition(": ")
                fields[key] = value
        self.assertEqual(fields["sizes"], "128 64 64")
        self.assertEqual(fields["type"], "double")
        self.assertEqual(fields["content"], "avg")
        self.assertEqual(fields["kinds"], "domain domain domain")
        origin = [float(v) for v in fields["space origin"].strip("()").split(",")]
        self.assertEqual(origin, [DELTA, DELTA, DELTA])
        directions = [[float(v) for v in d.strip("()").split(",")]
                      for d in fields["space directions"].split()]
        self.assertEqual(directions, [[DELTA, 0, 0], [0, DELTA, 0], [0, 0, DELTA]])
        self.assertNotIn("spacings", fields)  # one way only of giving the spacing
        self.assertEqual(data, Run.raw)

    def test_minmax(self):
        values = little_endian_doubles(Run.raw)
        out = self.unu("minmax", "avg.nhdr").decode().split()
        self.assertEqual((out[0], float(out[1])), ("min:", min(values)))
        self.assertEqual((out[2], float(out[3])), ("max:", max(values)))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
