"""Exact readers of the programs' text outputs: the planes (avg_*.dat, rho_*.dat,
vort_a.dat) and the profile fort.33."""

import math
import operator
import os
import re
import sys

import numpy as np

from . import layout
from ._errors import FieldFileError, _count
from .binary import _open_file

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

_PLANE_SHAPES = layout.PLANE_SHAPES
_SERIES_PLANE_NAME = layout.SERIES_PLANE_NAME  # one snapshot of a series
_SERIES_PLANE_SHAPE = layout.SNAPSHOT_SHAPE
_PROFILE_LINES = layout.PROFILE_LINES
_PROFILE_COLUMNS = layout.PROFILE_COLUMNS
_NUMBER_TEXT = layout.NUMBER_PATTERN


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
    with _open_file(path) as f:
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
    # the 14-byte records in place strides through memory.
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
    with _open_file(path) as f:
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


