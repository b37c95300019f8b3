#!/usr/bin/env bash
# Pictures and movies of vort.dat drawn by the loader, against the plain way in
# the same run:
#   movie: an MP4 of FRAMES snapshots (1000 unless set) of a made-up series of
#     as many records, at one pixel a cell (1300 x 1160), by
#     `python3 -m fieldtools movie` on every CPU, against bench/serial_frames.py
#     (matplotlib alone in one process: one figure, its image and title
#     changed and handed to ffmpeg frame by frame, the same encoding), the two
#     in turn, ROUNDS times (2 unless set);
#   picture: one picture of a snapshot by `python3 -m fieldtools picture`,
#     against the serial script's one picture and gnuplot reading the text of
#     the same snapshot (plane.gp), by hyperfine (5 runs, gnuplot 2).
# The goals: the movie in 10 s at most on 15 CPUs and in 0.1 of the serial
# script's time, one picture in 0.3 s. Timings are reported, never judged:
# nothing fails on a slow machine. The machine's load is printed at the start
# and at the end. The series (8.4 GB for 1,000 records) is written to BENCH_DIR
# (${TMPDIR:-/tmp} unless set) and read back from the page cache; it is removed
# at the end. Needs numpy, matplotlib, ffmpeg, hyperfine, gnuplot.
#   bench/frames.sh [BUILD_DIR]      (default build/release, built here)
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-}
if [ -z "$build" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release >/dev/null
  build=$src/build/release
fi
build=$(cd "$build" && pwd)
frames=${FRAMES:-1000}
rounds=${ROUNDS:-2}
python=/usr/bin/python3
work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/fieldtools-frames.XXXXXX")
trap 'rm -rf "$work"' EXIT
export PYTHONPATH=$src/share

need=$(( frames * 8388616 / 1024 + 1048576 ))   # KiB: the series and some room
have=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
if [ "$have" -lt "$need" ]; then
  echo "frames: $work has $((have / 1048576)) GiB free, $((need / 1048576)) GiB needed: set BENCH_DIR or FRAMES" >&2
  exit 1
fi

echo "frames: $(nproc) CPUs, $(uname -m), $(ffmpeg -version | head -1 | cut -d' ' -f1-3), in $work"
echo "load at the start: $(uptime)"

# A series of drifting eddies and fine ridges, with a little noise of its own in
# each record: a smooth field, as a run writes, with detail for the encoder.
"$python" - "$work/vort.dat" "$frames" <<'PY'
import sys
import numpy as np
path, count = sys.argv[1], int(sys.argv[2])
x = np.arange(1024) * (2 * np.pi / 1024)
eddies = 8 * np.sin(x)[None, :] * np.cos(2 * x)[:, None] + 3 * np.cos(5 * x[None, :] + x[:, None])
ridges = 1.5 * np.sin(37 * x[None, :] + 3 * np.sin(2 * x)[:, None]) * np.cos(29 * x)[:, None]
noise = 0.01 * np.random.default_rng(7).standard_normal((1024, 1024))
with open(path, "wb") as f:
    for k in range(count):
        field = (np.roll(eddies, (k, 2 * k), axis=(0, 1)) + np.roll(ridges, -3 * k, axis=1)
                 + np.roll(noise, 3 * k, axis=1))
        f.write(np.array([0.5 * (k + 1)], "<f8").tobytes())
        f.write(field.astype("<f8").tobytes())
PY
cd "$work"
mkdir sample && "$build/sample_run" sample >/dev/null
(cd sample && printf '6\n' | "$build/snappicker" >/dev/null)

seconds() {  # seconds COMMAND...: the wall-clock time of one run
  local start=$EPOCHREALTIME
  "$@" >/dev/null
  awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f\n", b - a }'
}

new=() serial=()
for round in $(seq "$rounds"); do
  new+=("$(seconds "$python" -m fieldtools movie vort.dat new.mp4)")
  serial+=("$(seconds "$python" "$src/bench/serial_frames.py" vort.dat serial.mp4)")
  echo "round $round: loader ${new[-1]} s, serial ${serial[-1]} s ($(uptime | sed 's/.*load/load/'))"
done

mean_seconds() { "$python" -c 'import json, sys; print(json.load(open(sys.argv[1]))["results"][0]["mean"])' "$1"; }
time_it() {  # time_it RUNS NAME COMMAND: prints the mean in seconds
  hyperfine --style none --warmup 1 --runs "$1" --export-json "$2.json" "$3" >/dev/null 2>&1
  mean_seconds "$2.json"
}
picture=$(time_it 5 picture "$python -m fieldtools picture vort.dat 6 new.png")
serial_picture=$(time_it 5 serial_picture "$python '$src/bench/serial_frames.py' vort.dat serial.png 6")
gnuplot_picture=$(time_it 2 gnuplot_picture \
  "gnuplot -e \"file='sample/vort_a.dat'; out='old.png'\" '$src/share/plane.gp'")

"$python" - "$frames" "${new[*]}" "${serial[*]}" "$picture" "$serial_picture" "$gnuplot_picture" <<'PY'
import sys
frames = int(sys.argv[1])
new, serial = ([float(v) for v in a.split()] for a in sys.argv[2:4])
picture, serial_picture, gnuplot_picture = map(float, sys.argv[4:7])
ratios = [n / s for n, s in zip(new, serial)]
print(f"movie of {frames} frames: loader {min(new):.1f}-{max(new):.1f} s "
      f"({1000 * min(new) / frames:.1f} ms a frame; goal 10 s for 1,000), "
      f"serial matplotlib {min(serial):.1f}-{max(serial):.1f} s; "
      f"ratio {min(ratios):.3f}-{max(ratios):.3f} (goal 0.1)")
print(f"one picture: loader {picture:.2f} s (goal 0.3), serial matplotlib {serial_picture:.2f} s, "
      f"gnuplot on the text snapshot {gnuplot_picture:.1f} s")
PY
echo "load at the end: $(uptime)"
