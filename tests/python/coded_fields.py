"""Fields whose every value tells its record and index, for the tests that open
the run's files in another tool: value n of record r is r * 2**24 + n, an exact
double, except that the first values are the special ones a test names."""

import numpy as np


def coded(unit, count, special):
    """Values unit * 2**24 + index, exact doubles, with special at the first points."""
    values = unit * float(2**24) + np.arange(count, dtype=np.float64)
    values[: len(special)] = special
    return values


def bits(values):
    """The bit patterns of values as little-endian doubles, to compare NaNs and -0 too."""
    return np.ascontiguousarray(values, dtype="<f8").view("<u8")
