#!/usr/bin/env bash
# What opening a long series in xarray costs: a sparse vort.dat of RECORDS records
# (10,000 unless set: 84 GB that take no room on disk, each time written by pwrite)
# opened by the xarray engine, lazily and with dask chunks, against the floor of
# starting Python with xarray and the package imported. hyperfine times each
# (ROUNDS runs, 10 unless set); the open time is the difference of the means.
# Also prints the peak memory of the process before and after the open, the
# size of the pickled Dataset, and that of one of 10 records, for comparison.
# Timings are reported, never judged. Needs hyperfine and Debian's python3-xarray.
#   bench/engine.sh
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
records=${RECORDS:-10000}
rounds=${ROUNDS:-10}
python=/usr/bin/python3
work=$(mktemp -d "${TMPDIR:-/tmp}/fieldtools-engine.XXXXXX")
trap 'rm -rf "$work"' EXIT
export PYTHONPATH=$src/share

"$python" - "$work" "$records" <<'PY'
import os, struct, sys
folder, records = sys.argv[1], int(sys.argv[2])
record = 8 + 8 * 1024 * 1024
for name, count in (("vort.dat", records), ("vort_10.bin", 10)):
    fd = os.open(os.path.join(folder, name), os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
    os.ftruncate(fd, count * record)
    for n in range(count):
        os.pwrite(fd, struct.pack("<d", n / 2), n * record)
    os.close(fd)
PY

imports="import xarray as xr; from fieldtools.backend import FieldtoolsBackendEntrypoint as E"
mean_seconds() { "$python" -c 'import json, sys; print(json.load(open(sys.argv[1]))["results"][0]["mean"])' "$1"; }
time_it() {  # time_it NAME CODE: the mean seconds of python3 -c CODE
  hyperfine --style none --warmup 1 --runs "$rounds" --export-json "$work/$1.json" \
    "$python -c \"$2\"" >/dev/null 2>&1
  mean_seconds "$work/$1.json"
}
floor=$(time_it floor "$imports")
lazy=$(time_it lazy "$imports; xr.open_dataset('$work/vort.dat', engine=E)")
chunked=$(time_it chunked "$imports; xr.open_dataset('$work/vort.dat', engine=E, chunks={})")

"$python" - "$work" "$floor" "$lazy" "$chunked" "$records" <<'PY'
import os, pickle, resource, sys
import xarray as xr
from fieldtools.backend import FieldtoolsBackendEntrypoint as E
folder = sys.argv[1]
floor, lazy, chunked = map(float, sys.argv[2:5])
records = int(sys.argv[5])
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
ds = xr.open_dataset(os.path.join(folder, "vort.dat"), engine=E)
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
dask = xr.open_dataset(os.path.join(folder, "vort.dat"), engine=E, chunks={})
small = xr.open_dataset(os.path.join(folder, "vort_10.bin"), engine=E, kind="series")
small_dask = xr.open_dataset(os.path.join(folder, "vort_10.bin"), engine=E, kind="series", chunks={})
print(f"{records} records, {records * 8388616 / 1e9:.0f} GB sparse, {os.cpu_count()} cores")
print(f"python3 with xarray and the package imported: {floor:.3f} s")
print(f"open, lazy:          {lazy - floor:.3f} s more ({lazy / floor:.2f} x the floor)")
print(f"open, chunks={{}}:     {chunked - floor:.3f} s more ({chunked / floor:.2f} x the floor)")
print(f"peak memory: {before / 1024:.1f} MiB before the open, {after / 1024:.1f} MiB after")
print(f"pickled Dataset, lazy: {len(pickle.dumps(ds))} bytes ({len(pickle.dumps(small))} "
      f"for 10 records)")
print(f"pickled Dataset, chunks={{}}: {len(pickle.dumps(dask))} bytes "
      f"({len(pickle.dumps(small_dask))} for 10 records)")
PY
