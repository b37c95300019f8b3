"""Tests of share/fieldtools.py on real outputs of the built programs.

    fieldtools_test.py MODULE_DIR MEANSLICER FIELDSLICER SNAPPICKER SAMPLE_RUN

Two runs are made in a temporary directory: the sample run that SAMPLE_RUN
writes, and a run whose fields this test writes by hand from doubles across the
whole range (random bit patterns, subnormals, the largest double, NaN, the
infinities, negative zero, values whose five-digit rounding carries). Every
loaded plane must equal the input values correctly rounded to five significant
digits (Python's "%.4e"), avg.raw the input bytes, fort.33 the float() of its
own text. The error cases use small files written here.
"""

import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

MODULE_DIR, MEANSLICER, FIELDSLICER, SNAPPICKER, SAMPLE_RUN = map(os.path.abspath, sys.argv[1:6])
sys.path.insert(0, MODULE_DIR)
import fieldtools  # noqa: E402

NX, NY, NZ = 128, 64, 64
N2 = 1024
FIELD_BYTES = 8 * NX * NY * NZ

# Doubles whose five-digit text is hard to get right, placed in every cut.
EDGE_VALUES = [
    0.0, -0.0, np.nan, np.inf, -np.inf,
    5e-324, -5e-324, 1.5e-323, 1e-310, 2.225073858507201e-308, 2.2250738585072014e-308,
    1e-300, -1e-300, 1e308, 1.7976931348623157e308, -1.7976931348623157e308, 9.99995e307,
    0.999995, -0.999995, 0.99999999, 0.099999999, 9.99996e98, 9.99996e-101,
    1e99, 1e100, -1e-99, 1e-100, 1e-101, 1.0452e-124,
    1e22, 9.99995e22, 1e23, 1.2345e27, 1.2345e28, 1e-17, 1.2345e-17, 1e-18, 1.2345e-18,
    123456.0, -2.5, 1.0, 1.03125, 1.03135, 0.1, 3.0, 12345.5, 12346.5,
]


def rounded(values):
    """The doubles read back from five-digit text, by Python's correctly rounded "%.4e"."""
    flat = [float("%.4e" % v) for v in values.ravel().tolist()]
    return np.array(flat).reshape(values.shape)


def extreme_values(rng, count):
    """count doubles: every other one a random bit pattern, the rest ordinary values."""
    values = np.frombuffer(rng.bytes(8 * count), "<f8").copy()
    ordinary = rng.standard_normal(count // 2) * 10.0 ** rng.uniform(-30, 30, count // 2)
    values[1::2] = ordinary
    return values


def run(program, directory, answers):
    done = subprocess.run([program], cwd=directory, input=answers.encode(),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if done.returncode != 0 or done.stderr:
        raise RuntimeError(f"{program} in {directory}: status {done.returncode}, "
                           f"{done.stderr.decode(errors='replace')}")


def field_from(path, offset):
    """A 3D field [z, y, x] read by hand from a binary file at a byte offset."""
    with open(path, "rb") as f:
        f.seek(offset)
        return np.frombuffer(f.read(FIELD_BYTES), "<f8").reshape(NZ, NY, NX)


class Runs:
    """The two run directories, made once for all tests."""
    tmp = None

    @classmethod
    def make(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="fieldtools_test_")
        cls.sample = os.path.join(cls.tmp.name, "sample")
        os.mkdir(cls.sample)
        subprocess.run([SAMPLE_RUN, cls.sample], check=True, stdout=subprocess.DEVNULL)
        run(MEANSLICER, cls.sample, "2\n")
        run(FIELDSLICER, cls.sample, "rho.dat\n2\n")
        run(SNAPPICKER, cls.sample, "6\n")
        cls.sample_avg = field_from(os.path.join(cls.sample, "avgs.dat"), 8 + (FIELD_BYTES + 8))
        cls.sample_rho = field_from(os.path.join(cls.sample, "rho.dat"), 0)
        record = 8 + 8 * N2 * N2
        with open(os.path.join(cls.sample, "vort.dat"), "rb") as f:
            f.seek(5 * record + 8)
            cls.sample_vort = np.frombuffer(f.read(8 * N2 * N2), "<f8").reshape(N2, N2)

        rng = np.random.default_rng(20261218)
        field = extreme_values(rng, NX * NY * NZ).reshape(NZ, NY, NX)
        edge = np.array(EDGE_VALUES)
        count = len(edge)
        field[31, 0, :count] = edge   # avg_xy, rho_xy: plane z = 32, row y = 1
        field[2, 31, :count] = edge   # avg_xz: plane y = 32, row z = 3
        field[:count, 5, 63] = edge   # avg_yz: plane x = 64, value y = 6
        field[4, 15, :count] = edge   # rho_xz of another field: plane y = 16
        field[:count, 9, 31] = edge   # rho_yz of another field: plane x = 32
        vort = extreme_values(rng, N2 * N2).reshape(N2, N2)
        vort[0, :count] = edge
        vort[N2 - 1, N2 - count:] = edge
        cls.extreme = os.path.join(cls.tmp.name, "extreme")
        os.mkdir(cls.extreme)
        with open(os.path.join(cls.extreme, "avgs.dat"), "wb") as f:
            np.array([1.0], "<f8").tofile(f)
            field.astype("<f8").tofile(f)
        field.astype("<f8").tofile(os.path.join(cls.extreme, "rho.dat"))
        with open(os.path.join(cls.extreme, "vort.dat"), "wb") as f:
            np.array([0.5], "<f8").tofile(f)
            vort.astype("<f8").tofile(f)
        run(MEANSLICER, cls.extreme, "1\n")
        run(FIELDSLICER, cls.extreme, "rho.dat\n2\n")
        run(SNAPPICKER, cls.extreme, "1\n")
        cls.extreme_field = field
        cls.extreme_vort = vort


def setUpModule():
    Runs.make()


def tearDownModule():
    Runs.tmp.cleanup()


class LoadsRealOutputs(unittest.TestCase):
    def assert_same_doubles(self, got, want):
        """Equal bit for bit (all NaNs taken as the one NaN that float('nan') gives)."""
        self.assertEqual(got.dtype, np.float64)
        self.assertEqual(got.shape, want.shape)
        want = np.where(np.isnan(want), np.nan, want)
        differ = np.flatnonzero(got.astype("<f8").view("<u8") != want.astype("<f8").view("<u8"))
        if len(differ):
            i = np.unravel_index(differ[0], got.shape)
            self.fail(f"{len(differ)} values differ; first at {i}: got {got[i]!r}, "
                      f"want {want[i]!r}")

    def test_planes_are_the_fields_rounded_to_five_digits(self):
        for name, directory, field in [("sample", Runs.sample, None),
                                       ("extreme", Runs.extreme, Runs.extreme_field)]:
            avg = Runs.sample_avg if field is None else field
            rho = Runs.sample_rho if field is None else field
            vort = Runs.sample_vort if field is None else Runs.extreme_vort
            cuts = {
                "avg_xy.dat": avg[31, :, :],   # rows y, values x
                "avg_xz.dat": avg[:, 31, :],   # rows z, values x
                "avg_yz.dat": avg[:, :, 63],   # rows z, values y
                "rho_xy.dat": rho[31, :, :],
                "rho_xz.dat": rho[:, 15, :],
                "rho_yz.dat": rho[:, :, 31],
                "vort_a.dat": vort,            # rows j, values i
            }
            for file, values in cuts.items():
                with self.subTest(run=name, file=file):
                    got = fieldtools.load_plane(os.path.join(directory, file))
                    self.assert_same_doubles(got, rounded(values))

    def test_extreme_run_has_three_digit_exponents_and_specials(self):
        # Guards the test itself: the hard forms really are in the files read.
        with open(os.path.join(Runs.extreme, "avg_xy.dat"), "rb") as f:
            text = f.read()
        for form in [b"  0.49407-323\n", b"  0.17977+309\n", b" -0.00000E+00\n",
                     b"          NaN\n", b"    -Infinity\n", b"  0.10000E+01\n"]:
            self.assertIn(form, text)

    def test_raw_field_is_the_input_bytes(self):
        for directory, want in [(Runs.sample, Runs.sample_avg), (Runs.extreme, Runs.extreme_field)]:
            with self.subTest(run=directory):
                got = fieldtools.load_raw(os.path.join(directory, "avg.raw"))
                self.assertEqual(got.shape, (NZ, NY, NX))
                self.assertEqual(got.tobytes(), want.astype("<f8").tobytes())

    def test_profile_is_the_float_of_each_number(self):
        for directory in [Runs.sample, Runs.extreme]:
            with self.subTest(run=directory):
                path = os.path.join(directory, "fort.33")
                with open(path) as f:
                    want = np.array([[float(item) for item in line.split()] for line in f])
                got = fieldtools.load_profile(path)
                self.assertEqual(got.shape, (62, 4))
                self.assert_same_doubles(got, want)
        # The sample profile's first column is the y coordinate of levels 2..63.
        sample = fieldtools.load_profile(os.path.join(Runs.sample, "fort.33"))
        self.assertEqual(sample[0, 0], 0.19634954084936207)


VALUE = b"  0.10000E+01\n"
SEPARATOR = b"            \n"


class RejectsFilesOfAnotherForm(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="fieldtools_errors_")
        self.addCleanup(self.tmp.cleanup)

    def assert_rejected(self, load, data, line, words):
        path = os.path.join(self.tmp.name, "case.dat")
        with open(path, "wb") as f:
            f.write(data)
        with self.assertRaises(fieldtools.FieldFileError) as caught:
            load(path)
        self.assertIsInstance(caught.exception, ValueError)
        message = str(caught.exception)
        where = path if line is None else f"{path}: line {line}:"
        self.assertTrue(message.startswith(where), message)
        self.assertIn(words, message)
        self.assertEqual(caught.exception.line, line)

    def test_plane_faults_name_the_line(self):
        row = VALUE * 3 + SEPARATOR
        cases = [
            ("torn last row", row + VALUE * 3, 7, "ends inside row 2"),
            ("no separator at all", VALUE * 2, 2, "ends inside row 1"),
            ("shorter second row", row + VALUE * 2 + SEPARATOR, 7, "row 2 has 2 values"),
            ("longer second row", row + VALUE * 4 + SEPARATOR, 8, "more values"),
            ("empty row", SEPARATOR + row, 1, "no values"),
            ("line of another width", row + VALUE + b"  0.1000E+01\n" + VALUE + SEPARATOR, 6,
             "12 characters"),
            ("Windows line ends", row.replace(b"\n", b"\r\n"), 1, "14 characters"),
            ("bad digit", row + VALUE + b"  0.1a000E+01\n" + VALUE + SEPARATOR, 6, "not a value"),
            ("bad exponent", VALUE + b"  0.10000X+01\n" + VALUE + SEPARATOR, 2, "not a value"),
            ("NaN not right-justified", b" NaN         \n" + SEPARATOR, 1, "not a value"),
            ("no newline at the end", row + VALUE * 3 + SEPARATOR[:-1], 8, "no newline"),
            ("empty file", b"", 1, "empty"),
        ]
        for name, data, line, words in cases:
            with self.subTest(name):
                self.assert_rejected(fieldtools.load_plane, data, line, words)

    def test_plane_of_hand_written_lines(self):
        # The forms the programs write, read by a file built here.
        lines = [b"  0.12346E+06", b" -0.25000E+01", b" -0.00000E+00", b"  0.10452-124",
                 b"  0.17977+309", b"  0.49407-323", b"          NaN", b"     Infinity",
                 b"    -Infinity"]
        path = os.path.join(self.tmp.name, "plane.dat")
        with open(path, "wb") as f:
            f.write(b"\n".join(lines[:3]) + b"\n" + SEPARATOR)
            f.write(b"\n".join(lines[3:6]) + b"\n" + SEPARATOR)
            f.write(b"\n".join(lines[6:]) + b"\n" + SEPARATOR)
        got = fieldtools.load_plane(path)
        want = np.array([[123460.0, -2.5, -0.0], [1.0452e-125, 1.7977e308, 4.9407e-324],
                         [np.nan, np.inf, -np.inf]])
        self.assertEqual(got.tobytes(), want.tobytes())

    def test_profile_faults_name_the_line(self):
        good = b" 0.19634954084936207 -1 2.9405461271281e-05 NaN\n"
        cases = [
            ("61 lines", good * 61, 62, "61 lines, 62 expected"),
            ("63 lines", good * 63, 63, "more than 62"),
            ("three numbers", good * 4 + b" 1 2 3\n" + good * 57, 5, "4 numbers"),
            ("two blanks", good + b" 1  2 3 4\n" + good * 60, 2, "4 numbers"),
            ("no leading blank", b"1 2 3 4\n" + good * 61, 1, "4 numbers"),
            ("lowercase inf", good * 9 + b" 1 2 3 inf\n" + good * 52, 10, "not a number"),
            ("decimal comma", good * 9 + b" 1 2,5 3 4\n" + good * 52, 10, "not a number"),
            ("torn last line", good * 61 + good[:-1], 62, "no newline"),
        ]
        for name, data, line, words in cases:
            with self.subTest(name):
                self.assert_rejected(fieldtools.load_profile, data, line, words)

    def test_profile_reads_the_special_words(self):
        path = os.path.join(self.tmp.name, "fort.33")
        with open(path, "wb") as f:
            f.write(b" 3 -0 Infinity -Infinity\n" * 61 + b" 5e-324 1.7976931348623157e+308 NaN 0\n")
        got = fieldtools.load_profile(path)
        self.assertEqual(got[0].tobytes(), np.array([3.0, -0.0, np.inf, -np.inf]).tobytes())
        self.assertEqual(got[61, :2].tobytes(), np.array([5e-324, 1.7976931348623157e308]).tobytes())
        self.assertTrue(np.isnan(got[61, 2]))

    def test_raw_of_another_size(self):
        for size in [0, FIELD_BYTES - 1, FIELD_BYTES + 8]:
            with self.subTest(size=size):
                self.assert_rejected(fieldtools.load_raw, bytes(size), None,
                                     f"{size} bytes, {FIELD_BYTES} expected")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
