"""Tests of the command line, python3 -m fieldtools, run as a user runs it.

    python3 -m pytest tests/python/cli_test.py

Each command runs in a folder of its own with the package on PYTHONPATH. A
user's mistake must be one line on standard error in the programs' form and a
non-zero status, and leave the folder as it was; SIGINT, SIGTERM and SIGHUP,
sent to a command or to its process group at any moment, must leave the folder
as it was and end the process by that signal; outputs get the mode of the umask.
The series are sparse files whose record n holds the value n everywhere (or
zeros), so that a frame tells which snapshot it shows.
"""

import concurrent.futures
import contextlib
import fcntl
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

import numpy as np

from locations import SHARE as MODULE_DIR  # noqa: E402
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
        try:
            out, err = process.communicate(timeout=40)  # within CTest's 55 s
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
            self.fail(f"fieldtools {' '.join(map(str, args))}: still running after 40 s")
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
             "picture: --lo 1 is not below --hi 1"),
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


def process_stat(pid):
    """(name, state, parent, group) of process pid from /proc, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except OSError:
        return None
    name = stat[stat.index(b"(") + 1 : stat.rindex(b")")].decode(errors="replace")
    state, parent, group = stat[stat.rindex(b")") + 2 :].split()[:3]
    return name, state.decode(), int(parent), int(group)


def processes(where):
    """{pid: (name, state)} of every process whose (parent, group) where() accepts."""
    found = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        stat = process_stat(int(entry))
        if stat is not None and where(stat[2], stat[3]):
            found[int(entry)] = stat[:2]
    return found


class Outran(AssertionError):
    """The command finished, and well, before the moment could be seen."""


class Run:
    """A command started as a user starts it, in a folder of its own and a session
    (and so a process group) of its own, which is what a terminal gives a job."""

    PIPE_SIZE = 4096  # a reader slow enough that standard output fills

    def __init__(self, folder, args, ignored=()):
        self.folder = folder
        self.before = sorted(os.listdir(folder))

        def ignore():  # as nohup does
            for signum in ignored:
                signal.signal(signum, signal.SIG_IGN)

        self.process = subprocess.Popen(
            [sys.executable, "-m", "fieldtools", *args], cwd=folder,
            env=dict(os.environ, PYTHONPATH=MODULE_DIR), stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, start_new_session=True, preexec_fn=ignore)
        # Before Python has started in the child, let alone written.
        fcntl.fcntl(self.process.stdout, getattr(fcntl, "F_SETPIPE_SZ", 1031), self.PIPE_SIZE)

    def children(self):
        return [name for name, _ in processes(lambda parent, _: parent == self.process.pid)
                .values()]

    def new_files(self):
        """{name: size} of the files the command has made in its folder."""
        sizes = {}
        for name in set(os.listdir(self.folder)) - set(self.before):
            with contextlib.suppress(FileNotFoundError):
                sizes[name] = os.path.getsize(os.path.join(self.folder, name))
        return sizes

    def catches(self, signum):
        with open(f"/proc/{self.process.pid}/status") as f:
            caught = next(int(line.split()[1], 16) for line in f if line.startswith("SigCgt:"))
        return bool(caught >> (signum - 1) & 1)

    def unread(self):
        """The bytes of its standard output that the pipe holds."""
        return struct.unpack("i", fcntl.ioctl(self.process.stdout, termios.FIONREAD,
                                              b"\0" * 4))[0]

    def wait_for(self, what, ready, deadline):
        """Wait until ready(self), at most 15 s and not past deadline, or say why it
        did not come."""
        deadline = min(deadline, time.monotonic() + 15)
        while not ready(self):
            if self.process.poll() is not None:
                out, err = self.process.communicate()
                raise (Outran if self.process.returncode == 0 and not err else AssertionError)(
                    f"ended with status {self.process.returncode} before {what}: "
                    f"{out[-200:]!r} {err[-500:]!r}")
            if time.monotonic() > deadline:
                raise AssertionError(f"not seen in time: {what}")
            time.sleep(0.005)

    def send(self, signum, target):
        if target == "group":
            os.killpg(self.process.pid, signum)
        else:
            self.process.send_signal(signum)

    def end(self, within):
        """Its standard output and error, once it has ended and no process holds them."""
        try:
            return self.process.communicate(timeout=within)
        except subprocess.TimeoutExpired:
            raise AssertionError(
                f"still running, or its output held by another process, {within} s after the "
                f"signal: {processes(lambda _, group: group == self.process.pid)}") from None

    def left_behind(self):
        """The processes of its group still there: none once it has ended, if none was left."""
        return processes(lambda _, group: group == self.process.pid)


# What shows each moment of a command, seen from outside as a user could see it.
def handling(run):  # its handlers installed: before that, a signal has its default action
    return run.catches(signal.SIGTERM)


def workers_reading(run):  # the workers finding the colour range, before the movie is begun
    return bool(run.children()) and not run.new_files()


def file_begun(run):  # its temporary file made, nothing written to it yet
    sizes = run.new_files()
    return bool(sizes) and not any(sizes.values())


def workers_drawing(run):  # the frames being drawn, the movie's file made but empty
    return "python3" in run.children() and file_begun(run)


def ffmpeg_begun(run):  # the frames being drawn and encoded
    return "ffmpeg" in run.children()


def file_written(run):  # bytes in its temporary file
    return any(run.new_files().values())


def picture_begun(run):
    return bool(run.new_files())


def table_begun(run):  # its first lines, with more records to read before the next
    return run.unread() > 0


def table_blocked(run):  # standard output full: the command waits in its write
    with open(f"/proc/{run.process.pid}/wchan") as f:
        return run.unread() > 0 and "pipe_write" in f.read()


class Signals(Command):
    """SIGINT, SIGTERM and SIGHUP, sent to the command or to its whole process
    group (as a terminal sends Ctrl-C or a hangup, which reaches its workers and
    ffmpeg too) at each moment of each command, end it by that signal (the
    status a shell shows as 128 + its number), within a few seconds, with
    nothing of it left: no process of its group, no temporary file, the folder
    and the earlier output under the output's name as they were, the input as
    it was. The moments are events seen from outside (a process started, a file
    made or written to, the table on standard output), never a sleep."""

    OUTPUTS = ("out.png", "out.gif", "out.mp4", "out.nc")
    EARLIER = b"an earlier result\n"

    def setUp(self):
        super().setUp()
        # A long series whose first record holds each cell's own index, scaled (a
        # picture of it takes a while to compress), the others zeros taking no
        # room; a short one of zeros, whose GIF is written soon.
        self.long = os.path.join(self.dir, "long.dat")
        sparse_series(self.long, 1500)
        with open(self.long, "r+b") as f:
            f.seek(8)
            f.write((np.arange(1024 * 1024) % 1021 / 1021).astype("<f8").tobytes())
        self.short = os.path.join(self.dir, "short.dat")
        sparse_series(self.short, 60)
        self.inputs = {path: self.identity(path) for path in (self.long, self.short)}
        self.deadline = time.monotonic() + 45  # within CTest's 55 s, for every wait of a test

    @staticmethod
    def identity(path):
        st = os.stat(path)
        with open(path, "rb") as f:
            return st.st_ino, st.st_size, st.st_mtime_ns, f.read(RECORD + 8)

    def folder(self, series):
        """A folder holding series as vort.dat and an earlier result under each output's name."""
        folder = tempfile.mkdtemp(dir=self.dir)
        os.link(series, os.path.join(folder, "vort.dat"))
        for name in self.OUTPUTS:
            with open(os.path.join(folder, name), "wb") as f:
                f.write(self.EARLIER)
        return folder

    def check_ended(self, run, signum):
        """The checks of a command that a signal has ended."""
        out, err = run.end(within=5)
        self.assertEqual(run.process.returncode, -signum, err)
        self.assertEqual(err, b"", err.decode(errors="replace"))  # all of it, unshortened
        self.assertEqual(run.left_behind(), {})
        self.assertEqual(sorted(os.listdir(run.folder)), run.before)
        for name in self.OUTPUTS:
            with open(os.path.join(run.folder, name), "rb") as f:
                self.assertEqual(f.read(), self.EARLIER, name)
        for path, identity in self.inputs.items():
            self.assertEqual(self.identity(path), identity, path)
        return out

    def in_parallel(self, cases, case):
        """case(*each) for each of cases, four at a time; then each one's failure,
        if any, as a failure of its own subtest."""
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            futures = [pool.submit(case, *each) for each in cases]
        for each, future in zip(cases, futures):
            with self.subTest(case=" ".join(str(part) for part in each[:4])):
                future.result()

    # The moments in four tests, each of which runs a while: a command names all of
    # its moments, "command moment" one.
    MOMENTS = (("picture", "stats"), ("movie gif start", "movie gif reading", "movie gif drawing"),
               ("movie gif writing",), ("netcdf", "movie mp4"))

    def test_each_signal_at_each_moment_ends_a_picture_or_stats_and_leaves_nothing(self):
        self.each_signal_at_each_moment(self.MOMENTS[0])

    def test_each_signal_before_a_gif_is_written_ends_it_and_leaves_nothing(self):
        self.each_signal_at_each_moment(self.MOMENTS[1])

    def test_each_signal_while_a_gif_is_written_ends_it_and_leaves_nothing(self):
        self.each_signal_at_each_moment(self.MOMENTS[2])

    def test_each_signal_at_each_moment_ends_netcdf_or_an_mp4_and_leaves_nothing(self):
        self.each_signal_at_each_moment(self.MOMENTS[3])

    def each_signal_at_each_moment(self, group):
        """Each signal at each moment of group, to a command and to its process group."""
        ranged = ["--lo", "-1", "--hi", "1"]  # no colour range to find first
        moments = [
            ("picture", ["picture", "vort.dat", "1", "out.png"], "start", handling),
            ("picture", ["picture", "vort.dat", "1", "out.png", "--size", "5200"], "drawing",
             picture_begun),
            ("movie gif", ["movie", "vort.dat", "out.gif"], "start", handling),
            ("movie gif", ["movie", "vort.dat", "out.gif"], "reading", workers_reading),
            ("movie gif", ["movie", "vort.dat", "out.gif", *ranged], "drawing", workers_drawing),
            ("movie gif", ["movie", "vort.dat", "out.gif", *ranged], "writing", file_written),
            ("stats", ["stats", "vort.dat", "--plot", "out.png"], "start", handling),
            ("stats", ["stats", "vort.dat", "--plot", "out.png"], "reading", table_begun),
            ("stats", ["stats", "vort.dat", "--plot", "out.png"], "writing", table_blocked),
            ("netcdf", ["netcdf", "vort.dat", "out.nc"], "start", handling),
            ("netcdf", ["netcdf", "vort.dat", "out.nc"], "writing", file_written),
        ]
        if HAVE_FFMPEG:
            moments += [
                ("movie mp4", ["movie", "vort.dat", "out.mp4"], "start", handling),
                ("movie mp4", ["movie", "vort.dat", "out.mp4"], "reading", workers_reading),
                ("movie mp4", ["movie", "vort.dat", "out.mp4", *ranged], "drawing", ffmpeg_begun),
                ("movie mp4", ["movie", "vort.dat", "out.mp4", *ranged], "encoding",
                 file_written),
            ]
        # A GIF is written once its frames are drawn, which takes long for many frames,
        # as does a NetCDF file of many records.
        short = {("movie gif", "writing"), ("netcdf", "writing")}

        def groups(command, moment):
            return [g for g in self.MOMENTS if command in g or f"{command} {moment}" in g]

        for command, _, moment, _ in moments:  # each in one test
            self.assertEqual(len(groups(command, moment)), 1, f"{command} {moment}")
        cases = [(command, moment, signum.name, target, args, ready,
                  self.short if (command, moment) in short else self.long)
                 for command, args, moment, ready in moments if groups(command, moment) == [group]
                 for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
                 for target in ("process", "group")]
        self.assertTrue(cases, group)

        def case(command, moment, signame, target, args, ready, series):
            for attempt in range(3):  # a moment of a fraction of a second may pass unseen
                run = Run(self.folder(series), args)
                try:
                    run.wait_for(f"{command} {moment}", ready, self.deadline)
                    if ready is ffmpeg_begun:  # which a terminal's Ctrl-C does not reach
                        self.assertNotIn("ffmpeg", [name for name, _ in run.left_behind().values()])
                    run.send(signal.Signals[signame], target)
                    out = self.check_ended(run, signal.Signals[signame])
                    break
                except Outran:
                    if attempt == 2:
                        raise
                finally:
                    if run.process.poll() is None:
                        os.killpg(run.process.pid, signal.SIGKILL)
                        run.process.communicate()
            if command != "stats":  # whose table is written as its records are done
                self.assertEqual(out, b"")

        self.in_parallel(cases, case)

    def test_a_signal_ignored_at_start_stays_ignored(self):
        # nohup ignores SIGHUP, and a shell SIGINT for a job it starts in the
        # background: the command goes on to its end.
        ignored = (signal.SIGHUP, signal.SIGINT)
        folder = tempfile.mkdtemp(dir=self.dir)
        sparse_series(os.path.join(folder, "vort.dat"), 12)
        run = Run(folder, ["movie", "vort.dat", "out.gif"], ignored)
        try:
            run.wait_for("movie gif reading", workers_reading, self.deadline)
            for signum in ignored:
                run.send(signum, "group")
            out, err = run.end(within=30)
        finally:
            if run.process.poll() is None:
                os.killpg(run.process.pid, signal.SIGKILL)
        self.assertEqual((run.process.returncode, out, err), (0, b"out.gif\n", b""))
        with Image.open(os.path.join(run.folder, "out.gif")) as gif:
            self.assertEqual(gif.n_frames, 12)

    def test_a_stopped_worker_and_a_second_ctrl_c_end_it_at_once(self):
        # A worker that cannot end by the signal (stopped, as if stuck), and Ctrl-C
        # pressed twice, as a user does when the first seems to do nothing: the
        # second must neither be lost nor cut the cleanup short, leaving workers
        # that hold the caller's standard output.
        cases = [("movie gif", "drawing", ["movie", "vort.dat", "out.gif", "--lo", "-1",
                                           "--hi", "1"], workers_drawing)]
        if HAVE_FFMPEG:
            cases.append(("movie mp4", "encoding", ["movie", "vort.dat", "out.mp4", "--lo", "-1",
                                                    "--hi", "1"], file_written))
        cases = [(command, moment, target, stopped, args, ready)
                 for command, moment, args, ready in cases
                 for target in ("process", "group") for stopped in ("a worker stopped", "")]

        def case(command, moment, target, stopped, args, ready):
            run = Run(self.folder(self.long), args)
            try:
                run.wait_for(f"{command} {moment}", ready, self.deadline)
                if stopped:
                    os.kill(next(pid for pid, (name, _) in processes(
                        lambda parent, _: parent == run.process.pid).items()
                        if name == "python3"), signal.SIGSTOP)
                for pause in (0.05, 0):  # as quickly as a user presses it twice
                    with contextlib.suppress(ProcessLookupError):  # ended by the first
                        run.send(signal.SIGINT, target)
                    time.sleep(pause)
                self.check_ended(run, signal.SIGINT)
            finally:
                if run.process.poll() is None:
                    os.killpg(run.process.pid, signal.SIGKILL)
                    run.process.communicate()

        self.in_parallel(cases, case)


if __name__ == "__main__":
    unittest.main(verbosity=2)
