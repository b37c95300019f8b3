"""Runs the example files of examples/ that no other test runs, as the manual
includes them, on series written here by hand.

restarted_run.py must choose the records of a restarted run by their number, by
a span of times and as the run's own history; draw_snapshots.py must draw from
the series it writes and leave nothing behind; the gnuplot script stats.gp must
draw the table of `fieldtools stats` into its PNG with the terminal it sets,
which gnuplot-nox has; continue_series.sh must make a series that stopped
part-way, once continued, the files of one whole run. (many_runs.py runs in xarray_test.py, examples/slurm/ and
examples/runs/ in tests/slurm/slurm_test.sh.)
"""

import contextlib
import hashlib
import io
import os
import runpy
import shutil
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

import numpy as np

from locations import SHARE as MODULE_DIR, build_dir  # noqa: E402
EXAMPLES = os.path.join(MODULE_DIR, "..", "examples")
CELLS = 1024 * 1024


def write_series(path, times, cell=None):
    """vort.dat of a record a time: record n holds n everywhere, but -n at cell
    (j, i) = (1, 1) and 10 n at the cell given as (j, i), from 1."""
    with open(path, "wb") as f:
        for n, t in enumerate(times, start=1):
            values = np.full(CELLS, float(n), "<f8")
            values[0] = -n
            if cell:
                values[(cell[0] - 1) * 1024 + cell[1] - 1] = 10 * n
            f.write(np.array([t], "<f8").tobytes() + values.tobytes())


@contextlib.contextmanager
def in_folder(folder):
    before = os.getcwd()
    os.chdir(folder)
    try:
        yield
    finally:
        os.chdir(before)


def record_numbers(ds):
    """The record each snapshot of ds comes from, by the value it holds."""
    return ds.vorticity.isel(j=1, i=1).values.astype(int).tolist()


class RestartedRun(unittest.TestCase):
    def test_records_by_number_by_time_and_the_runs_history(self):
        nan = float("nan")
        cases = [
            # times, records 2 to 4, records at times 2 to 3, the history's records
            ([1, 2, 3, 2, 3, 4], [2, 3, 4], [2, 3, 4, 5], [1, 4, 5, 6]),
            ([1, 2, 3, 1.5, 2.5], [2, 3, 4], [2, 3, 5], [1, 4, 5]),
            ([0.5, 1, nan, 1.5], [2, 3, 4], [], [1, 2, 4]),
            ([1, 2, 3, 4], [2, 3, 4], [2, 3], [1, 2, 3, 4]),
        ]
        for times, second_to_fourth, in_span, history in cases:
            with self.subTest(times=times), tempfile.TemporaryDirectory() as folder:
                write_series(os.path.join(folder, "vort.dat"), times)
                with in_folder(folder), contextlib.redirect_stdout(io.StringIO()) as out:
                    found = runpy.run_path(os.path.join(EXAMPLES, "python", "restarted_run.py"))
                self.assertEqual(record_numbers(found["second_to_fourth"]), second_to_fourth)
                self.assertEqual(record_numbers(found["in_span"]), in_span)
                self.assertEqual(record_numbers(found["history"]), history)
                self.assertTrue(found["history"].indexes["time"].is_monotonic_increasing)
                self.assertIn("the run's history:", out.getvalue())
                found["ds"].close()


class DrawSnapshots(unittest.TestCase):
    def test_draws_its_own_series_and_leaves_nothing(self):
        import matplotlib

        matplotlib.use("Agg")
        # The example's temporary folder goes into one of the test's own.
        with tempfile.TemporaryDirectory() as folder, tempfile.TemporaryDirectory() as scratch:
            with in_folder(folder), mock.patch.object(tempfile, "tempdir", scratch):
                found = runpy.run_path(os.path.join(EXAMPLES, "python", "draw_snapshots.py"))
            self.assertEqual(os.listdir(folder), [])
            self.assertEqual(os.listdir(scratch), [])
        last, peaks = found["last"], found["peaks"]
        self.assertEqual(last.shape, (1024, 1024))
        self.assertEqual(float(last.time), 1.5)
        self.assertEqual(peaks.time.values.tolist(), [0.5, 1.0, 1.5])
        # The vortex weakens from record to record, and each record's peak is its own.
        self.assertTrue(np.all(np.diff(peaks.values) < 0), peaks.values)
        self.assertEqual(float(peaks[-1]), float(last.max()))
        self.assertEqual(len(found["fig"].axes), 3)  # two panels and the colour bar


class StatsInGnuplot(unittest.TestCase):
    def test_the_script_draws_the_table_into_its_png(self):
        if not shutil.which("gnuplot"):
            self.skipTest("gnuplot not found: install gnuplot-nox")
        with tempfile.TemporaryDirectory() as folder:
            # Record n: min -n, max 10 n at cell (j, i) = (3, 7), at time n / 2.
            write_series(os.path.join(folder, "vort.dat"), [0.5, 1.0, 1.5], cell=(3, 7))
            env = dict(os.environ, PYTHONPATH=MODULE_DIR)
            with open(os.path.join(folder, "stats.txt"), "w") as table:
                subprocess.run([sys.executable, "-m", "fieldtools", "stats", "vort.dat"],
                               cwd=folder, env=env, stdout=table, check=True, timeout=40)
            shutil.copy(os.path.join(EXAMPLES, "gnuplot", "stats.gp"), folder)
            # gnuplot's own account of what it plotted, printed (to standard error)
            # after the script.
            ranges = subprocess.run(
                ["gnuplot", "stats.gp", "-e",
                 "print GPVAL_TERM, GPVAL_DATA_X_MIN, GPVAL_DATA_X_MAX, "
                 "GPVAL_DATA_Y_MIN, GPVAL_DATA_Y_MAX"],
                cwd=folder, capture_output=True, text=True, check=True, timeout=40)
            self.assertEqual(ranges.stderr.split(), ["png", "0.5", "1.5", "-3.0", "30.0"])
            with open(os.path.join(folder, "stats_max_min.png"), "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


PROGRAMS, NO_PROGRAMS = build_dir()


def series_files(folder):
    """Each file snapseries writes in folder, by name, with the SHA-256 of its bytes
    (a difference shows at once, where a diff of the snapshots' 13 MB would not)."""
    names = sorted(n for n in os.listdir(folder) if n.startswith("vort_") and n != "vort.dat")
    contents = {}
    for name in names:
        with open(os.path.join(folder, name), "rb") as f:
            contents[name] = hashlib.sha256(f.read()).hexdigest()
    return contents


def listed(folder):
    """The snapshot numbers vort_times.dat lists in folder."""
    with open(os.path.join(folder, "vort_times.dat")) as f:
        return [int(line.split()[0]) for line in f]


class ContinueSeries(unittest.TestCase):
    def run_in(self, folder, command, answers=None):
        env = dict(os.environ, PATH=PROGRAMS + os.pathsep + os.environ.get("PATH", ""))
        return subprocess.run(command, cwd=folder, env=env, input=answers, capture_output=True,
                              text=True, timeout=40)

    def test_a_stopped_series_continued_is_the_whole_run(self):
        if PROGRAMS is None:
            self.skipTest(NO_PROGRAMS)
        if not os.access(os.path.join(PROGRAMS, "snapseries"), os.X_OK):
            self.skipTest(f"no snapseries in {PROGRAMS}")
        script = os.path.join(EXAMPLES, "runs", "continue_series.sh")
        cases = [
            # answers (first, last, step), records before, records after the run grew
            ((1, 5, 1), 3, 5),   # stopped by the end of vort.dat inside its range
            ((1, 0, 2), 3, 5),   # up to the last record, every other one, then to the next
            ((3, 4, 1), 2, 4),   # stopped before its first snapshot: an empty list
        ]
        for answers, before, after in cases:
            with self.subTest(answers=answers), tempfile.TemporaryDirectory() as folder:
                stopped, whole = os.path.join(folder, "stopped"), os.path.join(folder, "whole")
                os.mkdir(stopped)
                os.mkdir(whole)
                times = [n / 2 for n in range(1, after + 1)]
                write_series(os.path.join(stopped, "vort.dat"), times[:before])
                write_series(os.path.join(whole, "vort.dat"), times)
                typed = "".join(f"{a}\n" for a in answers)
                self.run_in(stopped, ["snapseries"], typed)
                part = series_files(stopped)
                write_series(os.path.join(stopped, "vort.dat"), times)  # the run went on
                went_on = self.run_in(stopped, ["sh", script, *map(str, answers)])
                self.assertEqual(went_on.returncode, 0, went_on.stderr)
                done = self.run_in(whole, ["snapseries"], typed)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(listed(stopped), listed(whole))
                self.assertEqual(series_files(stopped), series_files(whole))
                self.assertLess(len(part), len(series_files(whole)))
                # The whole run wrote the range (so the match above is no empty one).
                first, last, step = answers
                self.assertEqual(listed(whole), list(range(first, (last or after) + 1, step)))
                # Once whole, it writes nothing more and says so.
                again = self.run_in(stopped, ["sh", script, *map(str, answers)])
                self.assertEqual((again.returncode, again.stderr), (0, ""))
                self.assertIn("nothing more to write", again.stdout)
                self.assertEqual(series_files(stopped), series_files(whole))


if __name__ == "__main__":
    unittest.main(verbosity=2)
