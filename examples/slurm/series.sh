#!/bin/bash
#SBATCH --array=1-3
# Task k of K writes the k-th of K equal ranges of the series, in series_01, series_02, ...
set -euo pipefail
records=$(( $(stat -L -c %s vort.dat) / 8388616 ))   # -L: through a link to the series
[ "$records" -gt 0 ] || { echo "vort.dat holds no whole record" >&2; exit 1; }
k=$SLURM_ARRAY_TASK_ID
first=$(( (k - 1) * records / SLURM_ARRAY_TASK_COUNT + 1 ))
last=$(( k * records / SLURM_ARRAY_TASK_COUNT ))
[ "$first" -le "$last" ] || exit 0   # more tasks than snapshots: nothing to do
dir=series_$(printf %02d "$k")
mkdir -p "$dir"
cd "$dir"
ln -sf ../vort.dat .
printf '%d\n%d\n1\n' "$first" "$last" | snapseries > snapseries.out 2> snapseries.err
