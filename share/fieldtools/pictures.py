"""Pictures and movies of vort.dat.

A picture shows every cell of a snapshot as a block of whole pixels (one pixel
a cell by default), coloured straight from the record in the memory map
through a table of the colour map's entries: nothing is resampled, so no row
or column of the field can drop out. The frame around the field (axes, ticks,
the colour box and its label) is drawn once for a picture or a movie, and each
frame adds only its title. matplotlib gives the colour maps and the ticks,
Pillow draws the text and writes PNG and GIF, ffmpeg encodes MP4. Drawing the
frame with matplotlib's own figures would cost more, in its import and in each
frame, than the colouring of the whole field (bench/README.md).
"""

import collections
import contextlib
import functools
import math
import os
import sys
import tempfile
import time
from typing import NamedTuple

import numpy as np

from . import _ending, _outputs
from ._errors import FieldFileError
from .binary import (_RECORD, _SNAPSHOT_SHAPE, FileSource, ItemReader, _open_file,
                     _series_times)
from .layout import TIME_BYTES, number_text

_LARGEST = sys.float_info.max

_DIVERGING = "RdBu_r"  # blue, white at zero, red, as plane.gp's diverging scale
_SEQUENTIAL = "viridis"  # dark to light, as plane.gp's sequential scale
_MISSING = (0x96, 0x96, 0x96)  # NaN and the infinities, as in plane.gp
_CELLS = _SNAPSHOT_SHAPE[0]  # cells a side: the field is square
_PRESET = "superfast"  # libx264's


def _span(values):
    """(least, greatest) of the finite values, or None when there is none."""
    lo, hi = float(values.min()), float(values.max())
    if math.isfinite(lo) and math.isfinite(hi):  # no NaN nor infinity: no copy needed
        return lo, hi
    finite = values[np.isfinite(values)]
    return (float(finite.min()), float(finite.max())) if finite.size else None


def _power_shift(values, e):
    """values * 10**e, in steps a double can take, clamped to the largest double."""
    values = np.array(values, dtype=np.float64)
    finite = np.isfinite(values)  # a finite value that overflows is drawn at its end
    with np.errstate(over="ignore", under="ignore"):
        while e > 300:
            values *= 1e300
            e -= 300
        while e < -300:
            values *= 1e-300
            e += 300
        values *= 10.0**e
    return np.clip(values, -_LARGEST, _LARGEST, out=values, where=finite)


class _Scale(NamedTuple):
    """How values are coloured: the colour map, its range, and the power of ten
    the values are drawn in units of (0: as they are)."""

    cmap: str
    lo: float
    hi: float
    power: int


def _scale(lo, hi, scale=None):
    """The colours of a span lo..hi, as plane.gp chooses them: diverging on a
    range symmetric about zero when the span takes both signs, else sequential;
    a span outside 1e-2..1e5 in size is drawn in units of a power of ten."""
    if scale is None:
        scale = "diverging" if lo < 0 < hi else "sequential"
    if scale not in ("diverging", "sequential"):
        raise ValueError(f"scale is 'diverging' or 'sequential', not {scale!r}")
    big = max(-lo, hi)
    power = 0 if big == 0 or 1e-2 <= big < 1e5 else math.floor(math.log10(big))
    slo, shi = (float(v) for v in _power_shift([lo, hi], -power))
    if scale == "diverging":
        m = max(-slo, shi) or 1.0
        return _Scale(_DIVERGING, -m, m, power)
    d = (abs(slo) / 10 or 1.0) if slo == shi else 0.0
    return _Scale(_SEQUENTIAL, slo - d, shi + d, power)


def snapshot_title(number, time):
    """The title of snapshot number at time: "snapshot 5, time = 2.5", the time
    as the programs write it (layout.number_text)."""
    return f"snapshot {number}, time = {number_text(time)}"


class _Layout(NamedTuple):
    """Where a picture puts things, in pixels from its upper left: cell pixels
    a side of each cell, the picture's width and height, and the field's left
    column and top row (its side is _CELLS * cell)."""

    cell: int
    width: int
    height: int
    left: int
    top: int


# The margins around the field at one pixel a cell, all even, so that the
# field's 2 x 2 blocks are those of the movie's half-size colour planes; a
# larger cell size scales everything, text included.
_MARGINS = (96, 180, 60, 76)  # left (j ticks and label), right (colour box), top (title), bottom
_SMALLEST_WIDTH = _MARGINS[0] + _CELLS + _MARGINS[1]


def _layout(size=None):
    """The layout of a picture at most size pixels wide (None: one pixel a cell):
    the largest whole number of pixels a cell that fits, and at least one."""
    cell = 1 if size is None else max(1, int(size) // _SMALLEST_WIDTH)
    left, right, top, bottom = (cell * m for m in _MARGINS)
    side = cell * _CELLS
    return _Layout(cell, left + side + right, top + side + bottom, left, top)


def _table(scale):
    """The colours of scale as a table of bytes, (entries + 1) x 3: the colour
    map's own entries, the last row the grey of NaN and the infinities."""
    import matplotlib

    cmap = matplotlib.colormaps[scale.cmap]
    table = np.asarray(cmap(np.arange(cmap.N), bytes=True))[:, :3]
    return np.vstack([table, np.array([_MISSING], np.uint8)])


def _indices(values, scale, entries):
    """The table row of each value: its place on scale, cut into entries equal
    steps as matplotlib's Normalize and Colormap cut it (values beyond the range
    take its ends), and entries for NaN and the infinities."""
    given = values.reshape(-1)
    rows = np.empty(given.shape, np.uint16)
    scratch = _Scratch(min(_BLOCK, given.size))
    for a in range(0, given.size, _BLOCK):
        b = min(a + _BLOCK, given.size)
        _block_indices(given[a:b], scale, entries, rows[a:b], scratch)
    return rows.reshape(values.shape)


class _Scratch:
    """The buffers of _block_indices for blocks of up to size values."""

    def __init__(self, size):
        self.steps = np.empty(size)
        self.finite = np.empty(size, bool)
        self.rows = np.empty(size, np.intp)


def _block_indices(given, scale, entries, rows, scratch):
    """_indices of a block of values (at most scratch.size) into rows, an array
    of integers of its shape: one block that stays in the cache, through the
    buffers of scratch, where each step over a whole snapshot would stream it
    through memory."""
    n = given.size
    t, finite = scratch.steps[:n].reshape(given.shape), scratch.finite[:n].reshape(given.shape)
    shown = given if scale.power == 0 else _power_shift(given, -scale.power)
    with np.errstate(invalid="ignore", over="ignore", divide="ignore"):
        np.subtract(shown, scale.lo, out=t)
        t /= scale.hi - scale.lo
        t *= entries
        # The cast truncates: t is not negative once clipped; NaN is set below.
        np.clip(t, 0, entries - 1, out=rows, casting="unsafe")
    np.isfinite(given, out=finite)
    if not finite.all():
        np.logical_not(finite, out=finite)
        np.copyto(rows, entries, where=finite)


_BLOCK = 1 << 16  # values in a block of _indices: 512 KiB of doubles


def _rgb_to_yuv(rgb):
    """Y'CbCr (BT.709, limited range, as the movie is tagged) of 8-bit RGB, as floats."""
    r, g, b = np.moveaxis(np.asarray(rgb, np.float64) / 255, -1, 0)
    y = 0.2126 * r + 0.7152 * g + 0.0722 * b
    return 16 + 219 * y, 128 + 224 * (b - y) / 1.8556, 128 + 224 * (r - y) / 1.5748


def _half(plane):
    """The mean of each 2 x 2 block of a plane of floats, rounded to bytes."""
    rows = plane[0::2] + plane[1::2]
    blocks = rows[:, 0::2] + rows[:, 1::2]
    blocks *= 0.25
    return np.rint(blocks).astype(np.uint8)


def _ticks(lo, hi, count):
    """About count round values from lo to hi, with their texts (as few
    decimals as they need)."""
    from matplotlib.ticker import MaxNLocator

    values = [v for v in MaxNLocator(count, steps=[1, 2, 2.5, 5, 10]).tick_values(lo, hi)
              if lo - 1e-9 * (hi - lo) <= v <= hi + 1e-9 * (hi - lo)]
    step = values[1] - values[0] if len(values) > 1 else 1.0
    decimals = next(d for d in range(16)
                    if all(abs(round(v, d) - v) <= 1e-6 * step for v in values))
    return [(v, f"{round(v, decimals) + 0.0:.{decimals}f}") for v in values]


def _grey_to_rgb(grey, rgb):
    """Copy an array of grey levels to each colour of an RGB array of its shape:
    one colour at a time, in rows of many values, where a copy by pixel would
    take four times as long."""
    for k in range(3):
        rgb[..., k] = grey


class _Painter:
    """The frame of a picture (axes, ticks, colour box, labels) drawn once, and
    each snapshot coloured into it with its title."""

    def __init__(self, scale, quantity, layout):
        import matplotlib
        from PIL import Image, ImageDraw, ImageFont

        self.Image, self.ImageDraw = Image, ImageDraw
        self.scale, self.layout = scale, layout
        self.table = _table(scale)
        self.entries = len(self.table) - 1
        c = layout.cell
        fonts = os.path.join(matplotlib.get_data_path(), "fonts", "ttf", "DejaVuSans.ttf")
        self.font = ImageFont.truetype(fonts, 16 * c)
        self.title_font = ImageFont.truetype(fonts, 22 * c)
        # The frame's margins alone, in grey levels: the field's place is painted over.
        frame, side = self._decoration(quantity), c * _CELLS
        left, top, right, bottom = layout.left, layout.top, layout.left + side, layout.top + side
        self.title_strip = frame.crop((0, 0, layout.width, top))
        self.grey = [np.asarray(frame.crop(box)) for box in (
            (0, 0, layout.width, top), (0, top, left, bottom), (right, top, layout.width, bottom),
            (0, bottom, layout.width, layout.height))]  # above, left, right, below
        self.rgb_frame = self.scratch = self.yuv = None

    def _vertical_text(self, image, text, x, y):
        """text turned a quarter to the left, centred at (x, y)."""
        box = self.font.getbbox(text)
        strip = self.Image.new("L", (box[2] + 2, box[3] + 2), 0)
        self.ImageDraw.Draw(strip).text((1, 1), text, font=self.font, fill=255)
        strip = strip.rotate(90, expand=True)
        image.paste(0, (x - strip.width // 2, y - strip.height // 2), strip)

    def _decoration(self, quantity):
        """The picture without its field, its colour box and its title, a Pillow
        image of grey levels (all of it is black on white): a black line around
        the field, the i and j ticks at cells 1, 256, ..., 1024 and their
        labels, the line around the colour box, its ticks and the quantity's
        label. The colour box itself is self.box, whose left column is
        self.box_left."""
        lay, c = self.layout, self.layout.cell
        side = c * _CELLS
        image = self.Image.new("L", (lay.width, lay.height), 255)
        draw = self.ImageDraw.Draw(image)
        left, top, right, bottom = lay.left, lay.top, lay.left + side, lay.top + side

        def outline(x0, y0, x1, y1):  # a line c pixels wide just outside x0..x1-1, y0..y1-1
            draw.rectangle((x0 - c, y0 - c, x1 + c - 1, y1 + c - 1), outline=0, width=c)

        outline(left, top, right, bottom)
        tick = 6 * c
        for n in (1, 256, 512, 768, 1024):
            at = (n - 1) * c + c // 2
            x, y = left + at, bottom - 1 - at
            draw.line((x, bottom + c, x, bottom + c + tick), fill=0, width=c)
            draw.text((x, bottom + c + tick + 2 * c), str(n), font=self.font, fill=0, anchor="mt")
            draw.line((left - c - tick, y, left - c, y), fill=0, width=c)
            draw.text((left - c - tick - 3 * c, y), str(n), font=self.font, fill=0, anchor="rm")
        draw.text((left + side // 2, bottom + 44 * c), "i index", font=self.font, fill=0,
                  anchor="mt")
        self._vertical_text(image, "j index", left - 72 * c, top + side // 2)

        # The colour box: each row of pixels the table entry of its height.
        x0, x1 = right + 30 * c, right + 60 * c
        rows = (np.arange(side)[::-1] * self.entries) // side
        self.box, self.box_left = np.repeat(self.table[rows][:, None, :], x1 - x0, axis=1), x0
        outline(x0, top, x1, bottom)
        lo, hi = self.scale.lo, self.scale.hi
        for value, text in _ticks(lo, hi, 8):
            y = min(bottom - 1, round(bottom - (value - lo) / (hi - lo) * side))
            draw.line((x1 + c, y, x1 + c + tick, y), fill=0, width=c)
            draw.text((x1 + c + tick + 3 * c, y), text, font=self.font, fill=0, anchor="lm")
        power = self.scale.power
        label = quantity if power == 0 else f"{quantity}, in units of 1e{power}"
        self._vertical_text(image, label, lay.width - 22 * c, top + side // 2)
        return image

    @property
    def frame(self):
        """The picture without its field and title, a Pillow RGB image."""
        if self.rgb_frame is None:
            lay = self.layout
            top, left, right = lay.top, lay.left, lay.left + lay.cell * _CELLS
            rgb = np.full((lay.height, lay.width, 3), 255, np.uint8)
            above, beside, after, below = self.grey
            _grey_to_rgb(above, rgb[:top])
            _grey_to_rgb(beside, rgb[top : top + len(beside), :left])
            _grey_to_rgb(after, rgb[top : top + len(after), right:])
            _grey_to_rgb(below, rgb[lay.height - len(below) :])
            rgb[top : top + len(self.box), self.box_left : self.box_left + self.box.shape[1]] = (
                self.box)
            self.rgb_frame = self.Image.fromarray(rgb, "RGB")
        return self.rgb_frame

    def _field(self, values):
        """The table rows of a snapshot as the picture shows them: j = 1 at the
        bottom, each cell a block of cell x cell pixels."""
        rows = _indices(values, self.scale, self.entries)[::-1]
        c = self.layout.cell
        return rows if c == 1 else np.repeat(np.repeat(rows, c, axis=0), c, axis=1)

    def _titled(self, image, title):
        self.ImageDraw.Draw(image).text(
            (self.layout.left + self.layout.cell * _CELLS // 2, self.layout.top // 2), title,
            font=self.title_font, fill=0 if image.mode == "L" else (0, 0, 0), anchor="mm")
        return image

    def fill(self, values, title, out, done=None):
        """Paint the picture of a snapshot into out, an array of bytes (height,
        width, 3), from its top down in bands of rows; after each band,
        done(rows) is told that its first rows are whole. Each band's field is
        coloured from the values of its cells as they stay in the cache, and
        the frame's grey levels are copied to its three colours only beside the
        field: nothing is drawn twice."""
        lay, c = self.layout, self.layout.cell
        side, top, left = c * _CELLS, lay.top, lay.left
        right, bottom = left + side, top + side
        box = np.s_[self.box_left - right : self.box_left - right + self.box.shape[1]]
        above, beside, after, below = self.grey
        # The title: drawn over a copy of the rows above the field alone, which
        # it does not leave.
        _grey_to_rgb(np.asarray(self._titled(self.title_strip.copy(), title)), out[:top])
        if done is not None:
            done(top)
        if self.scratch is None:
            self.scratch = _Scratch(_BLOCK)
            # The table's colours as 4 bytes, R, G, B and one unused, which
            # numpy takes a whole word at a time, and Pillow packs to 3.
            self.words = np.zeros(len(self.table), np.uint32)
            self.words.view(np.uint8).reshape(-1, 4)[:, :3] = self.table
            self.band_words = np.empty(_BLOCK * c, np.uint32)
        band = _BLOCK // _CELLS  # cell rows a band
        values = values.reshape(_CELLS, _CELLS)
        for y in range(0, _CELLS, band):  # cell rows from the top
            n = min(band, _CELLS - y)
            y0, y1 = top + y * c, top + (y + n) * c
            _grey_to_rgb(beside[y0 - top : y1 - top], out[y0:y1, :left])
            margin = out[y0:y1, right:]
            _grey_to_rgb(after[y0 - top : y1 - top], margin)
            margin[:, box] = self.box[y0 - top : y1 - top]
            # The records' rows j = _CELLS - y - n + 1 ... _CELLS - y, shown upward.
            rows = self.scratch.rows[: n * _CELLS]
            _block_indices(values[_CELLS - y - n : _CELLS - y].reshape(-1), self.scale,
                           self.entries, rows, self.scratch)
            if c > 1:
                rows = np.repeat(rows, c)
            words = self.band_words[: rows.size]
            np.take(self.words, rows, out=words, mode="clip")
            colours = self.Image.frombuffer("RGBX", (side, n), words, "raw", "RGBX", 0, 1)
            colours = np.frombuffer(colours.tobytes("raw", "RGB"), np.uint8).reshape(n, side, 3)
            for k in range(c):  # the k-th pixel row of each cell row
                out[y0 + k : y1 : c, left:right] = colours[::-1]
            if done is not None:
                done(y1)
        _grey_to_rgb(below, out[bottom:])
        if done is not None:
            done(lay.height)

    def picture(self, values, title):
        """The whole picture of a snapshot, an array of 8-bit RGB rows."""
        out = np.empty((self.layout.height, self.layout.width, 3), np.uint8)
        self.fill(values, title, out)
        return out

    def yuv_frame(self, values, title):
        """The picture of a snapshot as one raw yuv420p frame (the planes Y, Cb,
        Cr, the last two at half size), the bytes that ffmpeg reads."""
        lay = self.layout
        w, h, side = lay.width, lay.height, lay.cell * _CELLS
        if self.yuv is None:  # the frame and the table in Y'CbCr, once
            y, cb, cr = _rgb_to_yuv(np.asarray(self.frame))
            self.yuv = np.empty(w * h * 3 // 2, np.uint8)  # the planes, one after the other
            self.planes = (self.yuv[: w * h].reshape(h, w),
                           self.yuv[w * h : w * h * 5 // 4].reshape(h // 2, w // 2),
                           self.yuv[w * h * 5 // 4 :].reshape(h // 2, w // 2))
            self.planes[0][...] = np.rint(y)
            self.planes[1][...], self.planes[2][...] = _half(cb), _half(cr)
            y, cb, cr = _rgb_to_yuv(self.table)
            self.tables = (np.rint(y).astype(np.uint8), cb.astype(np.float32),
                           cr.astype(np.float32))
            # The title's rows: those above the line around the field, an even number.
            self.strip = self.frame.crop((0, 0, w, lay.top - 2 * lay.cell))
        # Only the title and the field change from frame to frame.
        y, cb, cr = _rgb_to_yuv(np.asarray(self._titled(self.strip.copy(), title)))
        luma, blue, red = self.planes
        luma[: len(y)] = np.rint(y)
        blue[: len(y) // 2], red[: len(y) // 2] = _half(cb), _half(cr)
        rows = self._field(values)
        top, left = lay.top, lay.left
        field = np.s_[top : top + side, left : left + side]
        half = np.s_[top // 2 : (top + side) // 2, left // 2 : (left + side) // 2]
        luma[field] = np.take(self.tables[0], rows)
        # Each 2 x 2 block of the field's colour: the mean of its four cells'.
        blue[half] = _half(np.take(self.tables[1], rows))
        red[half] = _half(np.take(self.tables[2], rows))
        return self.yuv


# What a worker process keeps: the series it maps and its painter for the last
# scale it was asked for.
_worker = {}
# Descriptors of the main process that a worker forked from it must close: the
# end of the pipe to ffmpeg, which would otherwise never see the end of its input.
_parent_only = set()


def _start_worker(path, records):
    """Map the first records of vort.dat in a worker process, close what is the
    main process's alone, and have Ctrl-C, SIGTERM and SIGHUP remove the
    picture being written before they end the worker."""
    for fd in _parent_only:
        with contextlib.suppress(OSError):
            os.close(fd)
    _ending.install()  # and the signals held back while the main process forked
    _map_series(path, records)


def _map_series(path, records):
    """The first records of vort.dat, read from the file as they are drawn: the
    count load_series found, so that a record the run writes meanwhile is not
    drawn and its warning about a partial record is given once, by the main
    process; a file shortened meanwhile is a FieldFileError, not a SIGBUS."""
    if _worker.get("series") == (path, records):
        return  # opened for this drawing already, its colour range found on it
    _worker.pop("last", None)
    _worker["series"] = (path, records)
    if records:
        _worker["values"] = ItemReader(FileSource(path), TIME_BYTES, _SNAPSHOT_SHAPE, records,
                                       _RECORD.itemsize)


def _one_opening(draw):
    """draw (draw_snapshots, movie) with the series opened once in this process
    for all of one call, its colour range and its pictures, and forgotten after
    it: the next call opens the file the name then names."""
    @functools.wraps(draw)
    def drawn(*args, **kwargs):
        try:
            return draw(*args, **kwargs)
        finally:
            for key in ("series", "last", "values"):
                _worker.pop(key, None)
    return drawn


def _values(record):
    """The values of a record of the series, read once for its span and its
    picture where one process asks for both (one picture, or one worker)."""
    last = _worker.get("last")
    if last is None or last[0] != record:
        last = _worker["last"] = (record, _worker["values"][record])
    return last[1]


def _painter(drawing, movie=False):
    """The painter of drawing, made once in each process; for a movie, with its
    Y'CbCr frame ready. Made in the main process before the workers are forked,
    it is theirs at once."""
    if _worker.get("drawing") != drawing:
        _worker["painter"], _worker["drawing"] = _Painter(*drawing), drawing
    if movie and _worker["painter"].yuv is None:
        _worker["painter"].yuv_frame(np.zeros(_SNAPSHOT_SHAPE), "")
    return _worker["painter"]


def _record_span(record):
    return _span(_values(record))


def _picture_format(name):
    """The format a picture named name is written in, by its extension: PNG
    by this module, the others by Pillow. Pillow is asked only for a name
    that is not a PNG, and loads all its plugins only for a name that none of
    its common ones (BMP, GIF, JPEG, PPM) takes. Raises ValueError for an
    extension Pillow does not write, naming those it does."""
    extension = os.path.splitext(os.fspath(name))[1].lower()
    if extension == ".png":
        return "PNG"
    from PIL import Image

    for load in (Image.preinit, Image.init):
        load()
        kind = Image.EXTENSION.get(extension)
        if kind in Image.SAVE:
            return kind
    import PIL

    formats = sorted(e for e, f in Image.EXTENSION.items() if f in Image.SAVE)
    raise ValueError(f"Pillow {PIL.__version__} writes no {extension or 'unnamed'} "
                     f"pictures, but {', '.join(formats)}")


# Threads that compress a PNG in the process that draws it alone: zlib lets
# other threads run while it compresses.
_png_threads = 1


class _Deflater:
    """data as one zlib stream, compressed at level 1 (the fastest, and as
    small as level 2 for these pictures) in pieces side by side, each begun in
    a thread of its own as soon as its bytes are final (ready), the last in the
    caller's (finish). Each piece is a raw deflate stream ended at a byte
    boundary by a sync flush but the last, so that they join into one stream;
    the checksum is of the whole, joined from those of the pieces."""

    def __init__(self, data, pieces):
        self.data, self.pieces = data, pieces
        self.cuts = [len(data) * k // pieces for k in range(pieces + 1)]
        self.done = [None] * pieces
        self.begun = 0  # pieces begun in threads of their own
        self.running = []  # a lock of each such thread, held until it ends
        self.failure = None

    def _compress(self, k, running=None):
        import zlib

        try:
            piece = self.data[self.cuts[k] : self.cuts[k + 1]]
            stream = zlib.compressobj(1, zlib.DEFLATED, -15)
            compressed = stream.compress(piece) + stream.flush(
                zlib.Z_SYNC_FLUSH if k < self.pieces - 1 else zlib.Z_FINISH)
            self.done[k] = compressed, zlib.adler32(piece)
        except BaseException as e:  # raised by finish, in the caller's thread
            self.failure = e
        finally:
            if running is not None:
                running.release()

    def ready(self, final):
        """The first final bytes of data are as they stay: begin the pieces
        within them. The threads are _thread's, whose start does not wait, as
        threading's does, for the thread to run."""
        import _thread

        while self.begun < self.pieces - 1 and self.cuts[self.begun + 1] <= final:
            running = _thread.allocate_lock()
            running.acquire()
            _thread.start_new_thread(self._compress, (self.begun, running))
            self.running.append(running)
            self.begun += 1

    def finish(self):
        """The zlib stream of data, once all of it is final."""
        try:
            for k in range(self.begun, self.pieces):
                self._compress(k)
        finally:
            self.join()
        if self.failure is not None:
            raise self.failure
        checksum = 1  # of no bytes
        for k, (_, piece_sum) in enumerate(self.done):
            checksum = _adler32_joined(checksum, piece_sum, self.cuts[k + 1] - self.cuts[k])
        return b"\x78\x01" + b"".join(c for c, _ in self.done) + checksum.to_bytes(4, "big")

    def join(self):
        """Wait for the threads begun to end (on the way out of a failure too)."""
        while self.running:
            self.running[-1].acquire()
            self.running.pop()


def _adler32_joined(first, second, length):
    """The Adler-32 checksum of two runs of bytes end to end, from the checksum
    of each and the second's length (zlib's adler32_combine, which Python's
    zlib does not offer)."""
    base = 65521
    a1, b1, a2, b2 = first & 0xFFFF, first >> 16, second & 0xFFFF, second >> 16
    return ((b1 + b2 + length * (a1 - 1)) % base) << 16 | (a1 + a2 - 1) % base


def _touch_from_the_end(rows):
    """Write the filter byte (0) of each row of a new PNG's rows, from the last
    row up, in a thread of its own, and return a lock held until it is done:
    the system's first touch of each page of a new buffer costs as much as
    painting it, and the painter, which never writes those bytes, goes from the
    top down meanwhile."""
    import _thread

    done = _thread.allocate_lock()
    done.acquire()

    def touch():
        try:
            rows[::-1, 0] = 0
        finally:
            done.release()

    _thread.start_new_thread(touch, ())
    return done


def _save_png(path, painter, values, title):
    """Write the picture of a snapshot as a PNG file, compressed as it is
    painted, band by band. Written here, not by Pillow, whose writer chooses a
    filter for each row: twice the time of compressing the rows as they are,
    for a larger file of these pictures, whose colours come in runs."""
    import struct
    import zlib

    width, height = painter.layout.width, painter.layout.height
    line = 1 + 3 * width  # each row: filter 0 (none), the pixels
    rows = np.zeros((height, line), np.uint8)
    pixels = np.ndarray((height, width, 3), np.uint8, rows, 1, (line, 3, 1))
    deflater = _Deflater(memoryview(rows).cast("B"), _png_threads)
    touched = _touch_from_the_end(rows) if _png_threads > 1 else None
    try:
        painter.fill(values, title, pixels, lambda whole: deflater.ready(whole * line))
        compressed = deflater.finish()
    finally:
        deflater.join()
        if touched is not None:
            touched.acquire()

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data)))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n"
                + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", compressed) + chunk(b"IEND", b""))


def _write_picture(job):
    drawing, record, title, out = job
    painter, values = _painter(drawing), _values(record)
    kind = _picture_format(out)
    with _replacing(out) as part:
        if kind == "PNG":
            _save_png(part, painter, values, title)
        else:
            # Pillow's encoders write to the file's descriptor and take a short
            # write (a disk filling up) for a whole one: the picture is made in
            # memory and written here, every byte or an error.
            import io

            made = io.BytesIO()
            painter.Image.fromarray(painter.picture(values, title), "RGB").save(made, format=kind)
            with open(part, "wb") as f:
                f.write(made.getbuffer())
    return out


def _in_slot(frame, slot):
    """frame's bytes, or, given a slot, None once they are in that slot of the
    ring the main process reads."""
    if slot is None:
        return frame.tobytes()
    _ring[slot * frame.nbytes : (slot + 1) * frame.nbytes] = frame
    return None


def _yuv_frame(job):
    """A frame of an MP4 movie, raw yuv420p (see _in_slot)."""
    drawing, record, title, slot = job
    return _in_slot(_painter(drawing).yuv_frame(_values(record), title), slot)


def _rgb_frame(job):
    """A frame of a GIF movie, 8-bit RGB rows (see _in_slot)."""
    drawing, record, title, slot = job
    return _in_slot(_painter(drawing).picture(_values(record), title), slot)


def _replacing(out):
    """_outputs.replacing, the temporary name ending in out's extension too."""
    return _outputs.replacing(out, os.path.splitext(os.fspath(out))[1])


_PATIENCE = 5.0  # seconds a worker has to end by SIGTERM before it is killed

# Frames that worker processes hand to the main process, in a ring of memory
# they share with it: a frame passed back as bytes would be pickled, sent down
# a pipe and copied out again, as much work for the one main process as
# ffmpeg's encoding of it.
_ring = None


@contextlib.contextmanager
def _workers(path, records, count, ring=0):
    """A pool of count worker processes mapping vort.dat, or None for one:
    then the work is done here, where a process of its own would cost more
    than it saves. With ring (bytes), the workers forked from here share that
    much memory with this process in _ring (left None where processes are
    not forked)."""
    global _ring
    if count <= 1:
        _map_series(path, records)
        yield None
        return
    from concurrent.futures import ProcessPoolExecutor
    import mmap
    import multiprocessing

    forked = hasattr(os, "fork")
    context = multiprocessing.get_context("fork" if forked else "spawn")
    if ring and forked:
        _ring = mmap.mmap(-1, ring)  # anonymous and shared: no file to leave behind
    pool = ProcessPoolExecutor(count, mp_context=context, initializer=_start_worker,
                               initargs=(path, records))
    try:
        _submit(pool, int)  # where the system forks, the workers start now
        yield pool
    except BaseException:
        _stop(pool)
        raise
    finally:
        pool.shutdown(wait=True, cancel_futures=True)
        if _ring is not None:
            _ring.close()
            _ring = None


def _submit(pool, function, *args):
    """pool.submit, with the ending signals held back: a pool may fork a worker
    for the job (every pool where the system forks at its first job, Python 3.9's
    at any job), and the worker must start with them held, until it has its own
    handler, and without the main process's handler run inside the fork."""
    with _ending.held():
        return pool.submit(function, *args)


def _stop(pool):
    """End the workers of pool now, on the way out of a failure or a Ctrl-C
    (KeyboardInterrupt): each is sent SIGTERM, on which it removes the picture
    it is writing, and killed if it has not ended within _PATIENCE
    seconds, or at once on a second Ctrl-C; the pool's shutdown then waits for
    nothing."""
    workers = list((getattr(pool, "_processes", None) or {}).values())  # the pool's own list
    try:
        for p in workers:
            p.terminate()
        deadline = time.monotonic() + _PATIENCE
        for p in workers:
            p.join(max(0.0, deadline - time.monotonic()))
    finally:
        for p in workers:
            if p.exitcode is None:
                p.kill()
        for p in workers:
            p.join()


def _in_order(pool, function, jobs, ahead):
    """function of each job, in order, with at most ahead jobs in work at once
    (in this process when pool is None), so that results wait in memory only
    as long as their turn."""
    if pool is None:
        yield from map(function, jobs)
        return
    waiting = collections.deque()
    for job in jobs:
        waiting.append(_submit(pool, function, job))
        if len(waiting) >= ahead:
            yield waiting.popleft().result()
    while waiting:
        yield waiting.popleft().result()


def _listed_snapshots(times_path):
    """The snapshot numbers that a vort_times.dat lists, in order."""
    numbers = []
    with _open_file(times_path) as f:
        for line, text in enumerate(f.read().decode("ascii", "replace").splitlines(), start=1):
            words = text.split()
            if len(words) != 2 or not words[0].isdigit():
                raise FieldFileError(times_path, line, f"not a snapshot number and a time: {text!r}")
            numbers.append(int(words[0]))
    return numbers


class _Plan(NamedTuple):
    """What a drawing needs: the records drawn (from 0), their titles, what the
    painters are made of, the series' whole records, and the processes to use."""

    records: list
    titles: list
    drawing: tuple
    count: int
    workers: int


class _Bound(ValueError):
    """An argument beyond what the output's format or the memory can take:
    which (what), its value, why, and the largest value it can have (or None)."""

    def __init__(self, what, value, why, largest=None):
        self.what, self.value, self.why, self.largest = what, value, why, largest
        super().__init__(f"{what}={value!r}: {why}"
                         + ("" if largest is None else f": at most {largest}"))


class _NothingFinite(ValueError):
    """Snapshots to draw without a colour range, none of which has a finite value."""


# The widest picture of each format that has a bound below the memory's, in
# pixels (a picture is wider than high): 16-bit sides, and libx264's bound.
_WIDEST = {"GIF": (65535, "a GIF"), "JPEG": (65535, "a JPEG"), "WEBP": (16383, "a WebP"),
           "MP4": (16384, "an MP4 (H.264)")}
# Bytes of memory a pixel of the picture takes at the peak: a picture drawn
# in a process (the frame, the PNG rows, their compressed copies), and for a
# movie the main process (the frame in Y'CbCr as floats) and each worker.
_PICTURE_BYTES, _MOVIE_BYTES, _FRAME_WORKER_BYTES = 20, 64, 8
_PROCESS_BYTES = 64 << 20  # what a process of Python, numpy and matplotlib takes


def _memory_available():
    """Bytes of memory that this process can still take (the system's
    MemAvailable, within its cgroup's limit), or None where the system does not
    say."""
    try:
        with open("/proc/meminfo") as f:
            have = next(int(line.split()[1]) << 10 for line in f
                        if line.startswith("MemAvailable:"))
    except (OSError, StopIteration, ValueError, IndexError):
        return None
    with contextlib.suppress(OSError, StopIteration, ValueError):
        with open("/proc/self/cgroup") as f:
            group = next(line[3:].strip() for line in f if line.startswith("0::"))
        with open(f"/sys/fs/cgroup{group}/memory.max") as f:
            limit = f.read().strip()
        if limit != "max":
            with open(f"/sys/fs/cgroup{group}/memory.current") as f:
                have = min(have, int(limit) - int(f.read()))
    return have


def _check_size(size, kinds, workers, movie):
    """Raise _Bound where pictures of size (the largest width) in the formats
    kinds, drawn by workers processes, are wider than a format holds or need
    more memory than there is: checked before any work, at one pixel a cell
    (the default) only for the formats."""
    layout = _layout(size)
    for kind in kinds:
        widest, words = _WIDEST.get(kind, (None, None))
        if widest is not None and layout.width > widest:
            cells = widest // _SMALLEST_WIDTH
            raise _Bound("size", size, f"{words} is at most {widest} pixels wide",
                         (cells + 1) * _SMALLEST_WIDTH - 1)
    have = _memory_available()
    if layout.cell == 1 or have is None:
        return

    def need(cell):
        at = _layout(cell * _SMALLEST_WIDTH)
        pixels = at.width * at.height
        per_pixel = (_MOVIE_BYTES + _FRAME_WORKER_BYTES * workers if movie
                     else _PICTURE_BYTES * workers)
        return pixels * per_pixel + _PROCESS_BYTES * (1 + (workers if workers > 1 else 0))

    if need(layout.cell) > have:
        cells = next((c for c in range(layout.cell - 1, 0, -1) if need(c) <= have), 1)
        raise _Bound("size", size, f"a picture {layout.width} x {layout.height} pixels needs "
                     f"about {need(layout.cell) / 2**30:.1f} GiB of memory"
                     f"{' with its workers' if workers > 1 else ''}, and "
                     f"{max(have, 0) / 2**30:.1f} GiB is available",
                     (cells + 1) * _SMALLEST_WIDTH - 1)


def _check_fps(fps, as_gif):
    """Raise _Bound for a frame rate that the movie's format cannot hold: a
    GIF keeps each frame's time in hundredths of a second, from 1 to 65535 (as
    Pillow rounds it); ffmpeg's MP4 loses frames below a frame in 1000 seconds
    and takes no rate above 1001000."""
    if as_gif:
        if not (fps <= 100 and round(1000 / fps) < 655360):
            raise _Bound("fps", fps, "a GIF shows each frame for 0.01 to 655.35 seconds: "
                         "from 0.00153 to 100 frames a second")
    elif not 0.001 <= fps <= 1e6:
        raise _Bound("fps", fps, "an MP4 takes from 0.001 to 1000000 frames a second")


def _plan(path, snapshots, workers, lo=None, hi=None, scale=None, quantity="vorticity",
          size=None, check=None):
    """Check the snapshots asked for against the series, and what check(count,
    workers) checks of count pictures drawn by that many processes, find the
    colour range (the span of every snapshot drawn, over the workers), and say
    how to draw."""
    times = _series_times(path)
    numbers = list(range(1, len(times) + 1)) if snapshots is None else list(snapshots)
    for n in numbers:
        if not 1 <= n <= len(times):
            raise ValueError(f"{os.fsdecode(path)} holds {len(times)} records, not snapshot {n}")
    if not numbers:
        raise ValueError("no snapshot to draw")
    records = [n - 1 for n in numbers]
    workers = min(workers or _cpus(), len(numbers))
    if check is not None:
        check(len(numbers), workers)
    if lo is None or hi is None:
        with _workers(path, len(times), workers) as pool:
            spans = [s for s in _in_order(pool, _record_span, records, 4 * workers) if s]
        if not spans:
            raise _NothingFinite("no value of any snapshot drawn is a finite number")
        lo = min(s[0] for s in spans) if lo is None else lo
        hi = max(s[1] for s in spans) if hi is None else hi
    drawing = (_scale(lo, hi, scale), quantity, _layout(size))
    titles = [snapshot_title(n, times[n - 1]) for n in numbers]
    return _Plan(records, titles, drawing, len(times), workers)


def _cpus():
    """The CPUs this process may run on (taskset, a batch system's share)."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


@_one_opening
def draw_snapshots(path, out, snapshots=None, lo=None, hi=None, scale=None,
                   quantity="vorticity", size=None, workers=None):
    """Draw snapshots of vort.dat as PNG pictures, in parallel over the cores (needs matplotlib).

    snapshots are the numbers (from 1) to draw, all of the file's by default;
    out is a list of names, one a snapshot, or a name with a format of the
    picture's position from 1 ("frame_%05d.png"), or, for one snapshot, a plain
    name. Each picture shows snapshot n with the first value (i = 1, j = 1) at
    the lower left, i to the right, j upward, every cell a square of whole
    pixels: one pixel a cell by default, a picture 1,300 x 1,160 pixels; size
    (a width in pixels) gives the largest whole number of pixels a cell that
    fits, at least one. Its title reads "snapshot n, time = t", and a colour box
    is labelled quantity. All share one colour range: lo..hi, by default the
    span of the finite values of every snapshot drawn, on the scale plane.gp
    would choose (diverging for a span of both signs, else sequential), in units
    of a power of ten for a span outside 1e-2..1e5 in size; NaN and the
    infinities are grey. Values come from the records themselves, bit for bit.
    Each picture is written under a temporary name beside it and renamed once
    whole. Returns the names written.
    """
    path = os.fspath(path)
    names = []

    def check(count, workers):  # the names and the size, before the colour range is found
        nonlocal out
        if isinstance(out, (list, tuple)):
            names[:] = [os.fspath(name) for name in out]
            if len(names) != count:
                raise ValueError(f"{len(names)} names for {count} snapshots")
        else:
            out = os.fspath(out)
            names[:] = [out % k if "%" in out else out for k in range(1, count + 1)]
        if len(set(names)) != len(names):
            raise ValueError(f"{out!r} names one picture for {len(names)} snapshots: give a %05d")
        _outputs.refuse([path], names)
        _check_size(size, {_picture_format(name) for name in names}, workers, movie=False)

    plan = _plan(path, snapshots, workers, lo, hi, scale, quantity, size, check)
    jobs = [(plan.drawing, r, t, name) for r, t, name in zip(plan.records, plan.titles, names)]
    _painter(plan.drawing)
    global _png_threads
    _png_threads = 1 if plan.workers > 1 else min(4, _cpus())
    try:
        with _workers(path, plan.count, plan.workers) as pool:
            return list(_in_order(pool, _write_picture, jobs, 4 * plan.workers))
    finally:
        _png_threads = 1


@_one_opening
def movie(path, out=None, snapshots=None, fps=5, workers=None, **drawing):
    """Draw snapshots of vort.dat as a movie, one frame a snapshot (needs matplotlib).

    The frames are drawn as draw_snapshots draws its pictures (same arguments:
    snapshots, lo, hi, scale, quantity, size, workers; one colour range for the
    whole movie), coloured in parallel over the cores and joined in order: as
    MP4 (H.264) where ffmpeg is installed, else as an animated GIF. out
    defaults to vort.mp4 or vort.gif beside path; a name ending in .gif is
    always a GIF, one ending in .mp4 needs ffmpeg. The MP4 is yuv420p, which
    every player reads: its brightness has every pixel, its colour every other
    one, so a cell of its own shows by its brightness. The movie is written
    under a temporary name beside out and renamed once whole. Returns its name.
    """
    import shutil
    import subprocess

    path = os.fspath(path)
    ffmpeg = shutil.which("ffmpeg")
    if out is None:
        out = os.path.join(os.path.dirname(path), "vort.mp4" if ffmpeg else "vort.gif")
    out = os.fspath(out)
    as_gif = out.lower().endswith(".gif")
    if not as_gif and not ffmpeg:
        raise RuntimeError(f"{out}: an MP4 needs ffmpeg (Debian: apt-get install ffmpeg); "
                           "name a .gif to write a GIF instead")
    _outputs.refuse([path], [out])
    _check_fps(fps, as_gif)
    plan = _plan(path, snapshots, workers, **drawing, check=lambda count, workers: _check_size(
        drawing.get("size"), {"GIF" if as_gif else "MP4"}, workers, movie=True))
    layout = plan.drawing[2]
    ahead = 2 * plan.workers
    frame_bytes = layout.width * layout.height * 3 // (1 if as_gif else 2)
    _painter(plan.drawing, movie=not as_gif)
    # The frames come back through the ring: a frame sent back as bytes would be
    # a message of megabytes, which a worker ended by a signal would leave half
    # sent, and the pool's thread would wait for its end for good.
    with _replacing(out) as part, _workers(path, plan.count, plan.workers,
                                           ahead * frame_bytes) as pool:
        slots = [k % ahead if _ring is not None else None for k in range(len(plan.records))]
        jobs = [(plan.drawing, r, t, k) for r, t, k in zip(plan.records, plan.titles, slots)]

        def frames(function):  # in order; a slot's view is good until the next is asked for
            for frame, slot in zip(_in_order(pool, function, jobs, ahead), slots):
                if frame is not None:
                    yield frame
                else:
                    with memoryview(_ring)[slot * frame_bytes : (slot + 1) * frame_bytes] as view:
                        yield view

        if as_gif:
            from PIL import Image

            pictures = (Image.frombytes("RGB", (layout.width, layout.height), bytes(f))
                        for f in frames(_rgb_frame))
            first = next(pictures)
            first.save(part, format="GIF", save_all=True, append_images=pictures,
                       duration=round(1000 / fps), loop=0)
            return out
        # Raw yuv420p frames on a pipe: ffmpeg converts nothing. What it says
        # goes to memory, to be told in one line: a full disk has no room for it.
        said = _scratch_file()
        encoder = subprocess.Popen(
            [ffmpeg, "-nostdin", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "yuv420p",
             "-s", f"{layout.width}x{layout.height}", "-r", str(fps), "-i", "pipe:0",
             "-c:v", "libx264", "-preset", _PRESET, "-crf", "18", "-pix_fmt", "yuv420p",
             "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709",
             "-color_range", "tv", "-f", "mp4", "-y", part],
            stdin=subprocess.PIPE, stderr=said,
            start_new_session=True)  # a Ctrl-C is the command's to handle
        pipe = encoder.stdin.fileno()
        _parent_only.add(pipe)
        stopped = False
        try:
            for frame in frames(_yuv_frame):
                encoder.stdin.write(frame)
            encoder.stdin.close()
        except BrokenPipeError:
            stopped = True  # ffmpeg stopped: its status and message say why
        except BaseException:
            encoder.kill()
            raise
        finally:
            _parent_only.discard(pipe)
            status = encoder.wait()
            said.seek(0)
            text = said.read().decode("utf-8", "replace")
            said.close()
        failure = _encoding_failure(status, text, encoder.args, part, stopped)
        if failure is not None:
            raise failure
        if text:  # what ffmpeg says of a movie it made whole
            sys.stderr.write(text)
    return out


class _Unfinished(RuntimeError):
    """ffmpeg ended with status 0 but left no whole MP4."""


def _scratch_file():
    """A file of memory alone, read and written in binary."""
    if hasattr(os, "memfd_create"):
        return open(os.memfd_create("ffmpeg's messages", os.MFD_CLOEXEC), "w+b")
    return tempfile.TemporaryFile()


def _encoding_failure(status, text, args, part, stopped):
    """The exception of an encoding into part that failed, or None: ffmpeg
    ended by a signal or with a status other than 0, a write or a close of its
    file that it says failed (as OSError, with the system's reason, even where
    its status is 0), its input left unread, or a file without the boxes of a
    whole MP4 (its header, its frames and its index, end to end)."""
    import errno
    import subprocess

    if status < 0:
        return subprocess.CalledProcessError(status, args, stderr=text)
    reasons = {os.strerror(code): code for code in errno.errorcode}
    for line in reversed(text.splitlines()):
        words = line.rstrip().rsplit(": ", 1)
        if len(words) == 2 and words[1] in reasons and (
                part in words[0] or words[0].startswith("av_interleaved_write_frame")):
            return OSError(reasons[words[1]], words[1], part)
    if status != 0:
        return subprocess.CalledProcessError(status, args, stderr=text)
    if stopped:
        return _Unfinished("ffmpeg ended before it had read every frame")
    if not _whole_mp4(part):
        return _Unfinished("ffmpeg ended with status 0, but the file it left is not a whole MP4")
    return None


def _whole_mp4(path):
    """Whether the boxes of the file at path follow each other to its end, and
    among them are its header (ftyp), its frames (mdat) and its index (moov)."""
    import struct

    kinds = set()
    with open(path, "rb") as f:
        size, at = os.fstat(f.fileno()).st_size, 0
        while at < size:
            f.seek(at)
            head = f.read(16)
            if len(head) < 8:
                return False
            length, kind = struct.unpack(">I4s", head[:8])
            if length == 1 and len(head) == 16:  # a 64-bit length follows
                length = struct.unpack(">Q", head[8:])[0]
            elif length == 0:  # to the end of the file
                length = size - at
            if length < 8:
                return False
            kinds.add(kind)
            at += length
    return at == size and {b"ftyp", b"mdat", b"moov"} <= kinds
