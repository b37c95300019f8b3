"""The statistics of each record of a series: its extremes, mean, r.m.s. and
the cell of its largest |value|, as an xarray Dataset, a table and a picture."""

import contextlib
import functools
import math
import os
import threading

import numpy as np

from . import _outputs
from .layout import number_text as _number
from ._errors import _optional

# Where the largest |value| m of a record lies between these, its sum and its
# sum of squares are taken as they are: neither can overflow (n m^2 <= 2^1020
# for a million values), and the squares that underflow are below 2^-54 of the
# total. Outside, the record is scaled by the power of two of m first.
_PLAIN_LOW = 2.0**-500
_PLAIN_HIGH = 2.0**500

COLUMNS = ("record", "time", "min", "max", "mean", "rms", "i", "j")
"""The columns of the table that python3 -m fieldtools stats prints, in order."""


def _records_stats(values):
    """min, max, mean, rms and the flat position of the largest |value| of each
    record of values (records, rows, values a row): five arrays of one value a
    record. values is a numpy array (a dask chunk) or a DataArray, of which
    one record at a time is read, through one scratch array of its size."""
    count = values.shape[0] if np.ndim(values) else 0
    lows, highs, means, rmss = (np.empty(count) for _ in range(4))
    peaks = np.empty(count, np.int64)
    scratch = None
    for r in range(count):
        flat = np.asarray(values[r]).reshape(-1)
        if scratch is None or scratch.shape != flat.shape:
            scratch = np.empty(flat.shape)
        lows[r], highs[r], means[r], rmss[r], peaks[r] = _field_stats(flat, scratch)
    return lows, highs, means, rmss, peaks


def _field_stats(flat, scratch):
    """min, max, mean, rms and position of the largest |value| of one field
    (a 1D array, file order), with scratch a float64 array of its size."""
    n = flat.size
    if n == 0:
        return np.nan, np.nan, np.nan, np.nan, -1
    # argmin and argmax give the first cell of the least and the greatest value,
    # or of the first NaN; min and max are the values there, with their own bits.
    low, high = int(flat.argmin()), int(flat.argmax())
    least, greatest = flat[low], flat[high]
    # The largest |value| is the greatest or minus the least; on a tie the
    # earlier of the two cells is the first in file order.
    if abs(greatest) > abs(least):
        peak = high
    elif abs(least) > abs(greatest):
        peak = low
    else:
        peak = min(low, high)  # also where both are the first NaN
    m = float(abs(flat[peak]))
    exponent = 0
    if math.isfinite(m) and m != 0 and not _PLAIN_LOW <= m <= _PLAIN_HIGH:
        # 2^-exponent * value lies in (-1, 1), exactly but for the values that
        # scaling down makes subnormal, too small against m to count.
        exponent = math.frexp(m)[1]
    with np.errstate(all="ignore"):  # NaN and the infinities carry through
        if exponent:
            flat = np.ldexp(flat, -exponent, out=scratch)
        total = float(np.add.reduce(flat))
        squares = float(np.add.reduce(np.square(flat, out=scratch)))
    mean = math.ldexp(total / n, exponent)
    rms = math.ldexp(math.sqrt(squares / n), exponent)
    if math.isfinite(m):
        # The mean lies between the extremes and the rms is at most m, which
        # rounding could carry them past by an ulp (and, at the largest double,
        # to infinity).
        mean = min(max(mean, float(least)), float(greatest))
        rms = min(rms, m)
    return least, greatest, mean, rms, peak


def series_stats(dataset, variable=None):
    """The statistics of each record of a series (needs xarray).

    dataset is an xarray Dataset (or DataArray) of a series such as
    open_series('vort.dat') or xr.open_dataset('vort.dat', engine='fieldtools')
    gives; variable names its data variable (by default its only one). The
    variable's first dimension is the record (time for vort.dat), its last two
    the rows and the values of a row (j, i: i varies fastest in the file).

    Returns a Dataset along the same record dimension, with its coordinates
    (the records' times), holding for each record:
      min, max    the least and the greatest value, bit for bit the field's own
                  values at the first cell of each (np.argmin, np.argmax), so a
                  tie of 0.0 and -0.0 gives the one first in file order;
      mean, rms   the mean and the root mean square of the values;
      i, j        the cell of the largest |value|, from 1 (the grid's own
                  indices where the dimension has a coordinate), the first in
                  file order on a tie.
    (ds["min"], not ds.min, which is the Dataset's method.)

    NaN and the infinities are kept, not skipped, so that a record that has
    gone wrong shows in every column: a record with a NaN has min, max, mean and
    rms NaN and (i, j) its first NaN, which is where to look; one with an
    infinity (and no NaN) has that infinity as its min or max and (i, j) at its
    first one, an rms of infinity and a mean of that infinity, or NaN when both
    signs are there. gnuplot leaves NaN and the infinities out of a plot, so a
    record gone wrong is a gap in its lines.

    Exactness: min, max, i and j are exact. mean and rms are sums in numpy's
    pairwise order (np.add.reduce over the record), each within 32 eps
    (eps = 2**-52) of its exact value relative to mean(|x|) for the mean and to
    the rms itself for the rms, and a result in the subnormal range within
    2**-1074 more; the mean is never outside [min, max], nor the rms above the
    largest |value|, which rounding could otherwise carry them past by a unit in
    the last place. They never overflow for finite values: a record whose
    largest |value| is above 2**500 or below 2**-500 is scaled by its power of
    two first, so a field of the largest doubles has those as its mean and rms,
    and a field of subnormals a subnormal rms, not zero.

    The work is done a record at a time, so a series of any length is never
    loaded whole: on dask arrays (open_series(...).chunk({'time': 1}), or the
    engine with chunks={}) it is one task a chunk of records, wherever the
    dask scheduler runs it; call .compute() or .load() on the result.
    """
    xr = _optional("xarray", "series_stats", "python3-xarray")
    array = dataset if isinstance(dataset, xr.DataArray) else _data_variable(dataset, variable)
    if array.ndim != 3:
        raise ValueError(f"series_stats needs a variable of 3 dimensions (record, row, "
                         f"value), not {array.dims}")
    record, row, column = array.dims
    if array.chunks is not None:
        # Each task takes whole records: a chunk split inside a record is joined.
        array = array.chunk({row: -1, column: -1})
        parts = xr.apply_ufunc(
            _records_stats, array, input_core_dims=[[row, column]],
            output_core_dims=[[]] * 5, dask="parallelized",
            output_dtypes=[np.float64] * 4 + [np.int64])
    else:
        parts = [xr.DataArray(part, dims=(record,)) for part in _records_stats(array)]
    low, high, mean, rms, peak = parts
    columns = array.sizes[column]
    i = _index(array, column, peak % columns)
    j = _index(array, row, peak // columns)
    coords = {name: coord for name, coord in array.coords.items() if coord.dims == (record,)}
    stats = xr.Dataset(
        {
            "min": (record, low.data, {"long_name": f"least {array.name}"}),
            "max": (record, high.data, {"long_name": f"greatest {array.name}"}),
            "mean": (record, mean.data, {"long_name": f"mean {array.name}"}),
            "rms": (record, rms.data, {"long_name": f"r.m.s. {array.name}"}),
            "i": (record, i, {"long_name": "i of the largest |value|"}),
            "j": (record, j, {"long_name": "j of the largest |value|"}),
        },
        coords=coords,
        attrs={"title": f"statistics of each record of {array.name}", **_source(dataset)},
    )
    return stats


def _data_variable(dataset, variable):
    if variable is None:
        names = list(dataset.data_vars)
        if len(names) != 1:
            raise ValueError(f"series_stats: name the variable, one of {names}")
        variable = names[0]
    return dataset[variable]


def _index(array, dim, positions):
    """The grid index of each position along dim: its coordinate where dim has
    an integer one, else the position from 1."""
    data = getattr(positions, "data", positions)
    coord = array.coords[dim] if dim in array.coords else None  # .get makes up 0, 1, ...
    if coord is None or not np.issubdtype(coord.dtype, np.integer):
        return data + 1
    indices = np.asarray(coord.values)
    if _is_dask(data):
        return data.map_blocks(functools.partial(_take, indices=indices), dtype=indices.dtype)
    return indices[data]


def _take(positions, indices):
    return indices[positions]


def _is_dask(data):
    return type(data).__module__.startswith("dask")


def _source(dataset):
    source = getattr(dataset, "attrs", {}).get("source")
    return {"source": source} if source else {}


# --- The table and the picture of python3 -m fieldtools stats.


def _printable(text):
    """text with every control character (a newline in a file's name) as an escape,
    so that it stays on its comment line."""
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)


def _file_stats(reader, workers):
    """_field_stats of each record that reader (an ItemReader of vort.dat) reads,
    in order, the records read by workers threads at once, each into a buffer
    of its own that takes the squares too: numpy lets other threads run while
    it sums, so the reads and the sums of several records overlap. At most two
    records a thread are under way, and a failure or a signal in the caller
    gives up the ones not begun. A read error names the file; a file shortened
    or rewritten since it was opened raises FieldFileError."""
    from collections import deque
    from concurrent.futures import ThreadPoolExecutor

    local = threading.local()
    size = math.prod(reader.item_shape)

    def record_stats(r):
        if not hasattr(local, "values"):
            local.values = np.empty((1, size), "<f8")
        flat = reader.read([r], out=local.values).reshape(-1)
        return _field_stats(flat, flat)

    records = reader.count
    if workers <= 1:
        yield from map(record_stats, range(records))
        return
    pool = ThreadPoolExecutor(workers)
    try:
        pending = deque()
        for r in range(records):
            pending.append(pool.submit(record_stats, r))
            if len(pending) >= 2 * workers:
                yield pending.popleft().result()
        while pending:
            yield pending.popleft().result()
    finally:
        pool.shutdown(wait=True, cancel_futures=True)


def _workers():
    """Threads for the records: one a CPU this process may use, at most 8, past
    which the memory's bandwidth gives nothing more."""
    try:
        cpus = len(os.sched_getaffinity(0))
    except AttributeError:
        cpus = os.cpu_count() or 1
    return max(1, min(cpus, 8))


def stats_table(path, out, workers=None):
    """Write the statistics of each record of vort.dat at path to the text file
    out, a table that gnuplot and numpy.loadtxt read: comment lines (#) that
    say what the columns are and which file, then a line a record,
    "record time min max mean rms i j", each double in the shortest text that
    reads back to it (NaN, Infinity, -Infinity), written as each record is
    done. The statistics are those of series_stats; needs only numpy. A file
    that ends inside a record (a run still writing) gives its whole records,
    with the FieldFileWarning of load_series, also written as a comment line.
    Returns the times and the statistics (min, max, mean, rms, and the flat
    position of the largest |value|, five arrays), for a picture."""
    import warnings

    from .binary import _RECORD, _SNAPSHOT_SHAPE, FileSource, ItemReader, _series_records
    from .layout import TIME_BYTES

    source = FileSource(path)  # the times and the values of one file, whatever its name
    with contextlib.closing(source):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            records, times = _series_records(path, source.fileno())
        reader = ItemReader(source, TIME_BYTES, _SNAPSHOT_SHAPE, records, _RECORD.itemsize,
                            times)
        for warning in caught:  # shown as usual, and kept in the table
            warnings.warn_explicit(warning.message, warning.category, warning.filename,
                                   warning.lineno)
        rows, columns = _SNAPSHOT_SHAPE
        name = _printable(os.path.abspath(os.fsdecode(path)))
        out.write(
            f"# The statistics of each record of {name}: {len(times)} records of\n"
            f"# {columns} x {rows} values. record counts from 1, time is the record's time;\n"
            "# min, max, mean and rms are those of its values, (i, j) the cell of its\n"
            "# largest |value|, from 1, the first in file order on a tie. A NaN makes min,\n"
            "# max, mean and rms NaN and (i, j) the first NaN; an infinity is kept.\n")
        for warning in caught:
            out.write(f"# warning: {_printable(str(warning.message))}\n")
        out.write("# " + " ".join(COLUMNS) + "\n")
        stats = [np.empty(len(times)) for _ in range(4)] + [np.empty(len(times), np.int64)]
        # closing: a failed write or a signal here gives up the records not begun.
        with contextlib.closing(_file_stats(reader, workers or _workers())) as done:
            for r, values in enumerate(done):
                for part, value in zip(stats, values):
                    part[r] = value
                least, greatest, mean, rms, peak = values
                j, i = divmod(peak, columns)
                out.write(" ".join([str(r + 1), _number(times[r]), _number(least),
                                    _number(greatest), _number(mean), _number(rms),
                                    str(i + 1), str(j + 1)]) + "\n")
    return times, stats


def stats_picture(path, times, stats, out, size=720):
    """Draw the extremes and the rms of each record against its time to the PNG
    out (needs matplotlib). A series whose times do not increase from record to
    record (a restarted run repeats or goes back in time) is drawn against the
    record number, said in the axis label. NaN and the infinities are left out
    of the lines; the title counts the records that had them. The picture is
    written under a temporary name beside out and renamed when whole."""
    _outputs.refuse([path], [out])
    matplotlib = _optional("matplotlib", "stats_picture", "python3-matplotlib")
    matplotlib.use("Agg")
    from matplotlib.figure import Figure

    lows, highs, means, rmss, _ = stats
    times = np.asarray(times, np.float64)
    records = np.arange(1, len(times) + 1)
    # Compared, not subtracted: the difference of two large times overflows.
    by_time = len(times) > 0 and bool(np.all(np.isfinite(times))) and bool(
        np.all(times[1:] > times[:-1]))
    x = times if by_time else records
    lines = [np.asarray(values, np.float64) for values in (highs, lows, rmss)]
    finite = [np.isfinite(values) for values in lines]
    bad = int(np.count_nonzero(~np.logical_and.reduce(finite))) if len(times) else 0
    lines = [np.where(ok, values, np.nan) for values, ok in zip(lines, finite)]
    lines, unit = _in_units(lines)
    (x,), x_unit = _in_units([x]) if by_time else ((x,), "")
    figure = Figure(figsize=(size / 100, size * 0.6 / 100), dpi=100)
    axes = figure.add_subplot()
    for values, label, colour in zip(lines, ("max", "min", "rms"),
                                     ("tab:red", "tab:blue", "black")):
        axes.plot(x, values, label=label, color=colour, marker="." if len(x) < 50 else None)
    axes.set_xlabel("time" + x_unit if by_time else
                    "record (its times do not increase: a restarted run)")
    axes.set_ylabel("vorticity" + unit)
    axes.legend()
    axes.grid(True, alpha=0.3)
    title = f"{os.path.basename(os.fsdecode(path))}: extremes and r.m.s. of each record"
    if bad:
        title += f"\n{bad} records with NaN or an infinity, left out"
    axes.set_title(title)
    _write_whole(out, lambda f: figure.savefig(f, format="png"))
    return out


def _in_units(arrays):
    """arrays (NaN where a value is left out) and "", or, where their largest
    |value| is beyond 1e200 or below 1e-200, arrays in units of its power of ten
    and " (units of 1eP)": matplotlib takes the span of the values and a margin
    around it, which overflows near the largest doubles and vanishes near the
    subnormals."""
    largest = max((float(np.nanmax(np.abs(a))) for a in arrays if np.any(np.isfinite(a))),
                  default=0.0)
    if not largest or 1e-200 <= largest <= 1e200:
        return arrays, ""
    power = math.floor(math.log10(largest))
    half = -power // 2  # 10^-power in two steps: beyond the doubles at either end
    return [a * 10.0**half * 10.0**(-power - half) for a in arrays], f" (units of 1e{power})"


def _write_whole(path, write):
    """Call write(file) on a new file beside path that _outputs.replacing renames
    to path once it is whole."""
    with _outputs.replacing(path, ".part") as part, open(part, "wb") as f:
        write(f)
