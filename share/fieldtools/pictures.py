"""Pictures and movies of vort.dat."""

import math
import os
import sys
import tempfile
import warnings
from typing import NamedTuple

import numpy as np

from ._errors import FieldFileError, PartialRecordWarning
from .binary import _SNAPSHOT_SHAPE, load_series

_LARGEST = sys.float_info.max

# Pictures and movies of vort.dat, drawn by matplotlib from the memory map: the
# binary record is the value itself, so nothing is parsed, and a frame takes a
# tenth of a second where the text of a snapshot took gnuplot ten.
_DIVERGING = "RdBu_r"  # blue, white at zero, red, as plane.gp's diverging scale
_SEQUENTIAL = "viridis"  # dark to light, as plane.gp's sequential scale
_MISSING = "#969696"  # NaN and the infinities, as in plane.gp


def _span(values):
    """(least, greatest) of the finite values, or None when there is none."""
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


def _time_text(t):
    """A time as the programs print it: the shortest form that reads back to it."""
    t = float(t)
    if math.isnan(t):
        return "NaN"
    if math.isinf(t):
        return "Infinity" if t > 0 else "-Infinity"
    text = repr(t)
    return text[:-2] if text.endswith(".0") else text


def snapshot_title(number, time):
    """The title of snapshot number at time: "snapshot 5, time = 2.5"."""
    return f"snapshot {number}, time = {_time_text(time)}"


def _frame_size(size):
    """The pixels of a picture size pixels wide: (width, height)."""
    return size, round(size * 0.92)


def _frame_box(size):
    """Where a picture size pixels wide shows the field, in pixels from its lower
    left: (left, bottom, side) of a square, so that each cell is square."""
    width, height = _frame_size(size)
    side = round(0.7 * width)
    return round(0.1 * width), round((height - side) * 0.45), side


class _Painter:
    """One matplotlib figure, kept for every frame a process draws."""

    def __init__(self, scale, quantity, size):
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        cmap = matplotlib.colormaps[scale.cmap].with_extremes(bad=_MISSING)
        width, height = _frame_size(size)
        self.figure = plt.figure(figsize=(width / 100, height / 100), dpi=100)
        left, bottom, side = _frame_box(size)
        axes = self.figure.add_axes([left / width, bottom / height, side / width, side / height])
        self.image = axes.imshow(
            np.zeros(_SNAPSHOT_SHAPE), origin="lower", extent=(0.5, 1024.5, 0.5, 1024.5),
            cmap=cmap, vmin=scale.lo, vmax=scale.hi, interpolation="nearest", aspect="auto",
        )
        axes.set_xlabel("i index")
        axes.set_ylabel("j index")
        label = quantity if scale.power == 0 else f"{quantity}, in units of 1e{scale.power}"
        bar = self.figure.add_axes(
            [(left + side + 0.04 * width) / width, bottom / height, 0.03, side / height]
        )
        self.figure.colorbar(self.image, cax=bar, label=label)
        self.axes = axes
        self.power = scale.power

    def draw(self, values, title, out):
        shown = values if self.power == 0 else _power_shift(values, -self.power)
        self.image.set_data(shown)
        self.axes.set_title(title)
        self.figure.savefig(out)


_painter = None  # the figure of a worker process


def _start_painter(scale, quantity, size):
    global _painter
    _painter = _Painter(scale, quantity, size)


def _series_quietly(path):
    """The series, in a drawing job: draw_snapshots has warned of a partial last record."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", PartialRecordWarning)
        return load_series(path)


def _draw_frame(job):
    path, record, number, title, out = job
    _, values = _series_quietly(path)
    _painter.draw(values[record], title, out)
    return out


def _record_span(job):
    path, record = job
    return _span(_series_quietly(path).values[record])


def _listed_snapshots(times_path):
    """The snapshot numbers that a vort_times.dat lists, in order."""
    numbers = []
    with open(times_path, "rb") as f:
        for line, text in enumerate(f.read().decode("ascii", "replace").splitlines(), start=1):
            words = text.split()
            if len(words) != 2 or not words[0].isdigit():
                raise FieldFileError(times_path, line, f"not a snapshot number and a time: {text!r}")
            numbers.append(int(words[0]))
    return numbers


def draw_snapshots(path, out, snapshots=None, lo=None, hi=None, scale=None,
                   quantity="vorticity", size=720, workers=None):
    """Draw snapshots of vort.dat as PNG pictures, in parallel over the cores (needs matplotlib).

    snapshots are the numbers (from 1) to draw, all of the file's by default;
    out is a list of names, one a snapshot, or a name with a format of the
    picture's position from 1 ("frame_%05d.png"), or, for one snapshot, a plain
    name. Each picture shows snapshot n with the
    first value (i = 1, j = 1) at the lower left, rows upward, its title
    "snapshot n, time = t", and a colour box labelled quantity. All share one
    colour range: lo..hi, by default the span of the finite values of every
    snapshot drawn, on the scale plane.gp would choose (diverging for a span of
    both signs, else sequential), in units of a power of ten for a span outside
    1e-2..1e5 in size; NaN and the infinities are grey. Values come from the
    records themselves, bit for bit. Returns the names written.
    """
    from concurrent.futures import ProcessPoolExecutor
    import multiprocessing

    times, values = load_series(path)
    numbers = list(range(1, len(times) + 1)) if snapshots is None else list(snapshots)
    for n in numbers:
        if not 1 <= n <= len(times):
            raise ValueError(f"{os.fsdecode(path)} holds {len(times)} records, not snapshot {n}")
    if not numbers:
        raise ValueError("no snapshot to draw")
    if isinstance(out, (list, tuple)):
        names = [os.fspath(name) for name in out]
        if len(names) != len(numbers):
            raise ValueError(f"{len(names)} names for {len(numbers)} snapshots")
    else:
        out = os.fspath(out)
        names = [out % k if "%" in out else out for k in range(1, len(numbers) + 1)]
    if len(set(names)) != len(names):
        raise ValueError(f"{out!r} names one picture for {len(numbers)} snapshots: give a %05d")
    workers = min(workers or os.cpu_count() or 1, len(numbers))
    spans = [(path, n - 1) for n in numbers] if lo is None or hi is None else []
    jobs = [(path, n - 1, n, snapshot_title(n, times[n - 1]), name)
            for n, name in zip(numbers, names)]
    if workers == 1:  # one picture: a process of its own would cost more than drawing it
        spans = [s for s in map(_record_span, spans) if s]
    else:
        context = multiprocessing.get_context("fork" if hasattr(os, "fork") else "spawn")
        with ProcessPoolExecutor(workers, mp_context=context) as pool:
            spans = [s for s in pool.map(_record_span, spans) if s]
    if lo is None or hi is None:
        if not spans:
            raise ValueError("no value of any snapshot drawn is a finite number")
        lo = min(s[0] for s in spans) if lo is None else lo
        hi = max(s[1] for s in spans) if hi is None else hi
    chosen = _scale(lo, hi, scale)
    if workers == 1:
        _start_painter(chosen, quantity, size)
        return [_draw_frame(job) for job in jobs]
    with ProcessPoolExecutor(workers, mp_context=context, initializer=_start_painter,
                             initargs=(chosen, quantity, size)) as pool:
        return list(pool.map(_draw_frame, jobs))


def movie(path, out=None, snapshots=None, fps=5, **drawing):
    """Draw snapshots of vort.dat as a movie, one frame a snapshot (needs matplotlib).

    The frames are drawn by draw_snapshots (same arguments: snapshots, lo, hi,
    scale, quantity, size, workers), in parallel over the cores, then joined:
    as MP4 (H.264) where ffmpeg is installed, else as an animated GIF. out
    defaults to vort.mp4 or vort.gif beside path; a name ending in .gif is
    always a GIF, one ending in .mp4 needs ffmpeg. The movie is written under
    a temporary name and renamed once whole. Returns its name.
    """
    import shutil
    import subprocess

    ffmpeg = shutil.which("ffmpeg")
    if out is None:
        out = os.path.join(os.path.dirname(os.fspath(path)), "vort.mp4" if ffmpeg else "vort.gif")
    out = os.fspath(out)
    as_gif = out.lower().endswith(".gif")
    if not as_gif and not ffmpeg:
        raise RuntimeError(f"{out}: an MP4 needs ffmpeg (Debian: apt-get install ffmpeg); "
                           "name a .gif to write a GIF instead")
    folder = os.path.dirname(os.path.abspath(out))
    with tempfile.TemporaryDirectory(prefix="frames_", dir=folder) as frames:
        pictures = draw_snapshots(path, os.path.join(frames, "frame_%05d.png"), snapshots,
                                  **drawing)
        part = os.path.join(frames, "movie" + os.path.splitext(out)[1])
        if as_gif:
            from PIL import Image

            images = [Image.open(p) for p in pictures]
            try:
                images[0].save(part, save_all=True, append_images=images[1:],
                               duration=round(1000 / fps), loop=0)
            finally:
                for image in images:
                    image.close()
        else:
            # Even sizes for the yuv420p that every player reads.
            subprocess.run(
                [ffmpeg, "-loglevel", "error", "-framerate", str(fps), "-i",
                 os.path.join(frames, "frame_%05d.png"), "-vf",
                 "pad=ceil(iw/2)*2:ceil(ih/2)*2", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                 "-crf", "18", "-y", part],
                check=True,
            )
        os.replace(part, out)
    return out


