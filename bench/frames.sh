#!/usr/bin/env bash
# Seconds per 1024 x 1024 frame of a picture or a movie of a series, the old way
# and the new side by side, on the demo's sample run (12 snapshots):
#   old: gnuplot reads the text snapshots vort_a_NNNNN.dat of snapseries through
#        ftval (plane.gp for one picture, series.gp for the animation);
#   new: the loader's matplotlib drawing reads the records of vort.dat itself
#        (python3 -m fieldtools picture / movie), the frames in parallel.
# Each is timed by hyperfine (ROUNDS runs, 3 unless set; the old movie once, since
# it takes minutes); the figure is the mean over the runs divided by the frames.
# Timings are reported, never judged. Needs gnuplot, matplotlib, ffmpeg, hyperfine.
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
rounds=${ROUNDS:-3}
python=/usr/bin/python3
work=$(mktemp -d "${TMPDIR:-/tmp}/fieldtools-frames.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$build/sample_run" "$work" >/dev/null
(cd "$work" && printf '1\n12\n1\n' | "$build/snapseries" >/dev/null)
frames=12
echo "frames: 1024 x 1024, $(nproc) cores, $(uname -m), $(gnuplot --version)"

# mean_seconds JSON: the mean time of the one command hyperfine timed.
mean_seconds() { "$python" -c 'import json, sys; print(json.load(open(sys.argv[1]))["results"][0]["mean"])' "$1"; }

time_it() {  # time_it RUNS NAME COMMAND: prints the mean in seconds
  hyperfine --style none --runs "$1" --export-json "$work/$2.json" "$3" >/dev/null 2>&1
  mean_seconds "$work/$2.json"
}

cd "$work"
old_picture=$(time_it "$rounds" old_picture \
  "gnuplot -e \"file='vort_a_00006.dat'; out='old.png'\" '$src/share/plane.gp'")
new_picture=$(time_it "$rounds" new_picture \
  "PYTHONPATH='$src/share' $python -m fieldtools picture vort.dat 6 new.png")
# The other way to read the record itself: gnuplot's binary array reading.
gnuplot_binary=$(time_it "$rounds" gnuplot_binary "gnuplot -e \"set terminal pngcairo size 900,880; \
set output 'binary.png'; set size ratio -1; set xrange [0.5:1024.5]; set yrange [0.5:1024.5]; \
plot 'vort.dat' binary skip=$((8 + 5 * 8388616)) array=1024x1024 format='%float64' \
endian=little origin=(1,1) with image notitle\"")
new_movie=$(time_it "$rounds" new_movie \
  "PYTHONPATH='$src/share' $python -m fieldtools movie vort.dat new.mp4 --times vort_times.dat")
old_movie=$(time_it 1 old_movie "gnuplot -e \"out='old.gif'\" '$src/share/series.gp'")
"$python" - "$old_picture" "$new_picture" "$old_movie" "$new_movie" "$frames" "$gnuplot_binary" <<'PY'
import sys
old_picture, new_picture, old_movie, new_movie = map(float, sys.argv[1:5])
frames = int(sys.argv[5])
gnuplot_binary = float(sys.argv[6])
print(f"{'':26} {'old (text, gnuplot)':>20} {'new (binary)':>14} {'gain':>7}")
print(f"{'one picture, s':26} {old_picture:20.2f} {new_picture:14.2f} {old_picture / new_picture:6.0f}x")
print(f"{f'movie of {frames}, s a frame':26} {old_movie / frames:20.2f} {new_movie / frames:14.3f}"
      f" {old_movie / new_movie:6.0f}x")
print(f"{'one picture, gnuplot on the record itself (no title, no colour scale chosen)':>0}: "
      f"{gnuplot_binary:.2f} s")
PY
