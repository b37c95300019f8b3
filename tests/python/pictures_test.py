"""Tests of the loader's pictures and movies of vort.dat (matplotlib, Pillow, ffmpeg).

    python3 -m pytest tests/python/pictures_test.py

Each field is written here in blocks of 128 x 128 cells of chosen values: the
extremes of a double, the smallest subnormal, NaN and the infinities. A picture
must show the first value (i = 1, j = 1) at its lower left, i to the right and j
upward, the top and bottom colours of its scale for the ends of its range, grey
for the values that are no number, and a one-signed field on a sequential scale
from its own least value. A movie must hold a frame for each snapshot asked
for, as MP4 (ffmpeg) or GIF, and leave nothing else behind. The drawing
workers must leave nothing behind either when Ctrl-C ends a drawing, and never
hold the pipe to ffmpeg, whenever the pool forks them.
"""

import concurrent.futures
import contextlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib
from unittest import mock

import numpy as np

from locations import SHARE as MODULE_DIR  # noqa: E402
import fieldtools  # noqa: E402
import matplotlib  # noqa: E402
from PIL import Image  # noqa: E402

LARGEST = 1.7976931348623157e308
BLOCK = 128  # cells a side of a block; 8 x 8 blocks


def field(blocks, rest):
    """A 1024 x 1024 field [j, i] of rest, with blocks {(bi, bj): value} (from 0)."""
    values = np.full((1024, 1024), rest, dtype=np.float64)
    for (bi, bj), value in blocks.items():
        values[bj * BLOCK:(bj + 1) * BLOCK, bi * BLOCK:(bi + 1) * BLOCK] = value
    return values


def alternating():
    """Two fields of 0 and 1 by cell: by column (1 at i = 1), then by row (1 at j = 1)."""
    odd = (np.arange(1024) % 2 == 0).astype(np.float64)
    return [np.tile(odd, (1024, 1)), np.tile(odd[:, None], (1, 1024))]


def write_series(path, fields, times):
    with open(path, "wb") as f:
        for values, t in zip(fields, times):
            f.write(np.array([t], "<f8").tobytes() + values.astype("<f8").tobytes())


def colour(name, at):
    r, g, b, _ = matplotlib.colormaps[name](at)
    return tuple(round(255 * c) for c in (r, g, b))


def block_colour(png, bi, bj, size=None):
    """The colour at the centre of block (bi, bj) of a picture drawn with size."""
    lay = fieldtools.pictures._layout(size)
    image = np.asarray(Image.open(png).convert("RGB"))
    return centre_colour(image, lay, bi, bj)


def centre_colour(image, lay, bi, bj):
    """The colour at the centre of block (bi, bj) of an RGB array of a frame."""
    x = lay.left + (bi * BLOCK + BLOCK // 2) * lay.cell
    y = lay.top + (1024 - bj * BLOCK - BLOCK // 2) * lay.cell
    return tuple(int(c) for c in image[y, x])


def decoded_frames(movie, pix_fmt="rgb24"):
    """Every frame of an MP4 as ffmpeg decodes it: an array (frames, height, width[, 3])."""
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=width,height", "-of", "csv=p=0", movie],
                           capture_output=True, text=True, check=True)
    width, height = map(int, probe.stdout.split(","))
    raw = subprocess.run(["ffmpeg", "-loglevel", "error", "-i", movie, "-f", "rawvideo",
                          "-pix_fmt", pix_fmt, "-"], capture_output=True, check=True).stdout
    shape = (-1, height, width) + ((3,) if pix_fmt == "rgb24" else ())
    return np.frombuffer(raw, np.uint8).reshape(shape)


def alternations(line):
    """How often a line of pixels goes from dark to light or back (halfway between its ends)."""
    line = np.asarray(line, np.float64)
    if line.ndim > 1:
        line = line.mean(axis=-1)
    light = line > (line.min() + line.max()) / 2
    return int(np.count_nonzero(light[1:] != light[:-1]))


GREY = (0x96, 0x96, 0x96)


class Pictures(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="pictures_test_")
        self.vort = os.path.join(self.tmp.name, "vort.dat")

    def tearDown(self):
        self.tmp.cleanup()

    def close_to(self, got, want):
        self.assertLessEqual(max(abs(a - b) for a, b in zip(got, want)), 2, (got, want))

    def test_extremes_at_their_cells(self):
        # The largest double at the lower left only, its negative at the upper
        # right: a diverging scale, drawn in units of 1e308.
        values = field({(0, 0): LARGEST, (7, 7): -LARGEST, (3, 0): np.nan, (5, 0): np.inf,
                        (0, 5): -np.inf, (7, 0): 5e-324}, 0.0)
        write_series(self.vort, [values], [2.5])
        out = os.path.join(self.tmp.name, "one.png")
        self.assertEqual(fieldtools.draw_snapshots(self.vort, out, [1], workers=1), [out])
        cases = [((0, 0), colour("RdBu_r", 1.0)), ((7, 7), colour("RdBu_r", 0.0)),
                 ((3, 0), GREY), ((5, 0), GREY), ((0, 5), GREY),
                 ((7, 0), colour("RdBu_r", 0.5)), ((4, 4), colour("RdBu_r", 0.5))]
        for (bi, bj), want in cases:
            with self.subTest(block=(bi, bj)):
                self.close_to(block_colour(out, bi, bj), want)

    def test_one_signed_field_is_sequential_from_its_least_value(self):
        # A strictly positive field: its least value is the scale's dark end, not
        # the middle of a range symmetric about zero.
        values = field({(0, 0): 2.0, (1, 0): 0.5}, 1.25)
        write_series(self.vort, [values], [0.0])
        out = os.path.join(self.tmp.name, "one.png")
        fieldtools.draw_snapshots(self.vort, out, [1], workers=1)
        self.close_to(block_colour(out, 0, 0), colour("viridis", 1.0))
        self.close_to(block_colour(out, 1, 0), colour("viridis", 0.0))
        self.close_to(block_colour(out, 2, 0), colour("viridis", 0.5))

    def test_a_range_given_at_one_end_keeps_that_end(self):
        # lo or hi alone: that end as given, the other the span's own.
        values = field({(0, 0): 2.0, (1, 0): 0.5}, 1.25)
        write_series(self.vort, [values], [0.0])
        out = os.path.join(self.tmp.name, "one.png")
        for given, at in (({"hi": 3.5}, {(0, 0): 0.5, (1, 0): 0.0}),
                          ({"lo": 0.0}, {(0, 0): 1.0, (1, 0): 0.25})):
            fieldtools.draw_snapshots(self.vort, out, [1], workers=1, **given)
            for block, place in at.items():
                with self.subTest(given=given, block=block):
                    self.close_to(block_colour(out, *block), colour("viridis", place))

    def test_tiny_values_on_one_range_over_the_frames(self):
        # Subnormal values, drawn in units of a power of ten; the range is the
        # span of both snapshots, so the first one's greatest is mid-scale.
        first = field({(0, 0): 1e-320}, 0.0)
        second = field({(0, 0): 2e-320}, 0.0)
        write_series(self.vort, [first, second], [1.0, 2.0])
        out = os.path.join(self.tmp.name, "frame_%d.png")
        names = fieldtools.draw_snapshots(self.vort, out, workers=2)
        self.assertEqual(names, [out % 1, out % 2])
        self.close_to(block_colour(names[1], 0, 0), colour("viridis", 1.0))
        self.close_to(block_colour(names[0], 0, 0), colour("viridis", 0.5))
        self.close_to(block_colour(names[0], 1, 1), colour("viridis", 0.0))
        # A range given that the values pass: a finite value far beyond it is drawn
        # at its end, not grey, though in the range's units it is beyond a double.
        write_series(self.vort, [field({(0, 0): 1.0, (1, 0): -1.0}, 1e-320)], [1.0])
        out = os.path.join(self.tmp.name, "beyond.png")
        fieldtools.draw_snapshots(self.vort, out, [1], lo=0.0, hi=2e-320, workers=1)
        self.close_to(block_colour(out, 0, 0), colour("viridis", 1.0))
        self.close_to(block_colour(out, 1, 0), colour("viridis", 0.0))
        self.close_to(block_colour(out, 2, 2), colour("viridis", 0.5))

    def test_every_cell_is_a_block_of_whole_pixels(self):
        # Alternate columns, then alternate rows: every one of the 1024 must
        # show, i = 1 (and j = 1) light at the left (and the bottom), at one
        # pixel a cell by default and at two for a picture twice as wide.
        write_series(self.vort, alternating(), [0.0, 1.0])
        # matplotlib's own bytes for the ends of the scale.
        light, dark = (tuple(int(c) for c in matplotlib.colormaps["viridis"](at, bytes=True)[:3])
                       for at in (1.0, 0.0))
        smallest = fieldtools.pictures._layout().width
        for size in (None, 2 * smallest + 1):
            lay = fieldtools.pictures._layout(size)
            side = 1024 * lay.cell
            out = os.path.join(self.tmp.name, f"alternating_{lay.cell}_%d.png")
            names = fieldtools.draw_snapshots(self.vort, out, size=size, workers=2)
            columns, rows = (np.asarray(Image.open(n).convert("RGB")) for n in names)
            with self.subTest(cell=lay.cell):
                self.assertEqual(columns.shape, (lay.height, lay.width, 3))
                across = columns[lay.top + side // 2, lay.left : lay.left + side]
                up = rows[lay.top : lay.top + side, lay.left + side // 2][::-1]
                for line in (across, up):
                    self.assertEqual(alternations(line), 1023)
                    self.assertEqual(tuple(line[0]), light)
                    self.assertEqual(tuple(line[lay.cell - 1]), light)
                    self.assertEqual(tuple(line[lay.cell]), dark)
                    self.assertEqual(tuple(line[-1]), dark)
                # Outside the field, the black line around it.
                self.assertEqual(tuple(columns[lay.top + side // 2, lay.left - 1]), (0, 0, 0))
                self.assertEqual(tuple(columns[lay.top + side, lay.left + side // 2]), (0, 0, 0))

    def test_each_value_has_matplotlibs_colour_and_the_box_its_scale(self):
        # 64 values across the range, one a block: each must be coloured exactly
        # as matplotlib's Normalize and colour map colour it.
        values = {(b % 8, b // 8): -3.0 + 6.0 * b / 63 + (0.01 if b % 2 else 0) for b in range(64)}
        write_series(self.vort, [field(values, 0.0)], [1.0])
        out = os.path.join(self.tmp.name, "spread.png")
        fieldtools.draw_snapshots(self.vort, out, workers=1)
        lo, hi = min(values.values()), max(values.values())
        m = max(-lo, hi)
        cmap, norm = matplotlib.colormaps["RdBu_r"], matplotlib.colors.Normalize(-m, m)
        # Then values at the edges of the steps, where a step computed in
        # another order than matplotlib's gives the colour next to its own.
        edges = {(b % 8, b // 8): -m + 2 * m * (4 * b + 2) / 256 for b in range(64)}
        write_series(self.vort, [field(edges, 0.0)], [1.0])
        edge_picture = os.path.join(self.tmp.name, "edges.png")
        fieldtools.draw_snapshots(self.vort, edge_picture, workers=1, lo=-m, hi=m)
        for picture, cases in ((out, values), (edge_picture, edges)):
            for block, v in cases.items():
                with self.subTest(picture=picture, block=block, value=v):
                    want = tuple(int(c) for c in cmap(norm(v), bytes=True)[:3])
                    self.assertEqual(block_colour(picture, *block), want)
        # The colour box, right of the field: the top of the scale at its top.
        image = np.asarray(Image.open(out).convert("RGB"))
        lay = fieldtools.pictures._layout()
        x = lay.left + 1024 + 45
        for y, at in ((lay.top + 1, 1.0), (lay.top + 1022, 0.0)):
            self.assertEqual(tuple(image[y, x]), tuple(int(c) for c in cmap(at, bytes=True)[:3]))

    def test_sizes_names_and_snapshots_asked_for(self):
        write_series(self.vort, [field({}, 1.0), field({}, 2.0)], [1.0, 2.0])
        for size, shape in ((None, (1160, 1300)), (100, (1160, 1300)), (2599, (1160, 1300)),
                            (2600, (2320, 2600))):
            with self.subTest(size=size):
                out = os.path.join(self.tmp.name, f"size_{size}.png")
                fieldtools.draw_snapshots(self.vort, out, [2], size=size, workers=1)
                with Image.open(out) as image:
                    self.assertEqual((image.format, image.size[::-1]), ("PNG", shape))
        for name, kind in (("p.jpg", "JPEG"), ("p.webp", "WEBP")):  # a common format, another
            out = os.path.join(self.tmp.name, name)
            fieldtools.draw_snapshots(self.vort, out, [1], workers=1)
            with Image.open(out) as image:
                self.assertEqual(image.format, kind)
        # The series itself by another name, a folder.
        os.link(self.vort, os.path.join(self.tmp.name, "linked.png"))
        os.mkdir(os.path.join(self.tmp.name, "folder.png"))
        before = sorted(os.listdir(self.tmp.name))
        for snapshots, name, error in (([0], "a.png", ValueError), ([3], "a.png", ValueError),
                                       ([1], "a.abc", ValueError), ([1], "linked.png", ValueError),
                                       ([1], "folder.png", IsADirectoryError)):
            with self.subTest(snapshots=snapshots, name=name):
                with self.assertRaises(error):
                    fieldtools.draw_snapshots(self.vort, os.path.join(self.tmp.name, name),
                                              snapshots, workers=1)
                self.assertEqual(sorted(os.listdir(self.tmp.name)), before)
        self.assertTrue(os.path.samefile(self.vort, os.path.join(self.tmp.name, "linked.png")))

    def test_a_png_is_one_stream_of_its_pieces_with_the_checksum_of_the_whole(self):
        # Bytes that say their place, cut into pieces compressed side by side
        # (none, one, or several bytes a piece; more than zlib's modulus).
        data = (np.arange(70000) % 251).astype(np.uint8).tobytes()
        pictures = fieldtools.pictures
        for size, pieces in ((len(data), 1), (len(data), 4), (65521, 2), (3, 4), (0, 2)):
            with self.subTest(size=size, pieces=pieces):
                deflater = pictures._Deflater(memoryview(data[:size]), pieces)
                deflater.ready(size // 2)  # the first half final first
                deflater.ready(size)
                self.assertEqual(zlib.decompress(deflater.finish()), data[:size])
        for cut in (0, 1, 65521, 69999, 70000):
            with self.subTest(cut=cut):
                self.assertEqual(pictures._adler32_joined(zlib.adler32(data[:cut]),
                                                          zlib.adler32(data[cut:]),
                                                          len(data) - cut), zlib.adler32(data))

    def test_a_piece_that_fails_in_its_thread_fails_the_picture(self):
        write_series(self.vort, [field({}, 1.0)], [1.0])
        real = zlib.compressobj

        def compressobj(*args):  # no memory for the pieces of the other threads
            if threading.current_thread() is not threading.main_thread():
                raise MemoryError
            return real(*args)

        with mock.patch.object(fieldtools.pictures, "_cpus", lambda: 4), \
                mock.patch.object(zlib, "compressobj", compressobj), \
                self.assertRaises(MemoryError):
            fieldtools.draw_snapshots(self.vort, os.path.join(self.tmp.name, "p.png"), workers=1)
        self.assertEqual(os.listdir(self.tmp.name), ["vort.dat"])

    def test_titles_are_of_each_snapshots_own_time(self):
        # The same fields at other times for snapshot 1: its picture changes, that
        # of snapshot 2 (titled with its own time) does not, drawn by a worker of
        # its own or after snapshot 1 in the same process.
        for workers in (2, 1):
            pictures = []
            for times in ([1.0, 2.0], [5.0, 2.0]):
                write_series(self.vort, [field({}, 1.0), field({}, 2.0)], times)
                out = os.path.join(self.tmp.name, f"{workers}_{times[0]}_%d.png")
                pictures.append([np.asarray(Image.open(n).convert("RGB")) for n in
                                 fieldtools.draw_snapshots(self.vort, out, workers=workers)])
            with self.subTest(workers=workers):
                self.assertFalse(np.array_equal(pictures[0][0], pictures[1][0]))
                self.assertTrue(np.array_equal(pictures[0][1], pictures[1][1]))

    def test_each_call_draws_the_file_its_name_names_then(self):
        # The series read once for its colour range and its picture within a call,
        # in one process; a file renamed over the name between two calls is drawn
        # by the second, as is one rewritten in place.
        other = os.path.join(self.tmp.name, "other.dat")
        pictures = []
        for rest, replace in ((1.0, None), (-1.0, "rename"), (1.0, "in place")):
            if replace == "rename":
                write_series(other, [field({(0, 0): 5.0}, rest)], [1.0])
                os.replace(other, self.vort)
            else:
                write_series(self.vort, [field({(0, 0): 5.0}, rest)], [1.0])
            out = os.path.join(self.tmp.name, f"{len(pictures)}.png")
            fieldtools.draw_snapshots(self.vort, out, [1], workers=1)
            pictures.append(block_colour(out, 4, 4))
        self.assertNotEqual(pictures[0], pictures[1])
        self.assertEqual(pictures[0], pictures[2])

    def test_rows_told_painted_stay_as_they_are(self):
        # The PNG's threads compress the rows as soon as the painter says they
        # are painted: each must then be as it ends up, at one pixel a cell and
        # at two.
        pictures = fieldtools.pictures
        watched = []

        class Watched(pictures._Deflater):
            def __init__(self, data, pieces):
                super().__init__(data, pieces)
                self.told = []
                watched.append(self)

            def ready(self, final):
                self.told.append((final, zlib.crc32(self.data[:final])))
                super().ready(final)

        write_series(self.vort, [field({(0, 0): 1.0, (7, 7): -1.0, (3, 4): np.nan}, 0.25)], [0])
        for size in (None, 2 * pictures._layout().width + 1):
            lay = pictures._layout(size)
            with mock.patch.object(pictures, "_Deflater", Watched):
                fieldtools.draw_snapshots(self.vort, os.path.join(self.tmp.name, "p.png"),
                                          size=size, workers=1)
            deflater = watched.pop()
            with self.subTest(cell=lay.cell):
                self.assertEqual(deflater.told[-1][0], lay.height * (1 + 3 * lay.width))
                for final, crc in deflater.told:
                    self.assertEqual(crc, zlib.crc32(deflater.data[:final]), f"bytes 0 to {final}")

    def test_titles_give_the_number_and_the_time_as_printed(self):
        cases = [((5, 2.5), "snapshot 5, time = 2.5"), ((1, 0.1), "snapshot 1, time = 0.1"),
                 ((2, 3.0), "snapshot 2, time = 3"), ((3, -0.0), "snapshot 3, time = -0"),
                 ((4, 1e-320), "snapshot 4, time = 1e-320"),
                 ((6, 1e16), "snapshot 6, time = 1e+16"),
                 ((7, LARGEST), "snapshot 7, time = 1.7976931348623157e+308"),
                 ((8, np.nan), "snapshot 8, time = NaN"),
                 ((9, -np.inf), "snapshot 9, time = -Infinity"),
                 # As snappicker writes them to vort_times.dat, the shorter form.
                 ((10, 1e-4), "snapshot 10, time = 1e-04"),
                 ((11, 2.0**60), "snapshot 11, time = 1152921504606846976")]
        for (number, t), want in cases:
            self.assertEqual(fieldtools.snapshot_title(number, t), want)


class Movies(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="pictures_test_")
        self.vort = os.path.join(self.tmp.name, "vort.dat")

    def tearDown(self):
        self.tmp.cleanup()

    @unittest.skipUnless(shutil.which("ffmpeg"), "ffmpeg not found")
    def test_every_cell_shows_in_the_brightness_of_a_frame(self):
        # The MP4 is yuv420p: colour has half the cells a side, brightness
        # all, so alternate columns and rows of dark and light show in full.
        write_series(self.vort, alternating(), [0.0, 1.0])
        out = os.path.join(self.tmp.name, "alternating.mp4")
        fieldtools.movie(self.vort, out, workers=2)
        columns, rows = decoded_frames(out, "gray")
        lay = fieldtools.pictures._layout()
        self.assertEqual(columns.shape, (lay.height, lay.width))
        across = columns[lay.top + 512, lay.left : lay.left + 1024]
        up = rows[lay.top : lay.top + 1024, lay.left + 512][::-1]
        for line in (across, up):
            self.assertEqual(alternations(line), 1023)
            self.assertGreater(int(line[0]), int(line[1]) + 100)  # i = 1 (j = 1) light

    @unittest.skipUnless(shutil.which("ffmpeg"), "ffmpeg not found")
    def test_frames_are_the_pictures_on_one_range(self):
        # Each frame is the picture of its snapshot, title, colour box and
        # labels included, in the colours of one range for the whole movie: its
        # greatest value from the first snapshot, its least from the second.
        fields = [field({(0, 0): 2.0, (3, 0): np.nan, (5, 0): -np.inf}, 0.5),
                  field({(0, 0): 1.0, (2, 3): np.inf}, 0.0)]
        write_series(self.vort, fields, [0.5, 1.0])
        out = os.path.join(self.tmp.name, "two.mp4")
        fieldtools.movie(self.vort, out, workers=2, quantity="density")
        frames = decoded_frames(out)
        pictures = fieldtools.draw_snapshots(self.vort, os.path.join(self.tmp.name, "%d.png"),
                                             workers=2, quantity="density")
        lay = fieldtools.pictures._layout()
        for frame, picture in zip(frames, pictures):
            picture = np.asarray(Image.open(picture).convert("RGB")).astype(int)
            difference = np.abs(frame.astype(int) - picture)
            self.assertLessEqual(np.percentile(difference, 99.5), 8)
            # The title: as dark, as much, as in the picture.
            title = np.s_[: lay.top - 2]
            dark = np.count_nonzero(frame[title].mean(axis=-1) < 128)
            self.assertGreater(dark, 100)
            self.assertLess(abs(dark - np.count_nonzero(picture[title].mean(axis=-1) < 128)),
                            dark // 10)
        cases = [(0, (0, 0), colour("viridis", 1.0)), (0, (1, 1), colour("viridis", 0.25)),
                 (1, (0, 0), colour("viridis", 0.5)), (1, (1, 1), colour("viridis", 0.0)),
                 (0, (3, 0), GREY), (0, (5, 0), GREY), (1, (2, 3), GREY)]
        for k, block, want in cases:
            with self.subTest(frame=k, block=block):
                got = centre_colour(frames[k], lay, *block)
                self.assertLessEqual(max(abs(a - b) for a, b in zip(got, want)), 6, (got, want))

    @unittest.skipUnless(shutil.which("ffmpeg"), "ffmpeg not found")
    def test_frames_in_order_and_each_colour_block_the_mean_of_its_cells(self):
        # Ten snapshots of one value each, more than the workers have in hand:
        # the frames come in order, each brighter than the one before.
        write_series(self.vort, [field({}, float(n)) for n in range(10)], range(10))
        out = os.path.join(self.tmp.name, "ten.mp4")
        fieldtools.movie(self.vort, out, workers=2)
        lay = fieldtools.pictures._layout()
        luma = decoded_frames(out, "gray")[:, lay.top + 512, lay.left + 512].astype(int)
        self.assertTrue((np.diff(luma) > 5).all(), luma)
        # The colour of each 2 x 2 block of alternating rows is that of
        # alternating columns: the mean of two light and two dark cells.
        write_series(self.vort, alternating(), [0.0, 1.0])
        out = os.path.join(self.tmp.name, "alternating.mp4")
        fieldtools.movie(self.vort, out, workers=2)
        w, h = lay.width, lay.height
        raw = subprocess.run(["ffmpeg", "-loglevel", "error", "-i", out, "-f", "rawvideo",
                              "-pix_fmt", "yuv420p", "-"], capture_output=True, check=True).stdout
        planes = np.frombuffer(raw, np.uint8).reshape(2, h * w * 3 // 2)[:, h * w:]
        field_half = np.s_[lay.top // 2 + 8 : (lay.top + 1024) // 2 - 8,
                           lay.left // 2 + 8 : (lay.left + 1024) // 2 - 8]
        for k in (0, 1):  # Cb, then Cr
            columns, rows = (p[k * h * w // 4 : (k + 1) * h * w // 4].reshape(h // 2, w // 2)
                             for p in planes)
            difference = np.abs(columns[field_half].astype(int) - rows[field_half])
            self.assertLessEqual(int(difference.max()), 3)

    def test_a_failed_encoding_is_a_failure_and_leaves_nothing(self):
        # An ffmpeg that reads its input and fails.
        bin_dir = os.path.join(self.tmp.name, "bin")
        os.mkdir(bin_dir)
        with open(os.path.join(bin_dir, "ffmpeg"), "w") as f:
            f.write("#!/bin/sh\ncat > /dev/null\necho 'ffmpeg: made to fail' >&2\nexit 1\n")
        os.chmod(os.path.join(bin_dir, "ffmpeg"), 0o755)
        write_series(self.vort, [field({}, float(n)) for n in range(3)], range(3))
        path = os.environ["PATH"]
        os.environ["PATH"] = bin_dir + os.pathsep + path
        try:
            with self.assertRaises(subprocess.CalledProcessError):
                fieldtools.movie(self.vort, os.path.join(self.tmp.name, "m.mp4"), workers=2)
        finally:
            os.environ["PATH"] = path
        self.assertEqual(sorted(os.listdir(self.tmp.name)), ["bin", "vort.dat"])
        # The series as the movie's own name: refused before anything is drawn.
        with open(self.vort, "rb") as f:
            series = f.read()
        for name in ("vort.dat", "vort.gif"):
            if name == "vort.gif":
                os.symlink("vort.dat", os.path.join(self.tmp.name, name))
            with self.subTest(name=name), self.assertRaisesRegex(ValueError, "is the input"):
                fieldtools.movie(self.vort, os.path.join(self.tmp.name, name), workers=2)
            with open(self.vort, "rb") as f:
                self.assertEqual(f.read(), series)

    def test_a_run_still_writing_gives_its_whole_records_with_one_note(self):
        # 100 records of zeros (sparse: no room on disk) and the start of a 101st.
        record = 8 + 8 * 1024 * 1024
        with open(self.vort, "wb") as f:
            for n in range(100):
                f.seek(n * record)
                f.write(np.array([n / 2], "<f8").tobytes())
            f.truncate(100 * record + 1000)
        name = "m.mp4" if shutil.which("ffmpeg") else "m.gif"
        run = subprocess.run([sys.executable, "-m", "fieldtools", "movie", "vort.dat", name],
                             cwd=self.tmp.name, env=dict(os.environ, PYTHONPATH=MODULE_DIR),
                             capture_output=True, text=True)
        self.assertEqual((run.returncode, run.stdout), (0, name + "\n"), run.stderr)
        self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
        self.assertTrue(run.stderr.startswith("fieldtools: note: vort.dat: "), run.stderr)
        self.assertIn("holds 100 whole records and 1000 bytes more", run.stderr)
        out = os.path.join(self.tmp.name, name)
        if name.endswith(".gif"):
            with Image.open(out) as gif:
                self.assertEqual(gif.n_frames, 100)
        else:
            self.assertEqual(len(decoded_frames(out, "gray")), 100)
        self.assertEqual(sorted(os.listdir(self.tmp.name)), sorted(["vort.dat", name]))

    def test_a_frame_a_snapshot_and_nothing_left_behind(self):
        with tempfile.TemporaryDirectory(prefix="pictures_test_") as folder:
            vort = os.path.join(folder, "vort.dat")
            write_series(vort, [field({(n, 0): float(n)}, 0.0) for n in range(6)],
                         [0.5 * n for n in range(6)])
            # One snapshot: one process, which draws its frame itself.
            kinds = [("every.gif", None), ("odd.gif", [1, 3, 5]), ("one.gif", [4])]
            if shutil.which("ffmpeg"):
                kinds += [("every.mp4", None), ("odd.mp4", [1, 3, 5])]
            for name, snapshots in kinds:
                with self.subTest(movie=name):
                    out = os.path.join(folder, name)
                    self.assertEqual(fieldtools.movie(vort, out, snapshots), out)
                    want = 6 if snapshots is None else len(snapshots)
                    if name.endswith(".gif"):
                        with Image.open(out) as gif:
                            self.assertEqual(gif.n_frames, want)
                    else:
                        probe = subprocess.run(
                            ["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                             "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", out],
                            capture_output=True, text=True, check=True)
                        self.assertEqual(int(probe.stdout), want)
            self.assertEqual(sorted(os.listdir(folder)), sorted(["vort.dat"] + [k for k, _ in kinds]))
        if not shutil.which("ffmpeg"):
            print("ffmpeg not found: install ffmpeg (the MP4 movies were not checked)")
            sys.exit(77)

    def test_partial_last_record_is_left_out_with_one_warning(self):
        # A run writing its fourth record, drawn by three worker processes.
        with tempfile.TemporaryDirectory(prefix="pictures_test_") as folder:
            vort = os.path.join(folder, "vort.dat")
            write_series(vort, [field({(n, 0): float(n)}, 0.0) for n in range(3)], [1, 2, 3])
            with open(vort, "ab") as f:
                f.write(b"\0" * 24)
            drawn = subprocess.run(
                [sys.executable, "-c", "import sys, fieldtools; print(fieldtools.draw_snapshots("
                 "sys.argv[1], sys.argv[2], workers=3))", vort, os.path.join(folder, "f%d.png")],
                env=dict(os.environ, PYTHONPATH=MODULE_DIR), capture_output=True, text=True,
                check=True)
            self.assertEqual(drawn.stdout, str([os.path.join(folder, f"f{k}.png")
                                                for k in (1, 2, 3)]) + "\n")
            self.assertEqual(drawn.stderr.count("PartialRecordWarning"), 1, drawn.stderr)
            self.assertIn("the file holds 3 whole records and 24 bytes more", drawn.stderr)


def group_processes(group):
    """The pids of the processes of a process group, from /proc."""
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        if int(stat[stat.rindex(b")") + 2 :].split()[2]) == group:
            found.append(int(entry))
    return found


def pipe_holders(pids, pipe):
    """Those of pids that hold a descriptor of the pipe whose inode is pipe."""
    holders = []
    for pid in pids:
        with contextlib.suppress(FileNotFoundError):
            for fd in os.listdir(f"/proc/{pid}/fd"):
                with contextlib.suppress(FileNotFoundError):
                    if os.readlink(f"/proc/{pid}/fd/{fd}") == f"pipe:[{pipe}]":
                        holders.append(pid)
    return holders


class Workers(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="pictures_test_")
        self.addCleanup(self.tmp.cleanup)

    def test_ctrl_c_leaves_no_picture_half_written_by_a_worker(self):
        # Large pictures, each a while in a worker's temporary file; Ctrl-C to the
        # drawing (as Jupyter's interrupt sends it) and to its whole group (as a
        # terminal does, which reaches the workers too), while some are written;
        # and with a worker stopped, as if stuck, which is killed in the end (its
        # picture may stay, under its temporary name).
        for target in ("process", "group", "process, a worker stopped"):
            with self.subTest(target=target):
                folder = tempfile.mkdtemp(dir=self.tmp.name)
                vort = os.path.join(folder, "vort.dat")
                write_series(vort, [field({(n % 8, 0): 1.0}, 0.0) for n in range(24)], range(24))
                drawing = subprocess.Popen(
                    [sys.executable, "-c", "import sys, fieldtools; fieldtools.draw_snapshots("
                     "sys.argv[1], sys.argv[2], size=3900, workers=4)", vort,
                     os.path.join(folder, "f%02d.png")],
                    env=dict(os.environ, PYTHONPATH=MODULE_DIR), stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL, start_new_session=True)
                deadline = time.monotonic() + 20
                while not any(name.startswith(".f") for name in os.listdir(folder)):
                    self.assertIsNone(drawing.poll(), "ended before a worker wrote a picture")
                    self.assertLess(time.monotonic(), deadline, "no worker began a picture")
                    time.sleep(0.005)
                if target == "group":
                    os.killpg(drawing.pid, signal.SIGINT)
                else:
                    if target.endswith("stopped"):
                        os.kill(next(pid for pid in group_processes(drawing.pid)
                                     if pid != drawing.pid), signal.SIGSTOP)
                    drawing.send_signal(signal.SIGINT)
                try:  # at once, but for a stopped worker, given a few seconds before it is killed
                    status = drawing.wait(timeout=20 if target.endswith("stopped") else 3)
                finally:
                    with contextlib.suppress(ProcessLookupError):
                        os.killpg(drawing.pid, signal.SIGKILL)
                self.assertEqual(status, -signal.SIGINT)  # an uncaught KeyboardInterrupt
                self.assertEqual(group_processes(drawing.pid), [])
                for name in sorted(os.listdir(folder)):
                    if target.endswith("stopped") and name.startswith("."):
                        continue
                    self.assertFalse(name.startswith("."), name)
                    if name.endswith(".png"):  # whole
                        with Image.open(os.path.join(folder, name)) as picture:
                            picture.load()

    @unittest.skipUnless(shutil.which("ffmpeg"), "needs ffmpeg")
    def test_no_worker_holds_the_pipe_to_ffmpeg(self):
        # A pool that forks a worker for a job when none is idle, as Python 3.9's
        # does, where the system forks, at any job: workers forked after ffmpeg
        # started inherit the end of its pipe, and if they kept it, ffmpeg would
        # wait for the end of its input for good.
        pools, forked_after = [], []

        class OnDemand(concurrent.futures.ProcessPoolExecutor):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, **kwargs)
                self._safe_to_dynamically_spawn_children = True
                pools.append(self)

        def workers():
            return list(pools[-1]._processes)

        class Watched:  # ffmpeg's standard input, which says who holds it as it closes
            def __init__(self, stdin):
                self.stdin, self.workers = stdin, workers()

            def fileno(self):
                return self.stdin.fileno()

            def write(self, data):
                return self.stdin.write(data)

            def close(self):
                forked_after.extend(set(workers()) - set(self.workers))
                pipe = os.fstat(self.stdin.fileno()).st_ino
                deadline = time.monotonic() + 10  # for a worker forked a moment ago
                while pipe_holders(workers(), pipe) and time.monotonic() < deadline:
                    time.sleep(0.01)
                holders = pipe_holders(workers(), pipe)
                if holders:  # raised from the movie, which kills ffmpeg
                    raise AssertionError(f"the workers {holders} hold the pipe to ffmpeg")
                self.stdin.close()

        class Encoder(subprocess.Popen):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, **kwargs)
                self.stdin = Watched(self.stdin)

        vort = os.path.join(self.tmp.name, "vort.dat")
        write_series(vort, [field({(n % 8, 0): 1.0}, 0.0) for n in range(12)], range(12))
        out = os.path.join(self.tmp.name, "m.mp4")
        with mock.patch.object(concurrent.futures, "ProcessPoolExecutor", OnDemand), \
                mock.patch.object(subprocess, "Popen", Encoder):
            fieldtools.movie(vort, out, workers=4, lo=0.0, hi=1.0)
        self.assertTrue(forked_after, "no worker was forked after ffmpeg started")
        self.assertEqual(len(decoded_frames(out, "gray")), 12)


if __name__ == "__main__":
    unittest.main(verbosity=2)
