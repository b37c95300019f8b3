#!/bin/bash
#SBATCH --array=1-12
# One task per snapshot, each in its own folder: snap_0001, snap_0002, ...
# set -e ends the task at the first step that fails, so each step is a line of its own.
set -euo pipefail
n=$SLURM_ARRAY_TASK_ID
dir=snap_$(printf %04d "$n")
mkdir -p "$dir"
cd "$dir"
ln -sf ../vort.dat .
printf '%d\n' "$n" | snappicker > snappicker.out 2> snappicker.err
