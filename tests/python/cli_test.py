"""Tests of the command line, python3 -m fieldtools, run as a user runs it.

    cli_test.py MODULE_DIR

Each command runs in a folder of its own with the package on PYTHONPATH. A
user's mistake must be one line on standard error in the programs' form and a
non-zero status, and leave the folder as it was; SIGINT, SIGTERM and SIGHUP
sent while a movie or a NetCDF file is being written must leave the folder as
it was and end the process by that signal; outputs get the mode of the umask.
The series are sparse files whose record n holds the value n everywhere (or
zeros), so that a frame tells which snapshot it shows.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np

MODULE_DIR = os.path.abspath(sys.argv.pop(1))
sys.path.insert(0, MODULE_DIR)
import fieldtools  # noqa: E402
import matplotlib  # noqa: E402
import PIL  # noqa: E402
from PIL import Image  # noqa: E402

RECORD = 8 + 8 * 1024 * 1024
HAVE_FFMPEG = shutil.which("ffmpeg") is not None


def sparse_series(path, records, rest=0):
    """records of zeros that take no room on disk, at times n / 2; rest bytes more."""
    with open(path, "wb") as f:
        for n in range(1, records + 1):
            f.seek((n - 1) * RECORD)
            f.write(np.array([n / 2], "<f8").tobytes())
        f.truncate(records * RECORD + rest)


def valued_series(path, values):
    """A record a value, the record holding it everywhere, at time n / 2."""
    with open(path, "wb") as f:
        for n, v in enumerate(values, start=1):
            f.write(np.array([n / 2], "<f8").tobytes() + np.full(1024 * 1024, v, "<f8").tobytes())


class Command(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="cli_test_")
        self.addCleanup(self.tmp.cleanup)
        self.dir = self.tmp.name

    def start(self, *args, umask=None, env=None, **options):
        environment = dict(os.environ, **dict({"PYTHONPATH": MODULE_DIR}, **(env or {})))
        return subprocess.Popen(
            [sys.executable, "-m", "fieldtools", *args], cwd=self.dir, env=environment,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            preexec_fn=(lambda: os.umask(umask)) if umask is not None else None, **options)

    def run_command(self, *args, **options):
        process = self.start(*args, **options)
        out, err = process.communicate(timeout=300)
        return process.returncode, out, err

    def listing(self):
        return sorted(os.listdir(self.dir))


class Mistakes(Command):
    def test_each_mistake_is_one_line_and_a_status(self):
        sparse_series(os.path.join(self.dir, "vort.dat"), 12)
        sparse_series(os.path.join(self.dir, "one.dat"), 1)
        sparse_series(os.path.join(self.dir, "short.dat"), 0, 100)
        sparse_series(os.path.join(self.dir, "empty.dat"), 0)
        for name, text in (("bad_times.dat", " 1 0.5\nx y z\n"), ("long_times.dat", " 12 6\n 13 6.5\n")):
            with open(os.path.join(self.dir, name), "w") as f:
                f.write(text)
        usage = "(python3 -m fieldtools picture --help)"
        cases = [
            (["picture", "vort.dat", "13"], 2, "picture vort.dat: vort.dat holds 12 records: "
             "snapshots 1 to 12, and snapshot 13 was asked for"),
            (["picture", "vort.dat", "0"], 2, "picture vort.dat: vort.dat holds 12 records: "
             "snapshots 1 to 12, and snapshot 0 was asked for (snapshots count from 1)"),
            (["picture", "one.dat", "2"], 2, "picture one.dat: one.dat holds 1 record: snapshot 1, "
             "and snapshot 2 was asked for"),
            (["picture", "missing.dat", "1"], 1, "open missing.dat: No such file or directory"),
            (["picture", "short.dat", "1"], 1, "read short.dat: 100 bytes is not a whole number of "
             "8388616-byte records: the file holds 0 whole records and 100 bytes more"),
            (["movie", "empty.dat"], 1, "movie empty.dat: no snapshot to draw: empty.dat holds no "
             "record"),
            (["movie", "vort.dat", "--times", "missing.dat"], 1,
             "open missing.dat: No such file or directory"),
            (["movie", "vort.dat", "--times", "bad_times.dat"], 1,
             "read bad_times.dat: line 2: not a snapshot number and a time: 'x y z'"),
            (["movie", "vort.dat", "--times", "long_times.dat"], 1, "movie vort.dat: vort.dat holds "
             "12 records: snapshots 1 to 12, and long_times.dat lists snapshot 13"),
            (["picture", "vort.dat", "1", "nofolder/p.png"], 1,
             "write nofolder/p.png: No such file or directory"),
            (["picture", "vort.dat", "1", "p.xyz"], 2,
             f"picture p.xyz: Pillow {PIL.__version__} writes no .xyz pictures, but "),
            (["picture", "vort.dat"], 2,
             f"picture: the following arguments are required: number {usage}"),
            (["picture", "vort.dat", "x"], 2,
             f"picture: argument number: invalid int value: 'x' {usage}"),
            (["picture", "vort.dat", "1", "--size", "0"], 2,
             f"picture: argument --size: '0' is not a number above 0 {usage}"),
            (["picture", "vort.dat", "1", "--lo", "1", "--hi", "1"], 2,
             "picture: --lo 1.0 is not below --hi 1.0"),
            (["picture", "vort.dat", "1", "--every", "2"], 2,
             "unrecognized arguments: --every 2 (python3 -m fieldtools --help)"),
            (["movie", "vort.dat", "--every", "0"], 2, "movie: argument --every: '0' is not a "
             "number above 0 (python3 -m fieldtools movie --help)"),
            (["movie", "vort.dat", "--lo", "inf"], 2, "movie: argument --lo: 'inf' is not a finite "
             "number (python3 -m fieldtools movie --help)"),
            (["movie", "vort.dat", "--fps", "-1"], 2, "movie: argument --fps: '-1' is not a number "
             "above 0 (python3 -m fieldtools movie --help)"),
            (["netcdf", "run.bin"], 2, "netcdf run.bin: say what the file is: --kind series (as "
             "vort.dat) or --kind averages (as avgs.dat)"),
            (["netcdf", "missing.dat", "--kind", "series"], 1,
             "open missing.dat: No such file or directory"),
            (["netcdf", "short.dat", "--kind", "averages"], 1, "read short.dat: 100 bytes is not a "
             "whole number of 4194312-byte blocks: the file holds 0 whole blocks and 100 bytes more"),
            ([], 2, "the following arguments are required: command (python3 -m fieldtools --help)"),
            (["frob"], 2, "argument command: invalid choice: 'frob'"),
        ]
        cases = [case + (None,) for case in cases]
        # Without ffmpeg (a PATH without it), without matplotlib (a module that fails
        # to import, first on the path).
        hidden = os.path.join(self.tmp.name, "hidden")
        os.makedirs(os.path.join(hidden, "matplotlib"))
        with open(os.path.join(hidden, "matplotlib", "__init__.py"), "w") as f:
            f.write("raise ImportError('hidden by the test')\n")
        cases += [
            (["movie", "vort.dat", "v.mp4"], 2, "movie v.mp4: a movie but a GIF needs ffmpeg, "
             "which is not installed (Debian: apt-get install ffmpeg); name a .gif to write a GIF",
             {"PATH": "/nonexistent"}),
            (["movie", "vort.dat", "v.gif"], 1, "movie v.gif: needs the Python module "
             "matplotlib, which is not installed: install python3-matplotlib (Debian), or pip "
             "install matplotlib",
             {"PYTHONPATH": f"{hidden}:{MODULE_DIR}"}),
            (["picture", ".", "1"], 1, "open .: Is a directory", None),
            (["picture", "vort.dat", "1", "d.png"], 1, "write d.png: Is a directory", None),
        ]
        os.mkdir(os.path.join(self.dir, "d.png"))  # drawn, then not renamed onto it
        before = self.listing()
        for args, status, words, env in cases:
            with self.subTest(args=args):
                got, out, err = self.run_command(*args, env=env)
                self.assertEqual(got, status, err)
                self.assertEqual(out, "")
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertTrue(err.startswith("fieldtools: " + words), err)
                self.assertEqual(self.listing(), before)


class Outputs(Command):
    def test_every_with_times_draws_every_nth_listed_snapshot(self):
        values = [float(n) for n in range(1, 13)]
        valued_series(os.path.join(self.dir, "vort.dat"), values)
        with open(os.path.join(self.dir, "vort_times.dat"), "w") as f:
            f.writelines(f" {n} {n / 2}\n" for n in (2, 4, 6, 8, 10, 11))
        for args, shown in ((["--times", "vort_times.dat", "--every", "2"], [2, 6, 10]),
                            (["--times", "vort_times.dat"], [2, 4, 6, 8, 10, 11]),
                            (["--every", "5"], [1, 6, 11])):
            with self.subTest(args=args):
                status, out, err = self.run_command("movie", "vort.dat", "m.gif", "--lo", "0",
                                                    "--hi", "13", "--size", "200", *args)
                self.assertEqual((status, out, err), (0, "m.gif\n", ""))
                lay = fieldtools.pictures._layout(200)
                with Image.open(os.path.join(self.dir, "m.gif")) as gif:
                    self.assertEqual(gif.n_frames, len(shown))
                    for k, n in enumerate(shown):
                        gif.seek(k)
                        frame = np.asarray(gif.convert("RGB"))
                        got = frame[lay.top + 512 * lay.cell, lay.left + 512 * lay.cell]
                        r, g, b, _ = matplotlib.colormaps["viridis"](n / 13)
                        want = np.array([255 * r, 255 * g, 255 * b])
                        self.assertLess(np.abs(got - want).max(), 12, (k, n, got, want))

    def test_outputs_have_the_mode_of_the_umask_and_note_a_partial_record_once(self):
        valued_series(os.path.join(self.dir, "vort.dat"), [1.0, -2.0])
        with open(os.path.join(self.dir, "vort.dat"), "ab") as f:
            f.write(b"\0" * 16)  # a run writing its third record
        note = ("fieldtools: note: vort.dat: 16777248 bytes is not a whole number of 8388616-byte "
                "records: the file holds 2 whole records and 16 bytes more; the partial last "
                "record (of a run still writing it, or cut short) is left out\n")
        movie = "m.mp4" if HAVE_FFMPEG else "m.gif"
        for umask, mode in ((0o022, 0o644), (0o027, 0o640)):
            for args, out in ((["picture", "vort.dat", "2", "p.png"], "p.png"),
                              (["movie", "vort.dat", movie], movie),
                              (["netcdf", "vort.dat", "v.nc"], "v.nc")):
                with self.subTest(umask=oct(umask), command=args[0]):
                    status, printed, err = self.run_command(*args, umask=umask)
                    self.assertEqual((status, printed), (0, out + "\n"), err)
                    if args[0] == "netcdf":  # named by the engine, as an absolute path
                        note_here = note.replace(" vort.dat:", f" {self.dir}/vort.dat:")
                        self.assertEqual(err, note_here)
                    else:
                        self.assertEqual(err, note)
                    self.assertEqual(os.stat(os.path.join(self.dir, out)).st_mode & 0o777, mode)
                    self.assertEqual(self.listing(), sorted(["vort.dat", out]))
                    os.unlink(os.path.join(self.dir, out))
        # write_netcdf itself, as a library call.
        ds = fieldtools.open_series(os.path.join(self.dir, "vort.dat"))
        for umask, mode in ((0o022, 0o644), (0o027, 0o640)):
            old = os.umask(umask)
            try:
                fieldtools.write_netcdf(ds, os.path.join(self.dir, "lib.nc"))
            finally:
                os.umask(old)
            self.assertEqual(os.stat(os.path.join(self.dir, "lib.nc")).st_mode & 0o777, mode)


class Signals(Command):
    def wait_for(self, process, ready):
        deadline = time.monotonic() + 120
        while not ready():
            if process.poll() is not None:
                self.fail(f"ended with status {process.returncode} before it was ready: "
                          f"{process.communicate()}")
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.01)

    def processes_here(self):
        """The processes that work in the folder, after a moment for the ending ones."""
        time.sleep(0.2)
        here = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.readlink(f"/proc/{pid}/cwd") == os.path.realpath(self.dir):
                    here.append(int(pid))
            except OSError:
                pass
        return here

    def test_a_signal_leaves_nothing_and_ends_the_command_by_it(self):
        # Enough records that ffmpeg is still encoding long after its first bytes
        # reach the file: frames of zeros take a few hundred bytes each, and its
        # writes come 32 KiB at a time.
        sparse_series(os.path.join(self.dir, "vort.dat"), 1500)
        with open(os.path.join(self.dir, "earlier.nc"), "w") as f:
            f.write("an earlier result\n")

        def frames():  # the movie's temporary file beside it, once ffmpeg writes to it
            for name in os.listdir(self.dir):
                try:
                    if name.startswith(".m.") and (not HAVE_FFMPEG or os.path.getsize(
                            os.path.join(self.dir, name))):
                        return True
                except FileNotFoundError:
                    pass
            return False

        def part():
            return any(name.endswith(".part") and os.path.getsize(os.path.join(self.dir, name))
                       for name in os.listdir(self.dir))

        movie = "m.mp4" if HAVE_FFMPEG else "m.gif"
        commands = [(["movie", "vort.dat", movie, "--lo", "-1", "--hi", "1"], frames),
                    (["netcdf", "vort.dat", "earlier.nc"], part)]
        before = self.listing()
        # To the process, and to its group as a terminal sends Ctrl-C or a hangup,
        # which reaches the drawing workers too.
        runs = [(signum, args, ready, False) for signum in (signal.SIGINT, signal.SIGTERM,
                                                            signal.SIGHUP)
                for args, ready in commands]
        runs += [(signum, commands[0][0], frames, True) for signum in (signal.SIGINT,
                                                                        signal.SIGHUP)]
        for signum, args, ready, group in runs:
            with self.subTest(signal=signum.name, command=args[0], group=group):
                process = self.start(*args, start_new_session=group)
                self.wait_for(process, ready)
                if group:
                    os.killpg(process.pid, signum)
                else:
                    process.send_signal(signum)
                out, err = process.communicate(timeout=120)
                self.assertEqual(process.returncode, -signum, err)
                self.assertEqual((out, err), ("", ""))
                self.assertEqual(self.listing(), before)
                self.assertEqual(self.processes_here(), [])  # no worker left behind
                with open(os.path.join(self.dir, "earlier.nc")) as f:
                    self.assertEqual(f.read(), "an earlier result\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
