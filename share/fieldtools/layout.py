"""The facts of the run files: their names, layouts, sizes and grid, and a number's text.

The files are those the programs write and read. Every other module of the
package takes these facts from here, and the gnuplot scripts and avg.nhdr
shipped beside the package are tested against them. The module needs nothing
but Python itself.

Notes
-----
Every binary file is little-endian binary64 values (VALUE_TYPE) with no header
but the blocks' and records' one value, no record markers and no padding:

- vort.dat (SERIES_FILE): records back to back, each an 8-byte time then a
  snapshot of SNAPSHOT_SHAPE values, i varying fastest.
- avgs.dat (AVERAGES_FILE): the blocks of AVERAGES in that order, each an
  8-byte header value then a 3D field of RAW_SHAPE values, x varying fastest.
- avg.raw (RAW_FILE) and the 3D field files (rho.dat): one field of RAW_SHAPE
  values, x varying fastest, no header.

Of the text files, the planes of PLANE_SHAPES and of SERIES_PLANE_NAME hold
rows of values in a fixed form of five digits; fort.33 (PROFILE_FILE) holds
PROFILE_LINES lines of PROFILE_COLUMNS numbers, and vort_times.dat
(TIMES_FILE) a snapshot number and its time a line, each number in the form
of number_text.

Examples
--------
>>> from fieldtools import layout
>>> layout.RECORD_BYTES
8388616
>>> layout.AVERAGES
('rho', 'U', 'V', 'W', 'Vrms', 'Wrms', 'Urms')
>>> layout.coordinates(layout.GRID_POINTS)[0] == layout.SPACING
True
"""

import math
import re

from ._errors import _count

VALUE_TYPE = "<f8"
"""The type of every value of the binary files, as numpy names it: a little-endian double."""
VALUE_BYTES = 8
"""The bytes of one value, a time or a header included."""

SERIES_FILE = "vort.dat"
"""The series of 2D snapshots that the run writes."""
AVERAGES_FILE = "avgs.dat"
"""The run's seven averaged 3D fields."""
RAW_FILE = "avg.raw"
"""The 3D field that meanslicer writes."""
TIMES_FILE = "vort_times.dat"
"""The snapshot numbers and times that snappicker writes, a snapshot a line."""
PROFILE_FILE = "fort.33"
"""The shear profile that meanslicer writes."""
SNAPSHOT_FILE = "vort_a.dat"
"""The plane text file of one snapshot that snappicker writes."""
SERIES_PLANE_NAME = re.compile(r"vort_a_[0-9]{5}\.dat")
"""The name of the plane text file of one snapshot of a series (snapseries), by its number."""

GRID_POINTS = 64
"""The grid's points along y and z (and, for the spacing, along each axis)."""
X_POINTS = 128
"""The grid's points along x."""
SPACING = 2 * math.pi / GRID_POINTS
"""The grid's spacing: grid index k (from 1) lies at k * SPACING on every axis.
The run gives no x spacing: x takes that of y and z, so the cells are cubes."""
RAW_SHAPE = (GRID_POINTS, GRID_POINTS, X_POINTS)
"""The shape of a 3D field indexed [z, y, x]: x varies fastest in the file."""
RAW_VALUES = math.prod(RAW_SHAPE)
"""The values of one 3D field."""
RAW_BYTES = VALUE_BYTES * RAW_VALUES
"""The bytes of one 3D field: the size of avg.raw."""

SNAPSHOT_SHAPE = (1024, 1024)
"""The shape of a snapshot of vort.dat indexed [j, i]: i varies fastest in the file."""
TIME_BYTES = VALUE_BYTES
"""The bytes of a record's time, before its snapshot."""
RECORD_BYTES = TIME_BYTES + VALUE_BYTES * math.prod(SNAPSHOT_SHAPE)
"""The bytes of one record of vort.dat: its time, then its snapshot."""

AVERAGES = ("rho", "U", "V", "W", "Vrms", "Wrms", "Urms")
"""The names of the averaged fields in avgs.dat, in the order of its blocks."""
HEADER_BYTES = VALUE_BYTES
"""The bytes of a block's header value, before its field."""
BLOCK_VALUES = 1 + RAW_VALUES
"""The values of one block of avgs.dat: its header, then a 3D field."""
BLOCK_BYTES = VALUE_BYTES * BLOCK_VALUES
"""The bytes of one block of avgs.dat."""

KIND_OF_NAME = {SERIES_FILE: "series", AVERAGES_FILE: "averages", RAW_FILE: "raw"}
"""The kind of a binary file by its name; a 3D field file ("field") has a name of its own."""
KINDS = ("series", "averages", "raw", "field")
"""The kinds of binary file: vort.dat, avgs.dat, avg.raw, a 3D field file."""

PLANE_SHAPES = {
    "avg_xy.dat": (GRID_POINTS, X_POINTS),
    "avg_xz.dat": (GRID_POINTS, X_POINTS),
    "avg_yz.dat": (GRID_POINTS, GRID_POINTS),
    "rho_xy.dat": (GRID_POINTS, X_POINTS),
    "rho_xz.dat": (GRID_POINTS, X_POINTS),
    "rho_yz.dat": (GRID_POINTS, GRID_POINTS),
    SNAPSHOT_FILE: SNAPSHOT_SHAPE,
}
"""The plane text files by name, as (rows, values in a row); those of
SERIES_PLANE_NAME have SNAPSHOT_SHAPE."""
PROFILE_LEVELS = (2, GRID_POINTS - 1)
"""The first and the last level y of fort.33: a line each."""
PROFILE_LINES = PROFILE_LEVELS[1] - PROFILE_LEVELS[0] + 1
"""The lines of fort.33."""
PROFILE_COLUMNS = 4
"""The numbers of a line of fort.33: y, and the plane means of the field, of
its y derivative and of its z derivative."""

NUMBER_PATTERN = re.compile(r"-?(?:[0-9]+(?:\.[0-9]+)?(?:e[+-][0-9]+)?|Infinity)|NaN")
"""A number as number_text writes it (fort.33, vort_times.dat)."""


def coordinates(count):
    """The coordinates of grid indices 1 to count.

    Parameters
    ----------
    count : int
        The points along the axis (GRID_POINTS, or X_POINTS for x).

    Returns
    -------
    list of float
        The coordinate k * SPACING of each index k = 1, ..., count, as avg.nhdr
        places them.

    Examples
    --------
    >>> coordinates(2) == [SPACING, 2 * SPACING]
    True
    """
    return [k * SPACING for k in range(1, count + 1)]


def number_text(value):
    """A double as the programs write it: the shortest text that reads back to it.

    The form is C++'s std::to_chars of the double: of the shortest digits that
    read back to the same double, the plain decimal (``3``, ``0.001``,
    ``1200000``) or the scientific form with an exponent of at least two
    digits (``1e+05``, ``1.5e-07``, ``5e-324``), whichever is shorter, the
    plain one on a tie; a whole number written plainly has the exact digits
    of the double. NaN is ``NaN``, the infinities ``Infinity`` and
    ``-Infinity``, and the zeros ``0`` and ``-0``. Python's float(), numpy and
    gnuplot (through fieldtools.gp's ftval) read each back to the same double.

    Parameters
    ----------
    value : float
        The number, or anything float() takes.

    Returns
    -------
    str
        The text, which float() reads back to value.

    Examples
    --------
    >>> [number_text(v) for v in (3.0, 0.0001, 1.5e-07, 1e5, float("-inf"))]
    ['3', '1e-04', '1.5e-07', '1e+05', '-Infinity']
    """
    value = float(value)
    if math.isnan(value):
        return "NaN"
    if math.isinf(value):
        return "Infinity" if value > 0 else "-Infinity"
    sign = "-" if math.copysign(1.0, value) < 0 else ""
    if value == 0:
        return sign + "0"
    # repr gives the shortest digits that read back; value = 0.DIGITS * 10**point.
    mantissa, _, exponent = repr(abs(value)).partition("e")
    whole, _, fraction = mantissa.partition(".")
    digits = whole + fraction
    point = len(whole) + int(exponent or 0)
    lead = len(digits) - len(digits.lstrip("0"))
    digits, point = digits[lead:].rstrip("0"), point - lead
    scale = point - 1
    scientific = (digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
                  + f"e{'-' if scale < 0 else '+'}{abs(scale):02d}")
    if point >= len(digits):
        plain = str(int(abs(value)))  # a whole number: the double's own digits
    elif point > 0:
        plain = digits[:point] + "." + digits[point:]
    else:
        plain = "0." + "0" * -point + digits
    return sign + (plain if len(plain) <= len(scientific) else scientific)


# --- The messages of the checks of a file's size against its layout.


def _not_whole(size, unit, what):
    """How a size that is not a whole number of units is told."""
    whole, rest = divmod(size, unit)
    return (f"{size} bytes is not a whole number of {unit}-byte {what}s: the file holds "
            f"{_count(whole, 'whole ' + what)} and {_count(rest, 'byte')} more")


def _too_few_blocks(size, blocks):
    """How an avgs.dat of fewer than the seven whole blocks is told."""
    return (f"{size} bytes: the file holds {blocks} whole blocks of {BLOCK_BYTES} bytes, "
            f"{len(AVERAGES)} expected ({', '.join(AVERAGES)})")


def _blocks_beyond(blocks):
    """How the blocks of an avgs.dat beyond the seven named ones are told."""
    named = len(AVERAGES)
    if blocks == named + 1:
        return f"{blocks} blocks; block {blocks}, beyond the seven named ones, is not loaded"
    return (f"{blocks} blocks; blocks {named + 1} to {blocks}, beyond the seven named ones, "
            f"are not loaded")
