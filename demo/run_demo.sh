#!/usr/bin/env bash
# Runs the five programs on a generated sample run and, where gnuplot is
# installed, draws every cut and profile they write and the series as a movie.
#
#   run_demo.sh BIN_DIR SCRIPT_DIR OUT_DIR
#
# BIN_DIR holds the built programs and sample_run, SCRIPT_DIR the shipped gnuplot scripts
# and avg.nhdr, OUT_DIR receives everything (it is emptied first):
#   OUT_DIR/sample/                   avgs.dat, rho.dat, vort.dat, and vort.xmf and avgs.xmf
#                                     for ParaView
#   OUT_DIR/meanslicer/NAME/          one run per average (rho, U, V, W, Vrms, Wrms, Urms)
#   OUT_DIR/fieldslicer/density/ and OUT_DIR/fieldslicer/other/
#   OUT_DIR/snappicker/NN/            snapshots 1, 6 and 12
#   OUT_DIR/snapseries/               every snapshot, 1 to 12, in one pass
#   OUT_DIR/pictures/                 the PNG pictures and series.mp4 (series.gif without
#                                     ffmpeg), the movie of every snapshot
# Each run directory also keeps transcript.txt: the answers typed and what the
# program printed.
set -euo pipefail

if [ $# -ne 3 ]; then
  echo "usage: run_demo.sh BIN_DIR SCRIPT_DIR OUT_DIR" >&2
  exit 2
fi
bin=$(cd "$1" && pwd)
scripts=$(cd "$2" && pwd)
out=$3

rm -rf "$out"
mkdir -p "$out/sample"
out=$(cd "$out" && pwd)
pictures=$out/pictures

have_gnuplot=0
command -v gnuplot >/dev/null && have_gnuplot=1
[ $have_gnuplot = 0 ] || mkdir -p "$pictures"

echo "demo: writing the sample run to $out/sample"
"$bin/sample_run" "$out/sample"
# vort.xmf and avgs.xmf beside the inputs, for ParaView's XDMF Reader.
(cd "$out/sample" && "$bin/fielddescribe")

# run_in DIR PROGRAM ANSWERS: runs PROGRAM in DIR with ANSWERS (one per line) on
# standard input, shows the dialogue and keeps it in DIR/transcript.txt.
run_in() {
  local dir=$1 program=$2 answers=$3
  (cd "$dir" && printf '%s\n' "$answers" | "$bin/$program" > stdout.txt)
  local -a typed
  mapfile -t typed <<< "$answers"
  local k=0 line
  {
    echo "\$ cd ${dir#"$out"/} && $program"
    # Each answer follows the prompt line that asks for it (the one ending in "?").
    while IFS= read -r line; do
      echo "$line"
      if [[ "$line" == *"?" && $k -lt ${#typed[@]} ]]; then
        echo "${typed[$k]}"
        k=$((k + 1))
      fi
    done < "$dir/stdout.txt"
  } > "$dir/transcript.txt"
  rm "$dir/stdout.txt"
  sed 's/^/  /' "$dir/transcript.txt"
}

# picture FILE OUT QUANTITY TITLE XLABEL YLABEL [SETTINGS]: draws a plane text file,
# its axes in grid indices as the profiles' y axis, its colour box naming
# QUANTITY, on the colour scale plane.gp chooses: diverging (blue, white at zero,
# red) for a field of both signs, sequential (dark to light) for a one-signed one;
# SETTINGS are more plane.gp settings.
picture() {
  [ $have_gnuplot = 1 ] || return 0
  gnuplot -e "file='$1'; out='$pictures/$2'; quantity='$3'; ttl='$4'; xlab='$5'; ylab='$6'; ${7:-}" \
    "$scripts/plane.gp"
}

names=(rho U V W Vrms Wrms Urms)
for b in 1 2 3 4 5 6 7; do
  name=${names[$((b - 1))]}
  dir=$out/meanslicer/$name
  mkdir -p "$dir"
  ln -s ../../sample/avgs.dat "$dir/avgs.dat"
  run_in "$dir" meanslicer "$b"
  # avg.nhdr lets a volume viewer open avg.raw directly, avg.xmf ParaView's XDMF Reader.
  cp "$scripts/avg.nhdr" "$dir/avg.nhdr"
  (cd "$dir" && "$bin/fielddescribe" > /dev/null)
  picture "$dir/avg_xy.dat" "meanslicer_${name}_xy.png" "$name" "$name: avg_xy.dat, plane z = 32" "x index" "y index"
  picture "$dir/avg_xz.dat" "meanslicer_${name}_xz.png" "$name" "$name: avg_xz.dat, plane y = 32" "x index" "z index"
  picture "$dir/avg_yz.dat" "meanslicer_${name}_yz.png" "$name" "$name: avg_yz.dat, plane x = 64" "y index" "z index"
  if [ $have_gnuplot = 1 ]; then
    gnuplot -e "file='$dir/fort.33'; out='$pictures/meanslicer_${name}_profile.png'; ttl='$name: fort.33, plane means across y'" \
      "$scripts/profile.gp"
  fi
done

# rho.dat holds the deviation of the density from its linear background, a
# signed field. Density mode adds the background z back into the two vertical
# cuts, which then show the density itself; the horizontal cut and every cut of
# the other mode show the deviation.
# Density mode, answering the plain name of a file in the run directory.
dir=$out/fieldslicer/density
mkdir -p "$dir"
ln -s ../../sample/rho.dat "$dir/rho.dat"
run_in "$dir" fieldslicer "rho.dat
1"
picture "$dir/rho_xy.dat" fieldslicer_density_xy.png "rho deviation" "rho.dat: rho_xy.dat, plane z = 32" \
  "x index" "y index"
picture "$dir/rho_xz.dat" fieldslicer_density_xz.png "rho + z" \
  "rho.dat plus z: rho_xz.dat, plane y = 32" "x index" "z index"
picture "$dir/rho_yz.dat" fieldslicer_density_yz.png "rho + z" \
  "rho.dat plus z: rho_yz.dat, plane x = 64" "y index" "z index"

# Other mode, answering a path: a name with a slash is typed in apostrophes.
dir=$out/fieldslicer/other
mkdir -p "$dir"
run_in "$dir" fieldslicer "'../../sample/rho.dat'
2"
picture "$dir/rho_xy.dat" fieldslicer_other_xy.png "rho deviation" "rho.dat: rho_xy.dat, plane z = 32" \
  "x index" "y index"
picture "$dir/rho_xz.dat" fieldslicer_other_xz.png "rho deviation" "rho.dat: rho_xz.dat, plane y = 16" \
  "x index" "z index"
picture "$dir/rho_yz.dat" fieldslicer_other_yz.png "rho deviation" "rho.dat: rho_yz.dat, plane x = 32" \
  "y index" "z index"

snapshots=(1 6 12)
for n in "${snapshots[@]}"; do
  nn=$(printf '%02d' "$n")
  dir=$out/snappicker/$nn
  mkdir -p "$dir"
  ln -s ../../sample/vort.dat "$dir/vort.dat"
  run_in "$dir" snappicker "$n"
done
# The snapshots are drawn from vort.dat itself by the loader's drawing functions
# (matplotlib, in parallel over the cores): the three of snappicker on one colour
# range, each titled with its number and time, and the whole series as a movie,
# MP4 where ffmpeg is installed, else GIF.
python=""
for candidate in /usr/bin/python3 "$(command -v python3 2>/dev/null)"; do
  if [ -n "$candidate" ] && "$candidate" -c 'import numpy, matplotlib' 2>/dev/null; then
    python=$candidate
    break
  fi
done
if [ $have_gnuplot = 1 ] && [ -n "$python" ]; then
  "$python" - "$scripts" "$out/sample/vort.dat" "$pictures" "${snapshots[@]}" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import fieldtools
numbers = [int(n) for n in sys.argv[4:]]
names = [f"{sys.argv[3]}/snappicker_{n:02d}.png" for n in numbers]
fieldtools.draw_snapshots(sys.argv[2], names, numbers)
PY
fi

# The whole series: snapseries writes every snapshot's vort_a_NNNNN.dat and their
# list vort_times.dat in one pass; the movie draws the snapshots it lists.
dir=$out/snapseries
mkdir -p "$dir"
ln -s ../sample/vort.dat "$dir/vort.dat"
run_in "$dir" snapseries $'1\n12\n1'
movie=""
if [ $have_gnuplot = 1 ] && [ -n "$python" ]; then
  movie=$pictures/series.gif
  command -v ffmpeg >/dev/null && movie=$pictures/series.mp4
  PYTHONPATH=$scripts "$python" -m fieldtools movie "$dir/vort.dat" "$movie" \
    --times "$dir/vort_times.dat" > /dev/null
fi

echo "demo: outputs are in $out (one folder per run, each with transcript.txt)"
if [ $have_gnuplot = 1 ] && [ -n "$python" ]; then
  # Every picture drawn: 7 averages x (3 cuts + 1 profile) + 2 modes x 3 cuts + 3
  # snapshots, and a frame of the movie for each of the 12 snapshots.
  drawn=$(find "$pictures" -name '*.png' -size +10k | wc -l)
  frames=$("$python" - "$movie" <<'PY'
import subprocess, sys
movie = sys.argv[1]
if movie.endswith(".gif"):
    from PIL import Image
    print(Image.open(movie).n_frames)
else:
    print(subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                          "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", movie],
                         capture_output=True, text=True, check=True).stdout.strip())
PY
)
  if [ "$drawn" -ne 37 ] || [ "$frames" -ne 12 ]; then
    echo "demo: FAILED: $drawn of 37 pictures and $frames of 12 frames of $movie drawn" >&2
    exit 1
  fi
  echo "demo: all 37 pictures and the movie of 12 frames are in $pictures"
elif [ $have_gnuplot = 1 ]; then
  echo "demo: $(ls "$pictures" | wc -l) pictures are in $pictures; the snapshots and the movie" \
    "need matplotlib (Debian: apt-get install python3-matplotlib)"
else
  echo "demo: gnuplot is not installed, so no pictures were drawn; to get them," \
    "install it (Debian: apt-get install gnuplot-nox) and run cmake --workflow --preset demo again"
fi
