"""What series_stats must give for one record, from numpy on the raw values and
math.fsum, for the tests of the statistics in numpy, dask and dask.distributed."""

import math

import numpy as np

BOUND = 32 * 2.0**-52  # the bound series_stats states for mean and rms


def reference(x):
    """min, max, the flat position of the largest |value|, mean, rms and the mean
    of |x| (None when x holds NaN or an infinity: mean and rms are then numpy's
    own, NaN or infinite) of one record x."""
    low, high, peak = x[np.argmin(x)], x[np.argmax(x)], int(np.argmax(np.abs(x)))
    if not np.all(np.isfinite(x)):
        with np.errstate(all="ignore"):
            return low, high, peak, np.mean(x), math.sqrt(np.mean(x * x)), None
    e = math.frexp(float(np.max(np.abs(x))))[1] if np.any(x) else 0
    scaled = np.ldexp(x, -e)  # exact but for values 2**-1074 below the largest
    n = x.size
    mean = math.ldexp(math.fsum(scaled) / n, e)
    rms = math.ldexp(math.sqrt(math.fsum(scaled * scaled) / n), e)
    mean_abs = math.ldexp(math.fsum(np.abs(scaled)) / n, e)
    return low, high, peak, mean, rms, mean_abs


def mean_rms_close(mean, rms, expected):
    """Whether mean and rms are within BOUND of the reference expected, or, for
    a record with NaN or an infinity, the same as numpy's."""
    _, _, _, e_mean, e_rms, mean_abs = expected
    if mean_abs is None:
        return bool(np.array_equal([mean, rms], [e_mean, e_rms], equal_nan=True))
    return (abs(mean - e_mean) <= BOUND * mean_abs + 2.0**-1074
            and abs(rms - e_rms) <= BOUND * e_rms + 2.0**-1074
            and math.isfinite(mean) and math.isfinite(rms) and (rms > 0) == (e_rms > 0))
