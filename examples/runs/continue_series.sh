#!/bin/sh
# Continues (resumes) a snapseries run that stopped part-way, in its folder. Give
# the answers of the stopped run: its first snapshot, its last (0 for the last
# record of vort.dat) and its step. It answers the same last snapshot and step,
# and as first snapshot the last one vort_times.dat lists plus the step (the
# stopped run's first when the list is empty), so that the two runs leave the
# files of one whole run.
#   sh continue_series.sh FIRST LAST STEP
set -e
first=$1 last=$2 step=$3
if [ -s vort_times.dat ]; then
  first=$(($(tail -n 1 vort_times.dat | awk '{ print $1 }') + step))
fi
records=$(($(stat -L -c %s vort.dat) / 8388616))
if [ "$first" -gt "$last" ] && { [ "$last" -ne 0 ] || [ "$first" -gt "$records" ]; }; then
  echo "continue_series.sh: nothing more to write: the next snapshot, $first, is past the range"
  exit 0
fi
printf '%d\n%d\n%d\n' "$first" "$last" "$step" | snapseries
