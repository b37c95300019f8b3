#!/usr/bin/env bash
# What reading a series through the xarray engine costs, against a plain numpy
# loop over the same records, side by side: in one Python process, each round
# runs the engine's way and the loop in turn, and the ratio of each pair is
# kept, so that the load of the machine falls on both alike. On a series of
# RECORDS records (100 unless set: 840 MB, as bench/stats.sh) in the page cache:
#   time mean   ds.vorticity.mean("time") with chunks={}, against a loop that
#               reads each record into one buffer (os.preadv) and adds it up;
#   stats       series_stats with chunks={}, against a loop that reads each
#               record and takes its min, max, argmin, argmax, sum and sum of
#               squares;
#   records     each record's .values in turn, lazily (no dask), summed,
#               against the loop that reads each record and sums it.
# Prints the median and the range of the ratios over ROUNDS rounds (7 unless
# set), and the loop's time. PYTHONPATH may name another copy of the package
# (say, an older one) to measure in its place. Timings are reported, never
# judged. Needs Debian's python3-xarray and python3-dask.
#   bench/reads.sh [DIR]
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
records=${RECORDS:-100}
rounds=${ROUNDS:-7}
python=/usr/bin/python3
base=${1:-}
if [ -z "$base" ]; then
  base=${TMPDIR:-/tmp}
  if [ -d /dev/shm ] && [ -w /dev/shm ] &&
    [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -gt $((records * 8192 + 500000)) ]; then
    base=/dev/shm
  fi
fi
work=$(mktemp -d "$base/fieldtools-reads.XXXXXX")
trap 'rm -rf "$work"' EXIT
export PYTHONPATH=${PYTHONPATH:-$src/share}

"$python" - "$work/vort.dat" "$records" "$rounds" <<'PY'
import os, statistics, sys, time
import numpy as np
import xarray as xr
import fieldtools
from fieldtools.backend import FieldtoolsBackendEntrypoint as E

path, records, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
values = 1024 * 1024
rng = np.random.default_rng(1)
with open(path, "wb") as f:
    for n in range(records):
        f.write(np.array([n / 2], "<f8").tobytes() + rng.standard_normal(values).tobytes())
record = 8 + 8 * values


def loop(work):
    """work(buffer) for each record read into one buffer, as a plain loop does."""
    fd = os.open(path, os.O_RDONLY)
    buffer = np.empty(values)
    view = memoryview(buffer).cast("B")
    try:
        for n in range(records):
            os.preadv(fd, [view], n * record + 8)
            work(buffer)
    finally:
        os.close(fd)


def loop_mean():
    total = np.zeros(values)
    loop(lambda b: np.add(total, b, out=total))
    return total / records


def loop_stats():
    loop(lambda b: (b.min(), b.max(), b.argmin(), b.argmax(), b.sum(), np.square(b).sum()))


def engine_mean():
    with xr.open_dataset(path, engine=E, chunks={}) as ds:
        return ds.vorticity.mean("time").values


def engine_stats():
    with xr.open_dataset(path, engine=E, chunks={}) as ds:
        return fieldtools.series_stats(ds).compute()


def engine_records():
    with xr.open_dataset(path, engine=E) as ds:
        for n in range(records):
            ds.vorticity.isel(time=n).values.sum()


def seconds(function):
    started = time.perf_counter()
    function()
    return time.perf_counter() - started


with open(path, "rb") as f:  # into the page cache
    while f.read(1 << 24):
        pass
print(f"{records} records ({records * record / 1e6:.0f} MB) in {os.path.dirname(path)}, "
      f"{len(os.sched_getaffinity(0))} CPUs, load {os.getloadavg()[0]:.1f}, "
      f"fieldtools from {os.path.dirname(fieldtools.__file__)}")
for name, engine, floor in (("time mean", engine_mean, loop_mean),
                            ("stats", engine_stats, loop_stats),
                            ("records", engine_records, lambda: loop(np.sum))):
    engine(), floor()  # warm up
    ratios, floors = [], []
    for _ in range(rounds):
        e, f = seconds(engine), seconds(floor)
        ratios.append(e / f)
        floors.append(f)
    print(f"{name:10} {statistics.median(ratios):.2f} x the loop "
          f"({min(ratios):.2f} to {max(ratios):.2f}); the loop {statistics.median(floors):.3f} s")
print(f"load at the end {os.getloadavg()[0]:.1f}")
PY
