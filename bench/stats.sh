#!/usr/bin/env bash
# python3 -m fieldtools stats on a series of 100 records from the page cache,
# against the floor of reading the same bytes: cat into /dev/null, and Python
# with numpy reading each record into one buffer (the start of Python and numpy
# included, which the stats pay too). The stats are timed with all the CPUs this
# script may use and on one CPU (taskset: one thread). hyperfine runs every
# command in turn, in the same run, so that the ratios are of runs side by side.
#
#   bench/stats.sh [DIR]
#
# measures in DIR (by default /dev/shm when it has room, else ${TMPDIR:-/tmp}).
# ROUNDS (10) sets hyperfine's runs. Timings are reported, never tested. Run it
# directly, or from bench/run.sh (FIELDTOOLS_BUILD then names the build
# directory, already built).
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
if [ -n "${FIELDTOOLS_BUILD:-}" ]; then
  build=$(cd "$FIELDTOOLS_BUILD" && pwd)
else
  cmake --preset release >/dev/null
  cmake --build --preset release >/dev/null
  build=$src/build/release
fi
rounds=${ROUNDS:-10}
python=/usr/bin/python3
"$python" -c 'import numpy' 2>/dev/null || python=python3

base=${1:-}
if [ -z "$base" ]; then
  base=${TMPDIR:-/tmp}
  if [ -d /dev/shm ] && [ -w /dev/shm ] &&
    [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -gt 2000000 ]; then
    base=/dev/shm
  fi
fi
work=$(mktemp -d "$base/fieldtools-stats.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/make_inputs" "$work" 1 7 100 >/dev/null
vort=$work/series/vort.dat
one=$(taskset -pc $$ | sed 's/.*: //' | cut -d, -f1 | cut -d- -f1)
echo "stats: 100 records ($(($(stat -c %s "$vort") / 1048576)) MiB) on $(findmnt -n -o FSTYPE -T "$work" | head -1)," \
  "$(taskset -pc $$ | sed 's/.*: //') CPUs ($(lscpu | sed -n 's/^Model name: *//p' | head -1))"

export PYTHONPATH=$src/share
read_numpy="import numpy, os
b = numpy.empty(1 << 20); m = memoryview(b).cast('B'); f = os.open('$vort', os.O_RDONLY)
for r in range(100): os.preadv(f, [m], r * 8388616 + 8)"
cat "$vort" >/dev/null # into the page cache
hyperfine -N --style basic -w 2 -r "$rounds" --export-json "$work/times.json" \
  -n cat "cat $vort" \
  -n numpy-read "$python -c \"$read_numpy\"" \
  -n stats "$python -m fieldtools stats $vort" \
  -n stats-one-cpu "taskset -c $one $python -m fieldtools stats $vort" >/dev/null
"$python" - "$work/times.json" <<'PY'
import json, statistics, sys
runs = {r["command"]: r["times"] for r in json.load(open(sys.argv[1]))["results"]}
median = {name: statistics.median(times) for name, times in runs.items()}
for name in runs:
    print(f"stats: {name:14} median {median[name] * 1000:6.0f} ms, min {min(runs[name]) * 1000:6.0f} ms"
          f"  x{median[name] / median['cat']:.2f} of cat, x{median[name] / median['numpy-read']:.2f}"
          " of the numpy read")
PY
