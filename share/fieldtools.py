"""Load the files that the fieldtools programs (meanslicer, fieldslicer, snappicker,
snapseries, fielddescribe) read and write into numpy arrays, or xarray Datasets.

    import fieldtools                              # installed with the programs, or pip
    xy = fieldtools.load_plane('avg_xy.dat')       # xy[y-1, x-1], 64 x 128
    vort = fieldtools.load_plane('vort_a.dat')     # vort[j-1, i-1], 1024 x 1024
    y, mean, mean_dy, mean_dz = fieldtools.load_profile('fort.33').T
    field = fieldtools.load_raw('avg.raw')         # field[z-1, y-1, x-1]
    times, snaps = fieldtools.load_series('vort.dat')   # snaps[n-1, j-1, i-1], mapped
    avgs = fieldtools.load_averages('avgs.dat')    # avgs.fields['U'][z-1, y-1, x-1]
    rho = fieldtools.load_field('rho.dat')         # rho[z-1, y-1, x-1]
    ds = fieldtools.open_series('vort.dat')        # xarray, lazy: ds.vorticity.sel(time=2.5)

Every value of a text file comes back as the double nearest to the decimal
written (the programs write the largest doubles as 0.17977+309, which reads as
the largest double), every value of a binary file bit for bit, and a file that
is not of the form the programs write raises FieldFileError, which names the
file and, for the text files, the line. Only numpy is needed; xarray (and
netCDF4 for write_netcdf) only for open_series, open_averages and write_netcdf.
"""

import math
import operator
import os
import re
import sys
import tempfile
import warnings
from typing import NamedTuple

import numpy as np

__all__ = [
    "AVERAGES",
    "Averages",
    "FieldFileError",
    "FieldFileWarning",
    "Series",
    "load_averages",
    "load_field",
    "load_plane",
    "load_profile",
    "load_raw",
    "load_series",
    "open_averages",
    "open_series",
    "write_netcdf",
]

# A value line: a blank, then the value right-justified in 12 columns, then a
# newline. A separator line: twelve blanks and a newline.
_VALUE_LINE = 14
_SEPARATOR = b" " * 12 + b"\n"
_SPECIALS = {
    b"          NaN": np.nan,
    b"     Infinity": np.inf,
    b"    -Infinity": -np.inf,
}
_VALUE_TEXT = re.compile(rb" [ -]0\.[0-9]{5}(?:E[+-][0-9]{2}|[+-][0-9]{3})")

# The exact powers of ten (10**k is a double without rounding for k <= 22), by
# scale -22..22: multipliers 1 ... 1, 10, ... 1e22 and divisors 1e22 ... 1, 1 ... 1.
_MULTIPLIERS = np.array([1.0] * 22 + [float(10**k) for k in range(23)])
_DIVISORS = np.array([float(10**k) for k in range(22, 0, -1)] + [1.0] * 23)

# The largest finite double: the programs write it, and every double that
# rounds to the same five digits, as 0.17977+309, whose decimal lies beyond it.
_LARGEST = sys.float_info.max
_LARGEST_TEXT = b"0.17977E+309"  # as it is handed to numpy's conversion

# The plane text files by name, as (rows, values in a row).
_PLANE_SHAPES = {
    "avg_xy.dat": (64, 128),
    "avg_xz.dat": (64, 128),
    "avg_yz.dat": (64, 64),
    "rho_xy.dat": (64, 128),
    "rho_xz.dat": (64, 128),
    "rho_yz.dat": (64, 64),
    "vort_a.dat": (1024, 1024),
}
_SERIES_PLANE_NAME = re.compile(r"vort_a_[0-9]{5}\.dat")  # one snapshot of a series
_SERIES_PLANE_SHAPE = (1024, 1024)

# Binary files: little-endian binary64 values with no header but the headed
# blocks' one value, no record markers and no padding.
_RAW_SHAPE = (64, 64, 128)  # z, y, x: x varies fastest in the file
_RAW_BYTES = 8 * 64 * 64 * 128
_SNAPSHOT_SHAPE = (1024, 1024)  # j, i: i varies fastest in the file
_RECORD = np.dtype([("time", "<f8"), ("values", "<f8", _SNAPSHOT_SHAPE)])  # one in vort.dat
_BLOCK_VALUES = 1 + 64 * 64 * 128  # a header value, then a field
_BLOCK_BYTES = 8 * _BLOCK_VALUES
AVERAGES = ("rho", "U", "V", "W", "Vrms", "Wrms", "Urms")
"""The names of the averaged fields in avgs.dat, in the order of its blocks."""

_PROFILE_LINES = 62
_PROFILE_COLUMNS = 4
_NUMBER_TEXT = re.compile(r"-?(?:[0-9]+(?:\.[0-9]+)?(?:e[+-][0-9]+)?|Infinity)|NaN")


class FieldFileError(ValueError):
    """A file that is not of the form the programs write.

    The message reads "FILE: line N: what is wrong" (or "FILE: what is wrong"
    for the binary files); the parts are also kept as the attributes path,
    line (None for the binary files) and reason.
    """

    def __init__(self, path, line, reason):
        self.path = os.fsdecode(path)
        self.line = line
        self.reason = reason
        where = self.path if line is None else f"{self.path}: line {line}"
        super().__init__(f"{where}: {reason}")


class FieldFileWarning(UserWarning):
    """A binary file longer than what is loaded from it, which the programs accept.

    The message reads "FILE: what is beyond the part loaded".
    """


def load_plane(path, shape=None):
    """Read a plane text file (avg_*.dat, rho_*.dat, vort_a.dat) as a 2D array.

    The result is a float64 array indexed [row, value]: one array row for each
    row of the file, in the file's order (the rows are y, z or j from 1 up), and
    the values of a row in their order along it. NaN, Infinity and -Infinity
    come back as such, negative zero keeps its sign, values with three exponent
    digits (written without the letter E, as "  0.10452-124") are read right,
    and 0.17977+309, which the programs write for the largest doubles, reads as
    the largest double (1.7976931348623157e308), not as infinity.

    The files the programs write have fixed shapes, which are checked, so that
    a file cut short at the end of a row (by a run that was killed) is not
    taken for a smaller plane: avg_xy.dat, avg_xz.dat, rho_xy.dat and
    rho_xz.dat hold 64 rows of 128 values, avg_yz.dat and rho_yz.dat 64 rows
    of 64, vort_a.dat and a series' vort_a_NNNNN.dat (five digits) 1024 rows of
    1024. For a file of any other name, give its shape as a pair (rows, values
    in a row); a shape given overrides that of a known name too. A file of
    another name read without a shape may have any number of rows of any one
    length, found from its separator lines.

    Raises FieldFileError, naming the file and the line, for a file of another
    shape, one that ends inside a row, rows of different lengths, a line of
    another width or a value that is not written the way the programs write
    one (among them any text beyond 0.17977+309).
    """
    expected, known = _expected_plane_shape(path, shape)
    with open(path, "rb") as f:
        data = f.read()
    values = _parse_plane(data)
    if values is None:
        _diagnose_plane(path, data, expected, known)  # raises
    if expected is not None and values.shape != expected:
        _plane_of_another_shape(path, values.shape, expected, known)  # raises
    return values


def _expected_plane_shape(path, shape):
    """(the rows and row length path must have or None, whether from its name)."""
    if shape is not None:
        try:
            rows, per_row = (operator.index(n) for n in shape)
        except (TypeError, ValueError):
            rows = per_row = 0
        if rows < 1 or per_row < 1:
            raise ValueError(
                f"shape is (rows, values in a row), both whole numbers from 1, not {shape!r}"
            )
        return (rows, per_row), False
    name = os.path.basename(os.fsdecode(path))
    if name in _PLANE_SHAPES:
        return _PLANE_SHAPES[name], True
    if _SERIES_PLANE_NAME.fullmatch(name):
        return _SERIES_PLANE_SHAPE, True
    return None, False


def _shape_words(path, expected, known):
    """How the expected shape is told in a message."""
    rows, per_row = expected
    if known:
        name = os.path.basename(os.fsdecode(path))
        return f"a file named {name} has {rows} rows of {per_row} values"
    return f"{rows} rows of {per_row} values expected"


def _plane_of_another_shape(path, got, expected, known):
    """Raise FieldFileError for a well-formed plane file of another shape."""
    rows, per_row = got
    want_rows, want_per_row = expected
    shape = _shape_words(path, expected, known)
    if per_row > want_per_row:
        raise FieldFileError(
            path, want_per_row + 1, f"row 1 has more than {want_per_row} values ({shape})"
        )
    if per_row < want_per_row:
        raise FieldFileError(path, per_row + 1, f"row 1 has {per_row} values ({shape})")
    if rows < want_rows:
        raise FieldFileError(
            path,
            rows * (per_row + 1) + 1,
            f"the file ends after row {rows} of {want_rows} ({shape}); was its run cut short?",
        )
    raise FieldFileError(
        path, want_rows * (per_row + 1) + 1, f"row {want_rows + 1} is one row too many ({shape})"
    )


def _parse_plane(data):
    """The values of a well-formed plane text file, or None for any fault."""
    first_separator = data.find(_SEPARATOR)
    if first_separator <= 0 or first_separator % _VALUE_LINE != 0:
        return None
    per_row = first_separator // _VALUE_LINE
    row_bytes = per_row * _VALUE_LINE + len(_SEPARATOR)
    if len(data) % row_bytes != 0:
        return None
    rows = np.frombuffer(data, np.uint8).reshape(-1, row_bytes)
    if not (rows[:, -len(_SEPARATOR):] == np.frombuffer(_SEPARATOR, np.uint8)).all():
        return None
    lines = rows[:, : per_row * _VALUE_LINE].reshape(-1, _VALUE_LINE)
    values = _parse_value_lines(lines)
    return None if values is None else values.reshape(len(rows), per_row)


def _parse_value_lines(lines):
    """The values of an N x 14 array of value-line bytes, or None if one is bad.

    numpy's own conversion of text to float64 is exact but slower than
    np.loadtxt, so the usual case is done here by hand: a value is a five-digit
    integer m times 10**k, and when |k| <= 22 both m and 10**k are doubles
    without rounding, so the one multiplication or division rounds correctly,
    to the same double as float() of the text. Other exponents (values below
    about 1e-18 or above 1e27 in magnitude) go through numpy's conversion of
    the text.
    """
    # One copy turns the byte columns into contiguous arrays: column work on
    # the 14-byte records in place is several times slower.
    column = np.ascontiguousarray(lines.T)
    ch = lambda c: np.uint8(ord(c))
    digit = lambda j: np.subtract(column[j], ch("0")) < 10  # wraps below "0"
    plus_minus = lambda j: (column[j] == ch("+")) | (column[j] == ch("-"))
    e_form = column[9] == ch("E")
    number = (column[0] == ch(" ")) & ((column[1] == ch(" ")) | (column[1] == ch("-")))
    number &= (column[2] == ch("0")) & (column[3] == ch("."))
    for j in range(4, 9):
        number &= digit(j)
    number &= (e_form & plus_minus(10)) | (~e_form & plus_minus(9) & digit(10))
    number &= digit(11) & digit(12) & (column[13] == ch("\n"))

    special = {}
    if not number.all():
        odd = np.flatnonzero(~number)
        texts = lines[odd].view(f"S{_VALUE_LINE}").ravel()
        for text, value in _SPECIALS.items():
            special[value] = odd[texts == text + b"\n"]
        if sum(len(where) for where in special.values()) != len(odd):
            return None

    # Three-digit exponents are beyond 22 anyway, so only "E+dd" and "E-dd" here.
    zero = ord("0")
    mantissa = column[4].astype(np.float32)  # exact: below 2**24
    for j in range(5, 9):
        mantissa = mantissa * np.float32(10) + column[j]
    mantissa -= np.float32(zero * 11111)
    exponent = column[11].astype(np.int16) * 10 + column[12] - (zero * 11 + 5)
    exponent = np.where(column[10] == ch("-"), -10 - exponent, exponent)  # = scale
    exact = number & e_form & (exponent >= -22) & (exponent <= 22)
    table = np.where(exact, exponent + 22, 22)
    # value = m * 10**scale, with one rounding: a multiplication by 10**scale
    # (then a division by 1) or a multiplication by 1 and a division by 10**-scale.
    values = mantissa * _MULTIPLIERS[table]
    values /= _DIVISORS[table]

    other = np.flatnonzero(number & ~exact)
    if len(other):
        # The unsigned text with its E: "0.10452E-124", "0.12346E+06".
        text = np.zeros((len(other), 12), np.uint8)
        text[:, :7] = lines[other, 2:9]
        text[:, 7] = ord("E")
        three_digit = ~e_form[other]
        text[three_digit, 8:12] = lines[other[three_digit], 9:13]
        text[~three_digit, 7:11] = lines[other[~three_digit], 9:13]
        converted = text.view("S12").ravel().astype(np.float64)
        # Only 0.17977+309 (the largest doubles, written with their five
        # digits rounded up) lies beyond the largest double; any other text
        # that does was not written by the programs.
        overflow = np.isinf(converted)
        if overflow.any():
            if not (text[overflow] == np.frombuffer(_LARGEST_TEXT, np.uint8)).all():
                return None
            converted[overflow] = _LARGEST
        values[other] = converted
    np.negative(values, out=values, where=column[1] == ch("-"))
    for value, where in special.items():
        values[where] = value
    return values


def _diagnose_plane(path, data, expected, known):
    """Raise FieldFileError for the first fault of a plane text file."""
    if not data:
        raise FieldFileError(path, 1, "the file is empty: no rows")
    want_rows, want_per_row = expected if expected is not None else (None, None)
    shape = None if expected is None else _shape_words(path, expected, known)
    lines = data.split(b"\n")
    ends_in_newline = lines[-1] == b""
    if ends_in_newline:
        lines.pop()
    per_row = want_per_row
    row = 1
    count = 0
    for number, line in enumerate(lines, start=1):
        if number == len(lines) and not ends_in_newline:
            raise FieldFileError(path, number, "the file ends inside a line (no newline at its end)")
        if want_rows is not None and row > want_rows:
            raise FieldFileError(path, number, f"row {row} is one row too many ({shape})")
        if line == _SEPARATOR[:-1]:
            if count == 0:
                raise FieldFileError(path, number, f"row {row} has no values")
            if per_row is None:
                per_row = count
            elif count != per_row:
                against = f"the first row has {per_row}" if shape is None else shape
                raise FieldFileError(path, number, f"row {row} has {count} values, {against}")
            row += 1
            count = 0
            continue
        if len(line) != _VALUE_LINE - 1:
            raise FieldFileError(
                path,
                number,
                f"a line of {len(line)} characters (a value line has 13, "
                f"a separator line 12 blanks)",
            )
        if not _VALUE_TEXT.fullmatch(line) and line not in _SPECIALS:
            raise FieldFileError(path, number, f"not a value: {line.decode('latin-1')!r}")
        if line[9:10] in (b"+", b"-"):  # three exponent digits, no E
            text = line[2:9] + b"E" + line[9:]
            if text != _LARGEST_TEXT and math.isinf(float(text)):
                raise FieldFileError(
                    path,
                    number,
                    f"{line.decode('ascii').strip()} is beyond the largest double, "
                    f"which is written 0.17977+309",
                )
        count += 1
        if per_row is not None and count > per_row:
            against = f"the first row ({per_row})" if shape is None else f"the {per_row} of a row"
            raise FieldFileError(path, number, f"row {row} has more values than {against}")
    if count:
        raise FieldFileError(
            path,
            len(lines),
            f"the file ends inside row {row}: no separator line after its "
            f"{_count(count, 'value')}",
        )
    if want_rows is not None and row <= want_rows:
        raise FieldFileError(
            path,
            len(lines) + 1,
            f"the file ends after row {row - 1} of {want_rows} ({shape}); was its run cut short?",
        )
    raise FieldFileError(path, 1, "not a plane text file")


def load_profile(path):
    """Read fort.33 as a float64 array of 62 rows and 4 columns.

    The columns are the y coordinate, the plane means of the field, of its y
    derivative and of its z derivative, one row for each level y = 2..63.
    The file writes each number in the shortest form that reads back to the
    same double, so every value here is exactly the one the program computed;
    NaN, Infinity and -Infinity come back as such.

    Raises FieldFileError, naming the file and the line, for a line that is not
    a blank and four numbers separated by blanks, or a file of other than 62
    lines.
    """
    with open(path, "rb") as f:
        data = f.read()
    lines = data.split(b"\n")
    if lines[-1] != b"":
        raise FieldFileError(path, len(lines), "the file ends inside a line (no newline at its end)")
    lines.pop()
    rows = []
    for number, raw in enumerate(lines, start=1):
        if number > _PROFILE_LINES:
            raise FieldFileError(path, number, f"more than {_PROFILE_LINES} lines")
        try:
            line = raw.decode("ascii")
        except UnicodeDecodeError:
            raise FieldFileError(path, number, "a character that is not ASCII") from None
        items = line[1:].split(" ")
        if not line.startswith(" ") or len(items) != _PROFILE_COLUMNS:
            raise FieldFileError(
                path, number, f"not a blank and {_PROFILE_COLUMNS} numbers: {line!r}"
            )
        for item in items:
            if not _NUMBER_TEXT.fullmatch(item):
                raise FieldFileError(path, number, f"not a number: {item!r}")
        rows.append([float(item) for item in items])
    if len(rows) != _PROFILE_LINES:
        raise FieldFileError(
            path, len(rows) + 1, f"the file ends after {len(rows)} lines, {_PROFILE_LINES} expected"
        )
    return np.array(rows, dtype=np.float64)


def load_raw(path):
    """Read avg.raw as a float64 array indexed [z, y, x] (64 x 64 x 128).

    The file holds 128 x 64 x 64 little-endian doubles with x varying fastest
    and no header, so field[z-1, y-1, x-1] is the value at grid point (x, y, z).
    The bytes are read as little-endian on any machine.

    Raises FieldFileError, naming the file, when it is not 4,194,304 bytes long.
    """
    return _load_3d(path, exact=True)


class Series(NamedTuple):
    """A series of 2D snapshots, as load_series returns it.

    times: a float64 array of the records' times, in file order.
    values: a read-only numpy.memmap of little-endian doubles shaped
    (records, 1024, 1024), indexed [n-1, j-1, i-1].
    """

    times: np.ndarray
    values: np.ndarray


class Averages(NamedTuple):
    """The averaged 3D fields of avgs.dat, as load_averages returns it.

    fields: a dict from each name of AVERAGES, in block order, to its field, a
    float64 array of 64 x 64 x 128 indexed [z-1, y-1, x-1].
    headers: a dict from each name of AVERAGES to its block's header value, a float.
    """

    fields: dict
    headers: dict


def _count(n, what):
    """n and the word, in the plural unless n is 1: "1 byte", "8 bytes"."""
    return f"{n} {what}" if n == 1 else f"{n} {what}s"


def _whole_units(path, size, unit, what):
    """The number of whole units of `unit` bytes in a file of `size` bytes, or FieldFileError."""
    whole, rest = divmod(size, unit)
    if rest:
        raise FieldFileError(
            path,
            None,
            f"{size} bytes is not a whole number of {unit}-byte {what}s: the file holds "
            f"{_count(whole, 'whole ' + what)} and {_count(rest, 'byte')} more",
        )
    return whole


def load_series(path):
    """Map vort.dat, a series of 2D snapshots, into numpy without reading it.

    vort.dat is records back to back, each one little-endian double, the
    snapshot's time, then 1024 x 1024 little-endian doubles with i varying
    fastest: 8,388,616 bytes a record, with no other header and no padding.
    Returns Series(times, values): times, a float64 array of the records' times
    (the one part read, 8 bytes a record), and values, a read-only numpy.memmap
    of the snapshots shaped (records, 1024, 1024) and indexed [n-1, j-1, i-1],
    which reads a snapshot's pages from the file only when they are used; no
    part of it is copied. values[n-1] is what snappicker writes to vort_a.dat
    for snapshot n (there to five digits). An empty file gives no records.
    The map keeps the file open: a file shortened while it is in use makes the
    next read of a page beyond its end kill the process (SIGBUS).

    Raises FieldFileError, naming the file, when its size is not a whole
    number of records; the message says how many whole records it holds.
    """
    with open(path, "rb", buffering=0) as f:
        size = os.fstat(f.fileno()).st_size
        records = _whole_units(path, size, _RECORD.itemsize, "record")
        if records == 0:  # mmap cannot map an empty file
            values = np.empty((0,) + _SNAPSHOT_SHAPE, "<f8")
            values.flags.writeable = False
            return Series(np.empty(0), values)
        # The times by reads of their 8 bytes: a first touch of a mapped page
        # reads the pages around it too, up to the device's read-ahead (8 MiB
        # on some machines), so the times through the map would read the file.
        times = bytearray(8 * records)
        for n in range(records):
            f.seek(n * _RECORD.itemsize)
            if f.readinto(memoryview(times)[8 * n : 8 * n + 8]) != 8:
                raise FieldFileError(path, None, f"the file ends inside the time of record {n + 1}")
        series = np.memmap(f, dtype=_RECORD, mode="r", shape=(records,))
    return Series(np.frombuffer(times, "<f8").astype(np.float64), series["values"])


def _average_blocks(path, f):
    """The whole blocks of the open avgs.dat f, or FieldFileError for fewer than seven."""
    size = os.fstat(f.fileno()).st_size
    blocks = _whole_units(path, size, _BLOCK_BYTES, "block")
    if blocks < len(AVERAGES):
        raise FieldFileError(
            path,
            None,
            f"{size} bytes: the file holds {blocks} whole blocks of {_BLOCK_BYTES} bytes, "
            f"{len(AVERAGES)} expected ({', '.join(AVERAGES)})",
        )
    return blocks


def _blocks_beyond(path, blocks):
    """The warning for an avgs.dat of more than the seven named blocks."""
    return f"{os.fsdecode(path)}: {blocks} blocks; " + (
        f"block {blocks}, beyond the seven named ones, is not loaded"
        if blocks == len(AVERAGES) + 1
        else f"blocks {len(AVERAGES) + 1} to {blocks}, beyond the seven named ones, are not loaded"
    )


def load_averages(path):
    """Read avgs.dat, the seven averaged 3D fields, as numpy arrays.

    avgs.dat is seven blocks, each one little-endian double (a header value
    that the programs do not use) then 128 x 64 x 64 little-endian doubles with
    x varying fastest: 4,194,312 bytes a block. Returns Averages(fields,
    headers): fields maps each name of AVERAGES ("rho", "U", "V", "W", "Vrms",
    "Wrms", "Urms", the order of the blocks) to a float64 array indexed
    [z-1, y-1, x-1], bit for bit what meanslicer writes to avg.raw for that
    block; headers maps each name to its block's header value. The fields are
    views of one array read from the file, with no further copy.

    A file of more than seven whole blocks is read as meanslicer reads it:
    the seven named fields come from its first seven blocks, and a
    FieldFileWarning names the blocks beyond them, which meanslicer serves by
    their numbers 8, 9, ...: run it for one of those and load its avg.raw.

    Raises FieldFileError, naming the file, when its size is not a whole
    number of blocks (the message says how many whole blocks it holds) or
    when it holds fewer than seven blocks.
    """
    with open(path, "rb") as f:
        blocks = _average_blocks(path, f)
        count = len(AVERAGES) * _BLOCK_VALUES
        values = np.fromfile(f, dtype="<f8", count=count)
    if len(values) != count:
        raise FieldFileError(path, None, f"only {values.nbytes} bytes could be read")
    if blocks > len(AVERAGES):
        warnings.warn(FieldFileWarning(_blocks_beyond(path, blocks)), stacklevel=2)
    values = values.astype(np.float64, copy=False).reshape(len(AVERAGES), _BLOCK_VALUES)
    fields = {name: values[b, 1:].reshape(_RAW_SHAPE) for b, name in enumerate(AVERAGES)}
    headers = {name: float(values[b, 0]) for b, name in enumerate(AVERAGES)}
    return Averages(fields, headers)


def load_field(path):
    """Read a plain 3D field file (the input of fieldslicer, such as rho.dat) as a numpy array.

    The file holds 128 x 64 x 64 little-endian doubles with x varying fastest
    and no header. Returns a float64 array indexed [z-1, y-1, x-1], bit for bit
    the file's values. A longer file is read as fieldslicer reads it: its first
    4,194,304 bytes are the field, and a FieldFileWarning names the bytes
    beyond them.

    Raises FieldFileError, naming the file, when it is shorter than one field.
    """
    return _load_3d(path, exact=False)


def _load_3d(path, exact):
    """One 3D field from the start of path: of exactly its size (avg.raw) or at
    least (a field file, whose surplus is warned of); FieldFileError otherwise."""
    with open(path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        if exact and size != _RAW_BYTES:
            raise FieldFileError(path, None, f"{size} bytes, {_RAW_BYTES} expected")
        if size < _RAW_BYTES:
            raise FieldFileError(
                path, None, f"{size} bytes, shorter than one field of {_RAW_BYTES} bytes"
            )
        field = np.fromfile(f, dtype="<f8", count=_RAW_BYTES // 8)
    if field.nbytes != _RAW_BYTES:
        raise FieldFileError(path, None, f"only {field.nbytes} bytes could be read")
    if size > _RAW_BYTES:
        warnings.warn(
            FieldFileWarning(
                f"{os.fsdecode(path)}: {size} bytes, one field of {_RAW_BYTES} and a surplus "
                f"of {_count(size - _RAW_BYTES, 'byte')}, which is not loaded "
                f"(fieldslicer ignores it too)"
            ),
            stacklevel=3,
        )
    return field.reshape(_RAW_SHAPE).astype(np.float64, copy=False)

# xarray and netCDF4 are optional: only the functions below need them.
def _optional(module, function, package):
    try:
        return __import__(module)
    except ImportError:
        raise ImportError(
            f"fieldtools.{function} needs {module}, which is not installed: "
            f"install {package} (Debian), or pip install {module}"
        ) from None


# The grid's coordinates as avg.nhdr gives them: index k (from 1) at k * 2pi/64
# on every axis; the x spacing, which the run does not give, is taken as y's.
_DELTA = 2 * math.pi / 64


def _coordinate(count):
    return np.arange(1, count + 1) * _DELTA


def open_series(path):
    """vort.dat as a lazy xarray.Dataset over its memory map (needs xarray).

    The Dataset holds one variable, "vorticity", indexed (time, j, i), and the
    coordinates time (each record's time, in file order), j and i (the grid
    indices, from 1). Nothing but the times is read when it is opened: a time or
    a point selected (ds.vorticity.sel(time=2.5), .isel(time=-1), ...) reads
    only its own pages of the file. Its attrs name the source file. As
    load_series, it raises FieldFileError for a file that is not a whole number
    of records, and a file shortened while the map is in use kills the process
    (SIGBUS) at the next read beyond its end.
    """
    xr = _optional("xarray", "open_series", "python3-xarray")
    times, values = load_series(path)
    return xr.Dataset(
        {"vorticity": (("time", "j", "i"), values, {"long_name": "vorticity"})},
        coords={
            "time": ("time", times, {"long_name": "time", "axis": "T"}),
            "j": ("j", np.arange(1, _SNAPSHOT_SHAPE[0] + 1), {"long_name": "j index", "axis": "Y"}),
            "i": ("i", np.arange(1, _SNAPSHOT_SHAPE[1] + 1), {"long_name": "i index", "axis": "X"}),
        },
        attrs={"source": os.path.abspath(os.fsdecode(path)), "title": "vort.dat snapshots"},
    )


def open_averages(path):
    """avgs.dat as a lazy xarray.Dataset over its memory map (needs xarray).

    The Dataset holds the seven averages as the variables rho, U, V, W, Vrms,
    Wrms and Urms (AVERAGES, the order of the blocks), each indexed (z, y, x),
    bit for bit what meanslicer writes to avg.raw for its block, with the
    block's header value as its attribute "header". The coordinates z, y and x
    are the grids' coordinates as avg.nhdr gives them: index k (from 1) at
    k * 2pi/64. Nothing is read when it is opened. A file of more than seven
    blocks gives its first seven with a FieldFileWarning, as load_averages
    does; a file not a whole number of blocks, or of fewer than seven, raises
    FieldFileError.
    """
    xr = _optional("xarray", "open_averages", "python3-xarray")
    with open(path, "rb", buffering=0) as f:
        blocks = _average_blocks(path, f)
        block = np.dtype([("header", "<f8"), ("values", "<f8", _RAW_SHAPE)])
        mapped = np.memmap(f, dtype=block, mode="r", shape=(len(AVERAGES),))
    if blocks > len(AVERAGES):
        warnings.warn(FieldFileWarning(_blocks_beyond(path, blocks)), stacklevel=2)
    nz, ny, nx = _RAW_SHAPE
    return xr.Dataset(
        {
            name: (("z", "y", "x"), mapped["values"][b], {"long_name": name,
                                                        "header": float(mapped["header"][b])})
            for b, name in enumerate(AVERAGES)
        },
        coords={
            "z": ("z", _coordinate(nz), {"long_name": "z = index * 2pi/64", "axis": "Z"}),
            "y": ("y", _coordinate(ny), {"long_name": "y = index * 2pi/64", "axis": "Y"}),
            "x": ("x", _coordinate(nx), {"long_name": "x = index * 2pi/64", "axis": "X"}),
        },
        attrs={"source": os.path.abspath(os.fsdecode(path)), "title": "avgs.dat averages"},
    )


def write_netcdf(dataset, path):
    """Write a Dataset of open_series or open_averages to a NetCDF-4 file (needs netCDF4).

    The file follows the CF conventions, so that xarray.open_dataset and
    ParaView's NetCDF reader read it with its coordinates, and time as their time
    axis (axis "T"; no units, since the run gives none: xarray reads the times
    back as the same floats). Every value is written bit for bit, NaN and the
    infinities too (no fill value is declared, so none is taken for missing).
    The snapshots are written one at a time, so the memory used stays at one
    snapshot however long the series. The file is written under a temporary
    name beside path and renamed to path once it is whole: a failure or an
    interruption leaves no partial file under its name.
    """
    netCDF4 = _optional("netCDF4", "write_netcdf", "python3-netcdf4")
    path = os.fspath(path)
    folder = os.path.dirname(os.path.abspath(path))
    fd, part = tempfile.mkstemp(prefix=os.path.basename(path) + ".", suffix=".part", dir=folder)
    os.close(fd)
    try:
        with netCDF4.Dataset(part, "w", format="NETCDF4") as nc:
            nc.setncatts({"Conventions": "CF-1.8", **dataset.attrs})
            for dim, size in dataset.sizes.items():
                nc.createDimension(dim, None if dim == "time" else size)
            for name, variable in list(dataset.coords.items()) + list(dataset.data_vars.items()):
                out = nc.createVariable(name, variable.dtype, variable.dims, fill_value=False)
                out.setncatts(variable.attrs)
                if variable.dims[:1] == ("time",):
                    for n in range(variable.shape[0]):  # one snapshot in memory at a time
                        out[n] = np.asarray(variable.values[n])
                else:
                    out[:] = np.asarray(variable.values)
        os.replace(part, path)
    except BaseException:
        os.unlink(part)
        raise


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


def _draw_frame(job):
    path, record, number, title, out = job
    _, values = load_series(path)
    _painter.draw(values[record], title, out)
    return out


def _record_span(job):
    path, record = job
    return _span(load_series(path).values[record])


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


def _main(argv):
    """python3 -m fieldtools movie|picture ...: the drawing functions from a shell."""
    import argparse

    parser = argparse.ArgumentParser(prog="python3 -m fieldtools")
    commands = parser.add_subparsers(dest="command", required=True)
    for name, what in (("movie", "a movie of the snapshots of vort.dat"),
                       ("picture", "one PNG picture of snapshot N of vort.dat")):
        command = commands.add_parser(name, help=what, description=what)
        command.add_argument("vort", help="the series, vort.dat")
        if name == "picture":
            command.add_argument("number", type=int, help="the snapshot, from 1")
        command.add_argument("out", nargs="?", help="the file to write")
        command.add_argument("--times", help="draw the snapshots listed in this vort_times.dat")
        command.add_argument("--every", type=int, default=1, help="draw every Nth snapshot")
        command.add_argument("--lo", type=float, help="the least value of the colour range")
        command.add_argument("--hi", type=float, help="the greatest value of the colour range")
        command.add_argument("--scale", choices=("diverging", "sequential"))
        command.add_argument("--quantity", default="vorticity", help="the colour box's label")
        command.add_argument("--size", type=int, default=720, help="width in pixels")
        if name == "movie":
            command.add_argument("--fps", type=float, default=5, help="frames a second")
    args = parser.parse_args(argv)
    drawing = dict(lo=args.lo, hi=args.hi, scale=args.scale, quantity=args.quantity,
                   size=args.size)
    if args.command == "picture":
        out = args.out or f"snapshot_{args.number:05d}.png"
        print(draw_snapshots(args.vort, out, [args.number], workers=1, **drawing)[0])
        return
    if args.times:
        snapshots = _listed_snapshots(args.times)[:: args.every]
    else:
        snapshots = list(range(1, len(load_series(args.vort).times) + 1, args.every))
    print(movie(args.vort, args.out, snapshots, fps=args.fps, **drawing))


if __name__ == "__main__":
    _main(sys.argv[1:])
