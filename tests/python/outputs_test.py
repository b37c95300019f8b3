"""Tests of what python3 -m fieldtools writes, run as a user runs it.

    python3 -m pytest tests/python/outputs_test.py [-k CLASS]

Each command runs in a folder of its own with the package on PYTHONPATH. An
output that is an input (by its own name, a symbolic link or a hard link) or
another output, a full disk under every kind of output, an encoder that fails
or is killed, and arguments beyond what a format or the memory holds must each
give one line on standard error and a status of 1 (2 for an argument), and
leave the inputs and the folder as they were. The full disks are memory file
systems mounted in a mount namespace of each run's own (unshare, as root or
in a user namespace). A record's values tell their record and cell.
"""

import contextlib
import hashlib
import os
import resource
import shutil
import stat
import subprocess
import sys
import tempfile
import textwrap
import unittest

import numpy as np

from locations import SHARE as MODULE_DIR  # noqa: E402
HAVE_FFMPEG = shutil.which("ffmpeg") is not None
CELLS = 1024 * 1024


def write_series(path, records, value=None):
    """records records at times n / 2, record n's cell k holding n + (k * 7919 % 1000) / 1000
    (a pattern of every cell, which no encoder shrinks to nothing), or value everywhere."""
    cells = (np.arange(CELLS) * 7919 % 1000) / 1000
    with open(path, "wb") as f:
        for n in range(1, records + 1):
            values = np.full(CELLS, value) if value is not None else n + cells
            f.write(np.array([n / 2], "<f8").tobytes() + values.astype("<f8").tobytes())


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Command(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="outputs_test_")
        self.addCleanup(self.tmp.cleanup)
        self.dir = self.tmp.name

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_command(self, *args, env=None, stdout=subprocess.PIPE, prefix=(), cwd=None):
        environment = dict(os.environ, PYTHONPATH=MODULE_DIR, **(env or {}))
        run = subprocess.run([*prefix, sys.executable, "-m", "fieldtools", *args],
                             cwd=cwd or self.dir, env=environment, stdout=stdout,
                             stderr=subprocess.PIPE, text=True, timeout=40)
        return run.returncode, run.stdout, run.stderr

    def state(self):
        """Each file of the folder (links as links) and what it holds."""
        seen = {}
        for name in sorted(os.listdir(self.dir)):
            path = self.path(name)
            seen[name] = (f"-> {os.readlink(path)}" if os.path.islink(path) else
                          "folder" if os.path.isdir(path) else digest(path))
        return seen

    def expect_refused(self, args, status, line, **options):
        before = self.state()
        got, out, err = self.run_command(*args, **options)
        self.assertEqual((got, err), (status, f"fieldtools: {line}\n"))
        self.assertIn(out, ("", None))
        self.assertEqual(self.state(), before)


class Clashes(Command):
    def test_an_output_that_is_an_input_by_any_of_its_names_is_refused(self):
        write_series(self.path("vort.dat"), 2)
        with open(self.path("vort_times.dat"), "w") as f:
            f.write(" 1 0.5\n 2 1\n")
        os.symlink("vort.dat", self.path("link.dat"))
        os.link(self.path("vort.dat"), self.path("hard.dat"))
        os.symlink("vort_times.dat", self.path("times_link.dat"))
        movie = "m.mp4" if HAVE_FFMPEG else "m.gif"
        for name in ("vort.dat", "link.dat", "hard.dat"):
            said = "the input" if name == "vort.dat" else "the input vort.dat"
            for args, operation in ((["netcdf", "vort.dat", name], "netcdf"),
                                    (["movie", "vort.dat", name], "movie"),
                                    (["picture", "vort.dat", "1", name], "picture"),
                                    (["stats", "vort.dat", "--plot", name], "stats")):
                with self.subTest(args=args):
                    self.expect_refused(args, 1, f"{operation} vort.dat: the output {name} is "
                                        f"{said}")
        for name in ("vort_times.dat", "times_link.dat"):
            with self.subTest(times=name):
                said = "" if name == "vort_times.dat" else " vort_times.dat"
                self.expect_refused(["movie", "vort.dat", name, "--times", "vort_times.dat"], 1,
                                    f"movie vort.dat: the output {name} is the input{said}")
        # Standard output is an output too: the input opened for appending, or the picture.
        with open(self.path("vort.dat"), "a") as appending:
            for args in (["stats", "vort.dat"], ["picture", "vort.dat", "1", "p.png"],
                         ["movie", "vort.dat", movie]):
                with self.subTest(args=args, stdout="vort.dat"):
                    self.expect_refused(args, 1, f"{args[0]} vort.dat: standard output is the "
                                        "input vort.dat", stdout=appending)
        with open(self.path("p.png"), "w") as picture:
            self.expect_refused(["stats", "vort.dat", "--plot", "p.png"], 1,
                                "stats vort.dat: the output p.png is standard output",
                                stdout=picture)

    def test_a_folder_or_a_device_is_not_an_output(self):
        write_series(self.path("vort.dat"), 1)
        os.mkdir(self.path("results"))
        # A device of the test's own where it may make one (as root, who could
        # also replace the system's /dev/null by a fault of the command's).
        device = "null"
        try:
            os.mknod(self.path(device), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        except PermissionError:
            device = "/dev/null"
        cases = [(["picture", "vort.dat", "1", "."], "write .: Is a directory"),
                 (["picture", "vort.dat", "1", "results"], "write results: Is a directory"),
                 (["stats", "vort.dat", "--plot", "."], "write .: Is a directory"),
                 (["netcdf", "vort.dat", "results"], "write results: Is a directory"),
                 (["movie", "vort.dat", "results"], "write results: Is a directory"),
                 (["movie", "vort.dat", device],
                  f"write {device}: not a regular file, which a new file would replace"),
                 (["picture", "vort.dat", "1", device],
                  f"write {device}: not a regular file, which a new file would replace")]
        for args, line in cases:
            with self.subTest(args=args):
                self.expect_refused(args, 1, line)
        where = os.path.join(self.dir, device)
        self.assertTrue(stat.S_ISCHR(os.stat(where).st_mode), f"{where} is no longer a device")
        self.assertFalse(os.path.exists(where + ".png"))
        # Standard output closed or full: the name cannot be printed.
        for stdout, words in (("closed", "Bad file descriptor"),
                              ("full", "No space left on device")):
            with self.subTest(stdout=stdout), open("/dev/full", "w") as full:
                status, out, err = self.run_command(
                    "picture", "vort.dat", "1", "p.png", stdout=full,
                    prefix=["sh", "-c", 'exec "$@" >&-', "sh"] if stdout == "closed" else ())
                self.assertEqual((status, err), (1, f"fieldtools: write standard output: {words}\n"))
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(self.path("p.png"))
        # A name without an extension is a PNG's, whether or not a file has it.
        with open(self.path("notes"), "w") as f:
            f.write("my notes\n")
        self.assertEqual(self.run_command("picture", "vort.dat", "1", "notes"),
                         (0, "notes.png\n", ""))
        with open(self.path("notes")) as f:
            self.assertEqual(f.read(), "my notes\n")


class Bounds(Command):
    def test_sizes_and_rates_beyond_the_format_or_the_memory_are_refused_before_any_work(self):
        write_series(self.path("vort.dat"), 1)
        write_series(self.path("nan.dat"), 1, value=np.nan)
        cases = [(["movie", "vort.dat", "m.gif", "--fps", "0.001"], 2,
                  "movie m.gif: --fps 0.001: a GIF shows each frame for 0.01 to 655.35 seconds: "
                  "from 0.00153 to 100 frames a second"),
                 (["movie", "vort.dat", "m.gif", "--fps", "101"], 2,
                  "movie m.gif: --fps 101: a GIF shows each frame for 0.01 to 655.35 seconds: "
                  "from 0.00153 to 100 frames a second"),
                 (["picture", "vort.dat", "1", "p.gif", "--size", "70000"], 2,
                  "picture p.gif: --size 70000: a GIF is at most 65535 pixels wide: at most "
                  "--size 66299"),
                 (["picture", "nan.dat", "1", "p.png"], 1, "picture p.png: no value of snapshot "
                  "1 is a finite number: give the colour range with --lo and --hi")]
        if HAVE_FFMPEG:
            cases += [(["movie", "vort.dat", "m.mp4", "--fps", "0.0005"], 2,
                       "movie m.mp4: --fps 0.0005: an MP4 takes from 0.001 to 1000000 frames a "
                       "second"),
                      (["movie", "vort.dat", "m.mp4", "--size", "16900"], 2,
                       "movie m.mp4: --size 16900: an MP4 (H.264) is at most 16384 pixels wide: "
                       "at most --size 16899")]
        for args, status, line in cases:
            with self.subTest(args=args):
                self.expect_refused(args, status, line)
        # More memory than the machine has: a picture of 98800 x 88160 pixels.
        before = self.state()
        status, _, err = self.run_command("picture", "vort.dat", "1", "p.png", "--size", "100000")
        self.assertEqual(status, 2, err)
        self.assertRegex(err, r"^fieldtools: picture p.png: --size 100000: a picture 98800 x 88160 "
                         r"pixels needs about [0-9.]+ GiB of memory, and [0-9.]+ GiB is "
                         r"available: at most --size [0-9]+\n\Z")
        largest = int(err.split()[-1])
        self.assertEqual(self.state(), before)
        self.assertEqual(largest % 1300, 1299)
        self.assertLess(largest, 100000)


@unittest.skipUnless(HAVE_FFMPEG, "needs ffmpeg")
class Encoder(Command):
    def test_an_encoder_that_fails_or_is_killed_leaves_nothing(self):
        write_series(self.path("vort.dat"), 3)
        bin_dir = tempfile.mkdtemp(dir=self.dir)
        os.rename(bin_dir, self.path("bin"))
        # Each an ffmpeg, given the file to write last.
        last = 'for last; do :; done\n'
        cases = [("kill -KILL $$\n", "movie m.mp4: ffmpeg was ended by SIGKILL"),
                 (last + "cat > /dev/null\necho \"$last: made to fail\" >&2\nexit 3\n",
                  "movie m.mp4: ffmpeg ended with status 3: m.mp4: made to fail"),
                 # A header and frames, but no index: what a full disk leaves.
                 (last + "cat > /dev/null\nprintf '\\0\\0\\0\\10ftyp\\0\\0\\0\\10mdat' > \"$last\"\n",
                  "write m.mp4: ffmpeg ended with status 0, but the file it left is not a whole "
                  "MP4"),
                 (last + "echo 'Error closing file '\"$last\"': Input/output error' >&2\n",
                  "write m.mp4: Input/output error"),
                 ("exit 0\n", "write m.mp4: ffmpeg ended before it had read every frame")]
        for script, line in cases:
            with self.subTest(script=script):
                with open(self.path("bin/ffmpeg"), "w") as f:
                    f.write("#!/bin/sh\n" + script)
                os.chmod(self.path("bin/ffmpeg"), 0o755)
                self.expect_refused(["movie", "vort.dat", "m.mp4", "--lo", "0", "--hi", "4"], 1,
                                    line, env={"PATH": self.path("bin") + os.pathsep
                                               + os.environ["PATH"]})


class LibraryErrors(Command):
    def test_a_netcdf_error_with_room_on_the_disk_is_one_line_and_leaves_nothing(self):
        write_series(self.path("vort.dat"), 2)
        failing = textwrap.dedent("""\
            import runpy, sys
            import netCDF4
            class Failing(netCDF4.Dataset):
                def close(self):
                    super().close()
                    raise RuntimeError("NetCDF: HDF error")
            netCDF4.Dataset = Failing
            sys.argv[0] = "fieldtools"
            runpy.run_module("fieldtools", run_name="__main__")
            """)
        before = self.state()
        run = subprocess.run([sys.executable, "-c", failing, "netcdf", "vort.dat", "v.nc"],
                             cwd=self.dir, env=dict(os.environ, PYTHONPATH=MODULE_DIR),
                             capture_output=True, text=True, timeout=40)
        self.assertEqual((run.returncode, run.stdout, run.stderr),
                         (1, "", "fieldtools: write v.nc: NetCDF: HDF error\n"))
        self.assertEqual(self.state(), before)


def namespace_prefix():
    """The command that runs the rest in a mount namespace of its own, where a
    memory file system can be mounted: as root, or as root of a user namespace."""
    return ["unshare", "-m", "--propagation", "private"] + ([] if os.geteuid() == 0 else ["-r"])


class FullDisk(Command):
    # The outputs in two tests, each of which runs a while.
    def test_each_picture_on_a_full_disk_fails_in_one_line_and_leaves_nothing(self):
        self.each_output_on_a_full_disk([(["picture", "../vort.dat", "2", "p.png"], "p.png"),
                                         (["picture", "../vort.dat", "2", "p.tif"], "p.tif"),
                                         (["stats", "../vort.dat", "--plot", "s.png"], "s.png")])

    def test_each_movie_and_netcdf_file_on_a_full_disk_fails_in_one_line_and_leaves_nothing(self):
        outputs = [(["movie", "../vort.dat", "m.gif"], "m.gif"),
                   (["netcdf", "../vort.dat", "v.nc"], "v.nc")]
        if HAVE_FFMPEG:
            outputs.append((["movie", "../vort.dat", "m.mp4"], "m.mp4"))
        self.each_output_on_a_full_disk(outputs)

    def each_output_on_a_full_disk(self, outputs):
        """Each of outputs, (arguments, name), on a disk that fills at three sizes."""
        write_series(self.path("vort.dat"), 3)
        os.mkdir(self.path("disk"))
        page = os.sysconf("SC_PAGE_SIZE")
        # What fits nothing, what fits half, and what is a page short of the whole
        # (an MP4's index, written last).
        script = ('mount -t tmpfs -o size="$1" tmpfs disk || exit 99; cd disk; shift\n'
                  '"$@" > ../out.txt 2> ../err.txt; echo $? > ../status.txt; ls -A > ../left.txt')
        for args, name in outputs:
            status, _, err = self.run_command(*args, cwd=self.path("disk"))
            self.assertEqual(status, 0, err)
            size = os.path.getsize(self.path(f"disk/{name}"))
            os.unlink(self.path(f"disk/{name}"))
            for room in sorted({page, (size // 2) // page * page, (size - 1) // page * page}):
                if room == 0:
                    continue
                with self.subTest(output=name, room=room, size=size):
                    run = subprocess.run(
                        namespace_prefix() + ["sh", "-c", script, "sh", str(room), sys.executable,
                                              "-m", "fieldtools", *args],
                        cwd=self.dir, env=dict(os.environ, PYTHONPATH=MODULE_DIR),
                        capture_output=True, text=True, timeout=40)
                    self.assertEqual(run.returncode, 0, f"a memory file system in a mount "
                                     f"namespace needs root or user namespaces: {run.stderr}")
                    results = {}
                    for what in ("out", "err", "status", "left"):
                        with open(self.path(f"{what}.txt")) as f:
                            results[what] = f.read()
                    if args[0] == "stats":  # its table, printed before the picture
                        self.assertTrue(results["out"].startswith("# The statistics"))
                        results["out"] = ""
                    # One line, which may say more (the room a NetCDF file needs).
                    self.assertEqual(results["err"].count("\n"), 1, results["err"])
                    self.assertTrue(results["err"].startswith(
                        f"fieldtools: write {name}: No space left on device"), results["err"])
                    self.assertEqual((results["status"], results["out"], results["left"]),
                                     ("1\n", "", ""))
                    self.assertEqual(os.listdir(self.path("disk")), [])


class SizeLimit(Command):
    def test_a_limit_on_the_size_of_files_is_one_line_and_leaves_nothing(self):
        # A limit of 4 KB (ulimit -f) fails every kind of output with EFBIG; after a
        # failed NetCDF write the command must end by itself, not in a crash of
        # HDF5's at its exit.
        write_series(self.path("vort.dat"), 3)
        cases = [(["picture", "vort.dat", "2", "p.png"], "write p.png: File too large"),
                 (["picture", "vort.dat", "2", "p.jpg"], "write p.jpg: File too large"),
                 (["movie", "vort.dat", "m.gif"], "write m.gif: File too large"),
                 (["netcdf", "vort.dat", "v.nc"], "write v.nc: File too large"),
                 (["stats", "vort.dat", "--plot", "s.png"], "write s.png: File too large")]
        if HAVE_FFMPEG:
            cases.append((["movie", "vort.dat", "m.mp4"], "movie m.mp4: ffmpeg was ended by SIGXFSZ"))

        def limited():
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))

        before = self.state()
        for args, line in cases:
            with self.subTest(args=args):
                run = subprocess.run([sys.executable, "-m", "fieldtools", *args], cwd=self.dir,
                                     env=dict(os.environ, PYTHONPATH=MODULE_DIR),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                     timeout=40, preexec_fn=limited)
                self.assertEqual((run.returncode, run.stderr), (1, f"fieldtools: {line}\n"))
                self.assertEqual(self.state(), before)


class Replacing(Command):
    def test_a_file_is_renamed_over_its_output_when_whole_and_removed_otherwise(self):
        # In this process: the one helper that the commands write their files through.
        import errno
        from unittest import mock

        sys.path.insert(0, MODULE_DIR)
        from fieldtools import _ending, _outputs

        out = self.path("out.png")
        old = os.umask(0o027)
        try:
            with _outputs.replacing(out, ".png") as part:
                self.assertEqual((os.path.dirname(part), os.path.getsize(part)), (self.dir, 0))
                self.assertTrue(part.endswith(".png") and part != out, part)
                self.assertIn(part, _ending._temporary)  # a signal now removes it
                with open(part, "wb") as f:
                    f.write(b"whole")
        finally:
            os.umask(old)
        self.assertNotIn(part, _ending._temporary)
        self.assertEqual(os.stat(out).st_mode & 0o777, 0o640)

        def eio(fd):
            raise OSError(errno.EIO, os.strerror(errno.EIO))

        # A failure in the block, or of the data to reach the disk: the output as it was.
        for fault in ("block", "fsync"):
            with self.subTest(fault=fault), \
                    self.assertRaises(KeyboardInterrupt if fault == "block" else OSError) as caught:
                with mock.patch.object(_outputs.os, "fsync", eio) if fault == "fsync" \
                        else contextlib.nullcontext():
                    with _outputs.replacing(out) as part:
                        with open(part, "wb") as f:
                            f.write(b"new")
                        if fault == "block":  # Ctrl-C where no handler is installed
                            raise KeyboardInterrupt
            if fault == "fsync":
                self.assertEqual((caught.exception.errno, caught.exception.filename),
                                 (errno.EIO, out))
            self.assertEqual(os.listdir(self.dir), ["out.png"])
            self.assertNotIn(part, _ending._temporary)
            with open(out, "rb") as f:
                self.assertEqual(f.read(), b"whole")


if __name__ == "__main__":
    unittest.main(verbosity=2)
