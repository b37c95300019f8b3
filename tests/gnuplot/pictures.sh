#!/usr/bin/env bash
# Runs the installed plane.gp, profile.gp and series.gp with the real gnuplot on
# hand-written plane text files, fort.33 files and series, and checks what they
# chose to draw: colour scales, the notes on files of the wrong shape, the axes
# and tick labels of profiles at every size of value, and the frames of an
# animation.
#
#   pictures.sh CMAKE BUILD_DIR DATADIR
#
# Exits 77 (reported as skipped) when gnuplot is not installed.
set -euo pipefail

source "$(dirname "$0")/lib.sh"

# plane_file NAME ROWS N [LAST]: writes a plane text file of ROWS rows of N
# values (value lines of 13 characters, each row ending in a line of twelve
# blanks); with LAST, the last row stops after LAST values and its separator,
# as a file cut off while it was written. The values are k/100 for the k-th.
plane_file() {
  mkdir -p "$(dirname "$1")"
  awk -v rows="$2" -v n="$3" -v last="${4:-}" 'BEGIN {
    for (j = 1; j <= rows; j++) {
      m = (j == rows && last != "") ? last : n
      for (i = 1; i <= m; i++) { k++; printf "  0.%05dE+01\n", 10000 + k % 90000 }
      if (m == n) printf "%12s\n", ""
    }
  }' > "$1"
}

# gp_err ARGS...: runs gnuplot and prints its standard error (and its status,
# when not 0) on standard output, for the checks of what it says.
gp_err() {
  local status=0
  gnuplot "$@" 2>&1 > /dev/null || status=$?
  [ $status = 0 ] || echo "status $status"
}

# --- 1. plane.gp: a field whose least value is exactly 0 --------------------
# A field of one sign is sequential even when it touches zero, with lo or hi
# given alone (the other end is the field's own); only a span of both signs is
# diverging. Each case: settings | scale and colour range drawn.
printf '%s\n' "  0.00000E+00" "  0.50000E+00" "            " \
  "  0.10000E+01" "  0.25000E+00" "            " > zero_min.dat
zero_cases=(
  "|sequential 0 1"
  "hi=2|sequential 0 2"
  "lo=0|sequential 0 1"
  "hi=0.5|sequential 0 0.5"
  "lo=-1|diverging -1 1"
)
for c in "${zero_cases[@]}"; do
  got=$(gp -e "file='zero_min.dat'; out='zero_min.png'; ${c%%|*}" "$share/plane.gp" \
    -e "print sprintf('%s %.17g %.17g', scale, GPVAL_CB_MIN, GPVAL_CB_MAX)")
  check "plane.gp on a field from exactly 0, settings '${c%%|*}'" "${c#*|}" "$got"
done

# --- 1b. plane.gp: the colour box names the quantity; physical coordinates ---
# Each case: the file, settings | the box's label, then the x and y ranges drawn.
mkdir -p coords
plane_file coords/avg_xz.dat 64 128
plane_file coords/vort_a.dat 2 1024
coord_cases=(
  "coords/avg_xz.dat|quantity='U'|U 0.5 128.5 0.5 64.5"
  "coords/avg_xz.dat|quantity='U'; coords='physical'|U 0.049087385212340517 12.615457999571513 0.049087385212340517 6.3322726923919266"
)
for c in "${coord_cases[@]}"; do
  IFS='|' read -r file settings want <<< "$c"
  got=$(gp -e "file='$file'; out='coords/out.png'; $settings" "$share/plane.gp" \
    -e "print sprintf('%s %.17g %.17g %.17g %.17g', cb_words, GPVAL_X_MIN, GPVAL_X_MAX, GPVAL_Y_MIN, GPVAL_Y_MAX)")
  check "plane.gp on $file, settings '$settings'" "$want" "$got"
done
# The snapshots have no coordinates but their indices: asked for, it is refused.
got=$(gp_err -e "file='coords/vort_a.dat'; out='coords/out.png'; coords='physical'" "$share/plane.gp")
check "plane.gp coords='physical' on a snapshot" \
  "coords/vort_a.dat: coords='physical' is for the cuts of the 3D grid (avg_*.dat, rho_*.dat), whose coordinates the run defines
status 2" "$got"

# --- 2. plane.gp: outputs of the wrong shape are noticed --------------------
# Each case: the file (its name tells its shape: 64 rows of 128 values for the
# x cuts, 64 of 64 for the yz cuts, 1024 of 1024 for a snapshot), its rows, its
# row length and where its last row stops | what plane.gp says on standard
# error, which the picture's title carries as well. Each is drawn all the same.
shape_cases=(
  "a/avg_xy.dat 64 128|"
  "b/rho_yz.dat 64 64|"
  "c/avg_xz.dat 40 128|incomplete: 40 of 64 rows"
  "d/rho_xy.dat 39 128 17|incomplete: 38 of 64 rows and 17 of the 128 values of the next"
  "e/avg_yz.dat 64 100|not the shape of avg_yz.dat: rows of 100 values, not 64"
  "f/rho_xz.dat 70 128|not the shape of rho_xz.dat: 70 rows, not 64"
  "g/vort_a.dat 3 1024|incomplete: 3 of 1024 rows"
  "h/vort_a_00012.dat 1 1024 500|incomplete: 0 of 1024 rows and 500 of the 1024 values of the next"
  "i/vort_a_99999.dat 1024 3|not the shape of vort_a_99999.dat: rows of 3 values, not 1024"
  # Snapshot names have five digits, as the numpy loader knows them.
  "l/vort_a_7.dat 3 1024|"
  "m/vort_a_000012.dat 3 1024|"
  "n/vort_a_00001.dat.bak 3 1024|"
  "j/other.dat 10 20 5|incomplete: the last row holds 5 of 20 values"
  "k/vort_a_x.dat 3 1024|"
)
for c in "${shape_cases[@]}"; do
  read -r f rows n last <<< "${c%%|*}"
  plane_file "$f" "$rows" "$n" "$last"
  said=${c#*|}
  got=$(gp_err -e "file='$f'; out='$f.png'" "$share/plane.gp" -e "show title")
  expected="${said:+$f: $said
}"'	title is "'"$f${said:+\\n$said}"'"'
  # show title writes a leading blank line.
  check "plane.gp on $f ($rows rows of $n${last:+, the last of $last})" "$expected" \
    "$(printf '%s\n' "$got" | sed '/^$/d; s/, offset .*//')"
  is_png "$f.png" || fail "plane.gp drew no PNG for $f"
done
# Rows of unequal length before the last are not a cut-off file: an error.
printf '%s\n' "  0.10000E+01" "  0.20000E+01" "            " "  0.30000E+01" "            " \
  "  0.40000E+01" "  0.50000E+01" "            " > ragged.dat
check "plane.gp on rows of unequal length" \
  "ragged.dat: rows are not all of the same length
status 1" "$(gp_err -e "file='ragged.dat'; out='ragged.png'" "$share/plane.gp")"

# --- 3. profile.gp: axes at every size of value -----------------------------
# profile NAME COLUMN2 COLUMN3 COLUMN4: writes a fort.33 of the 62 levels
# y = 2..63 (coordinate y * 2pi/64) with the three columns given as awk
# expressions of y.
profile() {
  awk -v CONVFMT='%.17g' 'BEGIN { for (y = 2; y <= 63; y++)
    printf " %.17g %s %s %s\n", y * 6.283185307179586 / 64, '"$2"', '"$3"', '"$4"' }' > "$1"
}
# The tick labels of each panel must fit its width with room between them
# (labels * (characters * 8 + 14) pixels within the panel's 300), never be
# fewer than two, and the axis labels name the unit and offset the numbers are
# shown in. A line of what profile.gp chose for column c: the unit and offset
# part of its axis label, then its tick labels.
ticks='do for [c = 2 : 4] { print sprintf("%d|%s|%s", c, offset(c) . unit(c), ticlist(c, LO[c])) }'
fits='{ split($3, t, "\"");
        m = 0; k = 0
        for (i = 2; i in t; i += 2) { k++; if (length(t[i]) > m) m = length(t[i]) }
        if (k < 2 || k * (m * 8 + 14) > 300) print "column " $1 " ticks run together: " $3
        else print "column " $1 ":" $2 }'
profile_cases=(
  "v.33|-0.0055 * sin(y / 10)|0.015 * cos(y / 10)|1e-17 * sin(y)|column 2: (in units of 0.001)
column 3:
column 4: (in units of 1e-18)"
  "huge.33|1e300 * y|-3e299 * sin(y / 10)|1e290 * cos(y)|column 2: (in units of 1e301)
column 3: (in units of 1e299)
column 4: (in units of 1e289)"
  "tiny.33|sprintf(\"%.17g\", 1e-300 * y)|-3e-300 * sin(y / 10)|\"5e-324\"|column 2: (in units of 1e-299)
column 3: (in units of 1e-300)
column 4: (in units of 1e-324)"
  "narrow.33|1000 + 1e-6 * y|0.5|0|column 2: − 1000 (in units of 1e-5)
column 3:
column 4:"
  "zero.33|0|0|0|column 2:
column 3:
column 4:"
)
for c in "${profile_cases[@]}"; do
  IFS='|' read -r f c2 c3 c4 expected <<< "$c"
  expected=${c#*|*|*|*|}
  profile "$f" "$c2" "$c3" "$c4"
  got=$(gp -e "file='$f'; out='$f.png'" "$share/profile.gp" -e "$ticks" | awk -F'|' "$fits")
  check "profile.gp's axes on $f" "$expected" "$got"
  is_png "$f.png" || fail "profile.gp drew no PNG for $f"
done

# The y axes: the grid index 1..64 upward in every panel, as in the cuts, and
# its coordinate index * 2pi/64 on the right; an all-zero profile draws without
# a warning (gp fails on any).
check "profile.gp's y axes" "0.5 64.5 0.049087385212340517 6.3322726923919266" \
  "$(gp -e "file='zero.33'; out='zero.png'" "$share/profile.gp" \
    -e "print sprintf('%.17g %.17g %.17g %.17g', GPVAL_Y_MIN, GPVAL_Y_MAX, \
                      GPVAL_Y2_MIN, GPVAL_Y2_MAX)")"

# Huge values in column 4 alone: d/dz gets its own scale in units of 1e308,
# whose range (ticks 0 to 2) covers them, d/dy keeps its own, and the d/dz panel does not call it
# rounding; in v.33, where d/dz is 1e-17 beside a field of 1e-3, it does.
profile col4.33 0.5 "0.25 * cos(y / 10)" '(y == 20 ? "1.7976931348623157e+308" : 1e-17 * y)'
check "profile.gp with huge values only in column 4" "308 0 0 1 0" \
  "$(gp -e "file='col4.33'; out='col4.png'" "$share/profile.gp" \
    -e "print sprintf('%d %d %d %d %d', K[4] + J[4], K[3] + J[3], K[2] + J[2], \
        GPVAL_X_MIN <= 0 && GPVAL_X_MAX >= 1.7976931348623157 && GPVAL_X_MAX <= 2.1, noise)")"
check "profile.gp's d/dz of rounding" "1" \
  "$(gp -e "file='v.33'; out='v.png'" "$share/profile.gp" -e "print noise")"

# A fort.33 of fewer lines than its 62 levels is said to be incomplete.
head -n 30 zero.33 > fort.33
check "profile.gp on a cut-off fort.33" \
  "fort.33: incomplete: 30 lines of 62 (one a level, y = 2..63)" \
  "$(gp_err -e "file='fort.33'; out='cut.png'" "$share/profile.gp")"

# --- 4. series.gp: an animation of hand-made snapshots ----------------------
# Three snapshots of 4 rows of 6 values, listed with their times as the series
# program lists them; their values span -4 (snapshot 3) to 3 (snapshot 2).
mkdir -p run
printf ' %s\n' "1 0.5" "2 1" "3 1.5" > run/vort_times.dat
# series_frame FILE LO HI [CUT]: a snapshot of values from LO to HI in steps,
# written as 0.ddddE+01 (tenths of the value); with CUT, only the first CUT.
series_frame() {
  awk -v lo="$2" -v hi="$3" -v cut="${4:-24}" 'BEGIN {
    for (k = 1; k <= cut; k++) {
      v = lo + (hi - lo) * (k - 1) / 23
      printf " %12s\n", sprintf("%s0.%05dE+01", v < 0 ? "-" : "", (v < 0 ? -v : v) * 10000 + 0.5)
      if (k % 6 == 0) printf "%12s\n", ""
    }
  }' > "$1"
}
series_frame run/vort_a_00001.dat -1 2
series_frame run/vort_a_00002.dat 0 3
series_frame run/vort_a_00003.dat -4 1
frames='do for [i = 1 : frames] { print CAPTION[i] . (NOTE[i] eq "" ? "" : " / " . NOTE[i]) }'
range="print sprintf('%s %.17g %.17g', scale, GPVAL_CB_MIN, GPVAL_CB_MAX)"
got=$(gnuplot -e "times='run/vort_times.dat'; out='run.gif'" "$share/series.gp" \
  -e "set print '-'" -e "$frames" -e "$range" 2> err.txt)
check "series.gp's frames and their shared range" "snapshot 1, time = 0.5
snapshot 2, time = 1
snapshot 3, time = 1.5
diverging -4 4" "$got"
check "series.gp's messages" "3 frames in animation sequence" "$(cat err.txt)"
check "series.gp writes a GIF" "GIF89a" "$(head -c 6 run.gif)"

# A frame cut off is named and noted; the others are drawn as they are.
series_frame run/vort_a_00002.dat 0 3 14
got=$(gnuplot -e "times='run/vort_times.dat'; out='cut.gif'" "$share/series.gp" \
  -e "set print '-'" -e "$frames" 2> err.txt)
check "series.gp with a frame cut off" "snapshot 1, time = 0.5
snapshot 2, time = 1 / incomplete: 2 of 4 rows and 2 of the 6 values of the next
snapshot 3, time = 1.5" "$got"
check "series.gp's messages on a frame cut off" \
  "run/vort_a_00002.dat: incomplete: 2 of 4 rows and 2 of the 6 values of the next
3 frames in animation sequence" "$(cat err.txt)"

# Named files, one PNG a frame, a given span.
series_frame a.dat -1 1
series_frame b.dat 0 2
got=$(gp -e "files='a.dat b.dat'; out='frame_%d.png'; lo=0; hi=10" "$share/series.gp" \
  -e "$frames" -e "$range")
check "series.gp on named files, a PNG a frame" "a.dat
b.dat
sequential 0 10" "$got"
is_png frame_1.png && is_png frame_2.png || fail "series.gp wrote no PNG for each frame"

# A snapshot whose file is missing stops the run before anything is written.
printf ' %s\n' "1 0.5" "4 2" > run/missing_times.dat
if gnuplot -e "times='run/missing_times.dat'; out='missing.gif'" "$share/series.gp" 2> /dev/null; then
  fail "series.gp with a missing frame succeeded"
fi
[ ! -e missing.gif ] || fail "series.gp with a missing frame left missing.gif"

finish "gnuplot drew every picture as it should"
