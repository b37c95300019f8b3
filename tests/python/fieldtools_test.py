"""Tests of the package share/fieldtools/ on real outputs of the built programs.

    python3 -m pytest tests/python/fieldtools_test.py

Two runs are made in a temporary directory: the sample run that SAMPLE_RUN
writes, and a run whose files this test writes by hand from doubles across the
whole range (random bit patterns, subnormals, the largest double, NaN with
payloads, the infinities, negative zero, values whose five-digit rounding
carries), headers and times included. Every loaded plane must equal the input
values correctly rounded to five significant digits (Python's "%.4e"), avg.raw
and the binary inputs the input bytes, fort.33 the float() of its own text, a
snapshot's time what snappicker prints. The shared table of value texts
(tests/value_texts.txt) is read through a plane file; the error cases use small
files written here.
"""

import mmap
import os
import pathlib
import re
import resource
import subprocess
import sys
import tempfile
import unittest
import warnings
from concurrent.futures import ThreadPoolExecutor
from fractions import Fraction

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from locations import program  # noqa: E402
import fieldtools  # noqa: E402

MEANSLICER, FIELDSLICER, SNAPPICKER, SAMPLE_RUN = map(
    program, ("meanslicer", "fieldslicer", "snappicker", "sample_run"))

VALUE_TEXTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "value_texts.txt")

NX, NY, NZ = 128, 64, 64
N2 = 1024
FIELD_BYTES = 8 * NX * NY * NZ   # 4194304
BLOCK_BYTES = 8 + FIELD_BYTES    # 4194312, one block of avgs.dat
RECORD_BYTES = 8 + 8 * N2 * N2   # 8388616, one record of vort.dat
LARGEST = 1.7976931348623157e308
NAMES = ["rho", "U", "V", "W", "Vrms", "Wrms", "Urms"]


def double(bits):
    """The double of a 64-bit pattern, such as a NaN with a payload."""
    return float(np.array([bits], "<u8").view("<f8")[0])


# Headers of the hand-made avgs.dat's seven blocks and times of its vort.dat's records.
EDGE_HEADERS = [double(0x7FF4000000000123), -0.0, 5e-324, LARGEST, -LARGEST, np.inf,
                double(0xFFF80000000ABCDE)]
EDGE_TIMES = [double(0xFFF0000000000001), -5e-324, -LARGEST, np.inf]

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
    """The doubles read back from five-digit text, by Python's correctly rounded "%.4e".

    The largest doubles round to 1.7977e308, beyond the largest double, whose
    nearest double is the largest one, not infinity.
    """
    flat = np.array([float("%.4e" % v) for v in values.ravel().tolist()])
    finite = np.isfinite(values.ravel())
    beyond = finite & np.isinf(flat)
    flat[beyond] = np.copysign(LARGEST, flat[beyond])
    return flat.reshape(values.shape)


_rounded_records = {}


def rounded_record(key, values):
    """rounded(values), computed once for each key (it takes a second for a snapshot)."""
    if key not in _rounded_records:
        _rounded_records[key] = rounded(values)
    return _rounded_records[key]


def bits(values):
    """The 64-bit patterns of doubles, to compare them bit for bit, NaN payloads included."""
    return np.ascontiguousarray(values, "<f8").view("<u8")


def extreme_values(rng, count):
    """count doubles: every other one a random bit pattern, the rest ordinary values."""
    values = np.frombuffer(rng.bytes(8 * count), "<f8").copy()
    ordinary = rng.standard_normal(count // 2) * 10.0 ** rng.uniform(-30, 30, count // 2)
    values[1::2] = ordinary
    return values


def run(program, directory, answers):
    """Runs program in directory with the answers; returns its standard output."""
    done = subprocess.run([program], cwd=directory, input=answers.encode(),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if done.returncode != 0 or done.stderr:
        raise RuntimeError(f"{program} in {directory}: status {done.returncode}, "
                           f"{done.stderr.decode(errors='replace')}")
    return done.stdout.decode()


def run_each(program, directory, input_name, answers):
    """Runs program once for each answer, four at a time, each in a folder of its own
    (directory/PROGRAM_1, directory/PROGRAM_2, ...) with a link to directory/input_name;
    returns the folders and the standard outputs."""
    folders = []
    for n in range(1, len(answers) + 1):
        folder = os.path.join(directory, f"{os.path.basename(program)}_{n}")
        os.mkdir(folder)
        os.symlink(os.path.join("..", input_name), os.path.join(folder, input_name))
        folders.append(folder)
    with ThreadPoolExecutor(4) as pool:
        outputs = list(pool.map(lambda job: run(program, *job), zip(folders, answers)))
    return folders, outputs


def printed_time(output):
    """The time that snappicker printed, read back as a double."""
    return float(re.search(r"^ time = (\S+)$", output, re.MULTILINE).group(1))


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
        # The sample run's blocks, headers, records and times, read by hand.
        avgs = os.path.join(cls.sample, "avgs.dat")
        cls.sample_blocks = [field_from(avgs, b * BLOCK_BYTES + 8) for b in range(7)]
        with open(avgs, "rb") as f:
            cls.sample_headers = [np.frombuffer(f.read(BLOCK_BYTES)[:8], "<f8")[0] for _ in range(7)]
        cls.sample_records = []
        cls.sample_times = []
        with open(os.path.join(cls.sample, "vort.dat"), "rb") as f:
            while record := f.read(RECORD_BYTES):
                cls.sample_times.append(np.frombuffer(record[:8], "<f8")[0])
                cls.sample_records.append(np.frombuffer(record[8:], "<f8").reshape(N2, N2))
        cls.sample_vort = cls.sample_records[5]

        rng = np.random.default_rng(20261218)
        field = extreme_values(rng, NX * NY * NZ).reshape(NZ, NY, NX)
        edge = np.array(EDGE_VALUES)
        count = len(edge)
        field[31, 0, :count] = edge   # avg_xy, rho_xy: plane z = 32, row y = 1
        field[2, 31, :count] = edge   # avg_xz: plane y = 32, row z = 3
        field[:count, 5, 63] = edge   # avg_yz: plane x = 64, value y = 6
        field[4, 15, :count] = edge   # rho_xz of another field: plane y = 16
        field[:count, 9, 31] = edge   # rho_yz of another field: plane x = 32
        # Blocks 2..7 of avgs.dat: more fields of random bit patterns and ordinary values.
        blocks = [field] + [extreme_values(rng, NX * NY * NZ).reshape(NZ, NY, NX)
                            for _ in range(6)]
        vort = extreme_values(rng, N2 * N2).reshape(N2, N2)
        vort[0, :count] = edge
        vort[N2 - 1, N2 - count:] = edge
        records = [vort] + [extreme_values(rng, N2 * N2).reshape(N2, N2)
                            for _ in range(len(EDGE_TIMES) - 1)]
        for record in records[1:]:
            record[N2 // 2, :count] = edge
        cls.extreme = os.path.join(cls.tmp.name, "extreme")
        os.mkdir(cls.extreme)
        with open(os.path.join(cls.extreme, "avgs.dat"), "wb") as f:
            for header, block in zip(EDGE_HEADERS, blocks):
                f.write(np.array([header], "<f8").tobytes() + block.astype("<f8").tobytes())
        field.astype("<f8").tofile(os.path.join(cls.extreme, "rho.dat"))
        with open(os.path.join(cls.extreme, "vort.dat"), "wb") as f:
            for time, record in zip(EDGE_TIMES, records):
                f.write(np.array([time], "<f8").tobytes() + record.astype("<f8").tobytes())
        run(MEANSLICER, cls.extreme, "1\n")
        run(FIELDSLICER, cls.extreme, "rho.dat\n2\n")
        run(SNAPPICKER, cls.extreme, "1\n")
        cls.extreme_field = field
        cls.extreme_vort = vort
        cls.extreme_blocks = blocks
        cls.extreme_records = records

        # meanslicer for every block and snappicker for every snapshot, each in
        # a folder of its own: their outputs have fixed names.
        cls.block_folders = {}
        cls.snapshot_runs = {}
        for directory, snapshots in [(cls.sample, len(cls.sample_records)),
                                     (cls.extreme, len(records))]:
            cls.block_folders[directory], _ = run_each(
                MEANSLICER, directory, "avgs.dat", [f"{b}\n" for b in range(1, 8)])
            cls.snapshot_runs[directory] = run_each(
                SNAPPICKER, directory, "vort.dat", [f"{n}\n" for n in range(1, snapshots + 1)])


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
                    want = (rounded_record((name, 6 if field is None else 1), values)
                            if file == "vort_a.dat" else rounded(values))
                    self.assert_same_doubles(got, want)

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

    def test_series_is_the_file_mapped(self):
        # Snapshots whose vort_a.dat is compared (each takes a second to round).
        for name, directory, records, times, planes in [
                ("sample", Runs.sample, Runs.sample_records, Runs.sample_times, [1, 6, 12]),
                ("extreme", Runs.extreme, Runs.extreme_records, EDGE_TIMES, [1, 2, 3, 4])]:
            with self.subTest(run=name):
                series = fieldtools.load_series(os.path.join(directory, "vort.dat"))
                got_times, values = series
                self.assertIs(got_times, series.times)
                self.assertIs(values, series.values)
                self.assertEqual(got_times.dtype, np.float64)
                self.assertEqual(bits(got_times).tolist(), bits(times).tolist())
                self.assertEqual(values.shape, (len(records), N2, N2))
                self.assertEqual(values.dtype, np.dtype("<f8"))
                self.assertFalse(values.flags.writeable)
                self.assertTrue(is_mapped(values), "the snapshots are not a view of the file")
                for n, record in enumerate(records, start=1):
                    self.assertEqual(values[n - 1].tobytes(), record.astype("<f8").tobytes(),
                                     f"snapshot {n}")
            folders, outputs = Runs.snapshot_runs[directory]
            self.assertEqual(len(outputs), len(records))
            for n, (folder, output) in enumerate(zip(folders, outputs), start=1):
                with self.subTest(run=name, snapshot=n):
                    # snappicker prints the shortest text that reads back as the time.
                    printed, time = printed_time(output), got_times[n - 1]
                    if np.isnan(time):
                        self.assertTrue(np.isnan(printed), output)
                    else:
                        self.assertEqual(bits(printed).tolist(), bits(time).tolist(), output)
                    if n in planes:
                        got = fieldtools.load_plane(os.path.join(folder, "vort_a.dat"))
                        self.assert_same_doubles(got, rounded_record((name, n), values[n - 1]))

    def test_averages_are_the_blocks_bit_for_bit(self):
        for name, directory, blocks, headers in [
                ("sample", Runs.sample, Runs.sample_blocks, Runs.sample_headers),
                ("extreme", Runs.extreme, Runs.extreme_blocks, EDGE_HEADERS)]:
            averages = fieldtools.load_averages(os.path.join(directory, "avgs.dat"))
            fields, got_headers = averages
            self.assertEqual(list(fields), NAMES)
            self.assertEqual(list(got_headers), NAMES)
            self.assertEqual(list(fieldtools.AVERAGES), NAMES)
            for b, field_name in enumerate(NAMES):
                with self.subTest(run=name, block=b + 1, field=field_name):
                    got = fields[field_name]
                    self.assertEqual(got.dtype, np.float64)
                    self.assertEqual(got.shape, (NZ, NY, NX))
                    self.assertEqual(got.tobytes(), blocks[b].astype("<f8").tobytes())
                    raw = os.path.join(Runs.block_folders[directory][b], "avg.raw")
                    with open(raw, "rb") as f:
                        self.assertEqual(got.tobytes(), f.read(), "not what meanslicer wrote")
                    self.assertIsInstance(got_headers[field_name], float)
                    self.assertEqual(bits(got_headers[field_name]).tolist(),
                                     bits(headers[b]).tolist())

    def test_field_is_the_file_bit_for_bit(self):
        for directory, want in [(Runs.sample, Runs.sample_rho), (Runs.extreme, Runs.extreme_field)]:
            with self.subTest(run=directory):
                got = fieldtools.load_field(os.path.join(directory, "rho.dat"))
                self.assertEqual(got.dtype, np.float64)
                self.assertEqual(got.shape, (NZ, NY, NX))
                self.assertEqual(got.tobytes(), want.astype("<f8").tobytes())


def is_mapped(array):
    """Whether array is a view of a memory map."""
    while array is not None:
        if isinstance(array, mmap.mmap):
            return True
        array = getattr(array, "base", None)
    return False


def nearest_double(text):
    """The double nearest to the decimal a 12-character field states (NaN and the
    infinities as such), by exact rational arithmetic: 0.17977+309 lies beyond
    the largest double, which is then the nearest."""
    text = text.strip()
    if text in ("NaN", "Infinity", "-Infinity"):
        return float(text)
    sign, digits, two, three = re.fullmatch(
        r"(-?)0\.([0-9]{5})(?:E([+-][0-9]{2})|([+-][0-9]{3}))", text).groups()
    exact = Fraction(int(digits)) * Fraction(10) ** (int(two or three) - 5)
    try:
        value = float(exact)  # correctly rounded
    except OverflowError:
        value = LARGEST
    return -value if sign else value


class ReadsTheSharedValueTexts(unittest.TestCase):
    def test_each_text_reads_as_the_nearest_double(self):
        with open(VALUE_TEXTS, "rb") as f:
            fields = [line.rstrip(b"\n") for line in f if not line.startswith(b"#")]
        self.assertGreater(len(fields), 30)
        with tempfile.TemporaryDirectory(prefix="fieldtools_texts_") as tmp:
            path = os.path.join(tmp, "texts.dat")
            with open(path, "wb") as f:
                f.write(b"".join(b" " + field + b"\n" for field in fields) + SEPARATOR)
            got = fieldtools.load_plane(path)
        self.assertEqual(got.shape, (1, len(fields)))
        for field, value in zip(fields, got[0]):
            with self.subTest(text=field.decode()):
                self.assertEqual(len(field), 12)
                want = nearest_double(field.decode())
                if np.isnan(want):
                    self.assertTrue(np.isnan(value))
                else:
                    self.assertEqual(bits(value).tolist(), bits(want).tolist(),
                                     f"{value!r}, want {want!r}")


VALUE = b"  0.10000E+01\n"
SEPARATOR = b"            \n"


def plane(rows, per_row):
    """A plane text file of rows rows of per_row ones."""
    return (VALUE * per_row + SEPARATOR) * rows


def sparse_file(path, size, pieces=()):
    """A file of size bytes, zero but for the (offset, bytes) pieces, written without its zeros."""
    with open(path, "wb") as f:
        for offset, data in pieces:
            f.seek(offset)
            f.write(data)
        f.truncate(size)


class RejectsFilesOfAnotherForm(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="fieldtools_errors_")
        self.addCleanup(self.tmp.cleanup)

    def assert_rejected(self, load, data, line, words, name="case.dat"):
        path = os.path.join(self.tmp.name, name)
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
            ("separator lines only", SEPARATOR * 2, 1, "row 1 has no values"),
            # Only 0.17977+309 is written for a finite value beyond the largest double.
            ("beyond the largest double", row + VALUE + b"  0.17978+309\n" + VALUE + SEPARATOR, 6,
             "0.17978+309 is beyond the largest double"),
            ("far beyond it", b" -0.10000+999\n" + SEPARATOR, 1, "-0.10000+999 is beyond"),
            # The largest doubles' text is a value like any other: the fault is found after it.
            ("torn after the largest text", b"  0.17977+309\n -0.17977+309\n" + VALUE + SEPARATOR
             + VALUE * 2, 6, "ends inside row 2: no separator line after its 2 values"),
        ]
        for name, data, line, words in cases:
            with self.subTest(name):
                self.assert_rejected(fieldtools.load_plane, data, line, words)
        # One value is one value, not "1 values".
        path = os.path.join(self.tmp.name, "one.dat")
        with open(path, "wb") as f:
            f.write(row + VALUE)
        with self.assertRaises(fieldtools.FieldFileError) as caught:
            fieldtools.load_plane(path)
        self.assertEqual(caught.exception.reason,
                         "the file ends inside row 2: no separator line after its 1 value")

    def test_planes_of_known_names_have_their_shape(self):
        cases = [
            # A run killed after 40 rows: 40 * 129 lines.
            ("avg_xy.dat", plane(40, 128), 5161,
             "the file ends after row 40 of 64 (a file named avg_xy.dat has 64 rows of 128 "
             "values); was its run cut short?"),
            ("rho_xz.dat", plane(65, 128), 8257, "row 65 is one row too many"),
            ("avg_yz.dat", plane(64, 128), 65, "row 1 has more than 64 values"),
            ("rho_xy.dat", plane(64, 64), 65,
             "row 1 has 64 values (a file named rho_xy.dat has 64 rows of 128 values)"),
            ("avg_xz.dat", plane(64, 127), 128, "row 1 has 127 values"),
            # Not a whole number of rows, so found line by line: 64 * 65 + 1.
            ("rho_yz.dat", plane(64, 64) + VALUE, 4161, "row 65 is one row too many"),
            ("avg_yz.dat", plane(10, 64) + VALUE * 3, 653, "ends inside row 11"),
            ("avg_xy.dat", SEPARATOR * 2, 1, "row 1 has no values"),
            ("vort_a.dat", plane(1023, 1024), 1048576, "ends after row 1023 of 1024"),
            ("vort_a_00012.dat", plane(1, 1024), 1026,
             "ends after row 1 of 1024 (a file named vort_a_00012.dat has 1024 rows"),
            ("vort_a_99999.dat", plane(1024, 1023), 1024, "row 1 has 1023 values"),
        ]
        for name, data, line, words in cases:
            with self.subTest(name, lines=data.count(b"\n")):
                self.assert_rejected(fieldtools.load_plane, data, line, words, name)

    def test_shape_of_other_names(self):
        def loaded(name, data, **shape):
            path = os.path.join(self.tmp.name, name)
            with open(path, "wb") as f:
                f.write(data)
            return fieldtools.load_plane(path, **shape).shape

        # Other names: any number of rows of any one length.
        self.assertEqual(loaded("vort_a_0012.dat", plane(3, 2)), (3, 2))
        self.assertEqual(loaded("vort_a_000012.dat", plane(3, 2)), (3, 2))
        self.assertEqual(loaded("vort_a_00001.dat.bak", plane(3, 2)), (3, 2))
        self.assertEqual(loaded("my_avg_xy.dat", plane(1, 5)), (1, 5))
        # A shape given is checked, for any name, and wins over the name's.
        self.assertEqual(loaded("case.dat", plane(3, 2), shape=(3, 2)), (3, 2))
        self.assertEqual(loaded("avg_xy.dat", plane(2, 2), shape=[2, 2]), (2, 2))
        self.assert_rejected(lambda path: fieldtools.load_plane(path, shape=(3, 2)), plane(2, 2),
                             7, "the file ends after row 2 of 3 (3 rows of 2 values expected)")
        self.assert_rejected(lambda path: fieldtools.load_plane(path, shape=(64, 128)),
                             plane(64, 64), 65,
                             "row 1 has 64 values (64 rows of 128 values expected)", "avg_yz.dat")
        # A path object names the file as a string does.
        path = os.path.join(self.tmp.name, "rho_yz.dat")
        with open(path, "wb") as f:
            f.write(plane(63, 64))
        with self.assertRaises(fieldtools.FieldFileError) as caught:
            fieldtools.load_plane(pathlib.Path(path))
        self.assertEqual(caught.exception.line, 4096)
        for shape in [(0, 2), (2, 0), (2.0, 2), (2, 2, 2), 2]:
            with self.subTest(shape=shape), self.assertRaises(ValueError) as caught:
                fieldtools.load_plane(path, shape=shape)
            self.assertNotIsInstance(caught.exception, fieldtools.FieldFileError)

    def test_binary_files_of_another_size(self):
        cases = [
            (fieldtools.load_series, RECORD_BYTES - 1,
             "8388615 bytes is not a whole number of 8388616-byte records: "
             "the file holds 0 whole records and 8388615 bytes more"),
            (fieldtools.load_averages, 7 * BLOCK_BYTES - 8,
             "29360176 bytes is not a whole number of 4194312-byte blocks: "
             "the file holds 6 whole blocks and 4194304 bytes more"),
            (fieldtools.load_averages, 6 * BLOCK_BYTES,
             "25165872 bytes: the file holds 6 whole blocks of 4194312 bytes, 7 expected"),
            (fieldtools.load_averages, 0, "0 bytes: the file holds 0 whole blocks"),
            (fieldtools.load_field, 0, "0 bytes, shorter than one field of 4194304 bytes"),
            (fieldtools.load_field, FIELD_BYTES - 8,
             "4194296 bytes, shorter than one field of 4194304 bytes"),
        ]
        path = os.path.join(self.tmp.name, "case.dat")
        for load, size, words in cases:
            with self.subTest(load=load.__name__, size=size):
                sparse_file(path, size)
                with self.assertRaises(fieldtools.FieldFileError) as caught:
                    load(path)
                self.assertIsInstance(caught.exception, ValueError)
                self.assertTrue(str(caught.exception).startswith(f"{path}: "), caught.exception)
                self.assertIn(words, str(caught.exception))
                self.assertIsNone(caught.exception.line)

    def test_longer_binary_files_give_what_the_programs_read(self):
        path = os.path.join(self.tmp.name, "case.dat")
        # A field that holds its own indices, then a surplus.
        z, y, x = np.meshgrid(np.arange(1, NZ + 1), np.arange(1, NY + 1), np.arange(1, NX + 1),
                              indexing="ij")
        field = (x + 1000 * y + 1000000 * z).astype("<f8")
        for surplus, words in [(8, "surplus of 8 bytes"), (1, "surplus of 1 byte,")]:
            with self.subTest(surplus=surplus):
                with open(path, "wb") as f:
                    f.write(field.tobytes() + b"\xff" * surplus)
                with self.assertWarns(fieldtools.FieldFileWarning) as caught:
                    got = fieldtools.load_field(path)
                self.assertEqual(got.tobytes(), field.tobytes())
                self.assertEqual(got[1, 2, 3], 4 + 3000 + 2000000.0)
                message = str(caught.warning)
                self.assertTrue(message.startswith(f"{path}: {FIELD_BYTES + surplus} bytes"),
                                message)
                self.assertIn(words, message)
        # avgs.dat of more blocks: block b's header is b, its value at x = b is -b.
        for blocks, words in [
                (8, "8 blocks; block 8, beyond the seven named ones, is not loaded"),
                (9, "9 blocks; blocks 8 to 9, beyond the seven named ones, are not loaded")]:
            with self.subTest(blocks=blocks):
                pieces = [((b - 1) * BLOCK_BYTES, np.array([b, 0.0], "<f8").tobytes())
                          for b in range(1, blocks + 1)]
                pieces += [((b - 1) * BLOCK_BYTES + 8 * b, np.array([-b], "<f8").tobytes())
                           for b in range(1, blocks + 1)]
                sparse_file(path, blocks * BLOCK_BYTES, pieces)
                with self.assertWarns(fieldtools.FieldFileWarning) as caught:
                    fields, headers = fieldtools.load_averages(path)
                self.assertEqual(str(caught.warning), f"{path}: {words}")
                self.assertEqual(list(headers.values()), [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0])
                for b, name in enumerate(NAMES, start=1):
                    self.assertEqual(fields[name][0, 0, b - 1], -b, name)
                    self.assertEqual(np.count_nonzero(fields[name]), 1, name)
        # No warning for exactly seven blocks and exactly one field.
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            sparse_file(path, 7 * BLOCK_BYTES)
            fieldtools.load_averages(path)
            sparse_file(path, FIELD_BYTES)
            fieldtools.load_field(path)

    def test_partial_last_record_or_block_is_left_out_with_a_warning(self):
        # A run still writing: its whole records (time n, last value -n) and some
        # bytes of the next; avgs.dat with a partial block after its whole ones.
        path = os.path.join(self.tmp.name, "vort.dat")
        for records, rest in [(1, 1), (3, 8), (2, RECORD_BYTES - 1)]:
            with self.subTest(records=records, rest=rest):
                size = records * RECORD_BYTES + rest
                sparse_file(path, size, [(r * RECORD_BYTES, np.array([r + 1], "<f8").tobytes())
                                         for r in range(records + 1)]
                            + [((r + 1) * RECORD_BYTES - 8, np.array([-(r + 1)], "<f8").tobytes())
                               for r in range(records)])
                with self.assertWarns(fieldtools.PartialRecordWarning) as caught:
                    times, values = fieldtools.load_series(path)
                self.assertEqual(str(caught.warning),
                                 f"{path}: {size} bytes is not a whole number of 8388616-byte "
                                 f"records: the file holds {records} whole record"
                                 f"{'' if records == 1 else 's'} and {rest} byte"
                                 f"{'' if rest == 1 else 's'} more; the partial last record (of "
                                 f"a run still writing it, or cut short) is left out")
                self.assertEqual(caught.filename, __file__)  # the caller's line
                self.assertTrue(issubclass(fieldtools.PartialRecordWarning,
                                           fieldtools.FieldFileWarning))
                self.assertEqual(list(times), [float(r + 1) for r in range(records)])
                self.assertEqual(list(values[:, -1, -1]), [-float(r + 1) for r in range(records)])
        path = os.path.join(self.tmp.name, "avgs.dat")
        sparse_file(path, 8 * BLOCK_BYTES + 1,
                    [(b * BLOCK_BYTES, np.array([b + 1], "<f8").tobytes()) for b in range(9)])
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            fields, headers = fieldtools.load_averages(path)
        self.assertEqual([str(w.message) for w in caught], [
            f"{path}: 33554497 bytes is not a whole number of 4194312-byte blocks: the file holds "
            f"8 whole blocks and 1 byte more; the partial last block is not loaded",
            f"{path}: 8 blocks; block 8, beyond the seven named ones, is not loaded"])
        self.assertEqual(list(headers.values()), [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0])

    def test_empty_series_has_no_records(self):
        path = os.path.join(self.tmp.name, "vort.dat")
        sparse_file(path, 0)
        times, values = fieldtools.load_series(path)
        self.assertEqual(times.shape, (0,))
        self.assertEqual(values.shape, (0, N2, N2))
        self.assertFalse(values.flags.writeable)

    def test_long_series_is_mapped_not_read(self):
        # 1000 records, 8.4 GB, that take no room on disk: the time of the last and its
        # last value. Reading them would take seconds and gigabytes of memory.
        path = os.path.join(self.tmp.name, "vort.dat")
        last = 999 * RECORD_BYTES
        sparse_file(path, 1000 * RECORD_BYTES,
                    [(last, np.array([6.5], "<f8").tobytes()),
                     (1000 * RECORD_BYTES - 8, np.array([-1.25], "<f8").tobytes())])
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss  # KiB
        times, values = fieldtools.load_series(path)
        self.assertEqual(values.shape, (1000, N2, N2))
        self.assertEqual(times[999], 6.5)
        self.assertEqual(np.count_nonzero(times), 1)
        self.assertEqual(values[999, N2 - 1, N2 - 1], -1.25)
        self.assertEqual(values[999, N2 - 1, N2 - 2], 0.0)
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak
        self.assertLess(grown, 256 * 1024, f"memory grew by {grown} KiB")
        with self.assertRaises(ValueError):
            values[0, 0, 0] = 1.0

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
        # 0.17977+309 is the largest doubles written with five digits: it reads as the largest.
        want = np.array([[123460.0, -2.5, -0.0], [1.0452e-125, LARGEST, 4.9407e-324],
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
