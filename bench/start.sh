#!/usr/bin/env bash
# The CPU time of the Python commands (stats, movie, netcdf) against their wall
# time, with the BLAS and OpenMP thread variables as the command sets them and
# with them set by hand to 1: an idle thread that spins shows as CPU seconds
# that the command's own work does not explain. Each command runs ROUNDS (5)
# times in turn; the medians are printed, with the load. Set LD_LIBRARY_PATH to
# a folder of OpenBLAS's libblas.so.3 to time the package over OpenBLAS where
# the machine's numpy uses the reference BLAS.
#
#   bench/start.sh [SHARE] [DIR]
#
# SHARE is the folder that holds the package (by default this tree's share/);
# DIR holds the inputs and outputs (by default a new folder in ${TMPDIR:-/tmp}).
# Timings are reported, never tested.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
share=$(realpath "${1:-$src/share}")
work=$(mktemp -d "${2:-${TMPDIR:-/tmp}}/fieldtools-start.XXXXXX")
trap 'rm -rf "$work"' EXIT
rounds=${ROUNDS:-5}
python=/usr/bin/python3
"$python" -c 'import numpy' 2> /dev/null || python=python3
build=${FIELDTOOLS_BUILD:-$src/build/dev}
"$build/sample_run" "$work" > /dev/null # vort.dat of 12 records

# run LABEL ENV...: the median wall and CPU (user + system) seconds of each command.
run() {
  local label=$1 command
  shift
  for command in "stats vort.dat" "movie vort.dat movie.mp4" "netcdf vort.dat vort.nc"; do
    for _ in $(seq "$rounds"); do
      rm -f "$work/movie.mp4" "$work/vort.nc"
      (cd "$work" && env "$@" PYTHONPATH="$share" /usr/bin/time -f '%e %U %S' \
        "$python" -m fieldtools $command 2>&1 > /dev/null | tail -n 1)
    done | awk -v label="$label" -v command="${command%% *}" '
      function median(v, n, i, j, t) {
        for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) {
          t = v[j]; v[j] = v[j - 1]; v[j - 1] = t
        }
        return v[int((n + 1) / 2)]
      }
      { wall[NR] = $1; cpu[NR] = $2 + $3 }
      END {
        w = median(wall, NR); c = median(cpu, NR)
        printf "%-7s %-25s wall %5.2f s  cpu %5.2f s  cpu/wall %4.2f\n", command, label, w, c, c / w
      }'
  done
}
unset OPENBLAS_NUM_THREADS OMP_NUM_THREADS MKL_NUM_THREADS
echo "load before: $(cut -d ' ' -f 1-3 /proc/loadavg)"
run "as the command sets them"
run "set to 1 by hand" OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 MKL_NUM_THREADS=1
echo "load after: $(cut -d ' ' -f 1-3 /proc/loadavg)"
