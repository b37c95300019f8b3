#!/usr/bin/env bash
# Runs the real gnuplot on hand-written plane text files and fort.33 files that
# hold every kind of value the programs write, through the installed copies of
# fieldtools.gp, plane.gp and profile.gp, and checks what gnuplot read and drew.
#
#   reads_values.sh CMAKE BUILD_DIR DATADIR
#
# The build in BUILD_DIR is installed into a scratch prefix first, so the
# scripts are run as a user runs them, from another working directory. Exits 77
# (reported as skipped) when gnuplot is not installed.
set -euo pipefail

source "$(dirname "$0")/lib.sh"

# --- 1. Every kind of value line of a plane text file -----------------------
# Each case is a value line, byte-exact (one blank, then the 12-character
# field), and the value it stands for to the five digits the file holds, as
# C's %.4e writes it, or "missing" for NaN and the infinities. Four rows of six
# values; each row ends with a line of twelve blanks.
cases=(
  "  0.12346E+06|1.2346e+05"
  " -0.25000E+01|-2.5000e+00"
  "  0.00000E+00|0.0000e+00"
  " -0.00000E+00|-0.0000e+00"
  "  0.10000E-99|1.0000e-100"
  " -0.99999E+99|-9.9999e+98"
  "  0.10000-100|1.0000e-101"
  "  0.10452-124|1.0452e-125"
  " -0.10452-124|-1.0452e-125"
  "  0.10000+100|1.0000e+99"
  "  0.10000+301|1.0000e+300"
  "  0.22251-307|2.2251e-308"
  "  0.12346-315|1.2346e-316"
  "  0.99999-320|9.9999e-321"
  "  0.49407-323|4.9407e-324"
  " -0.49407-323|-4.9407e-324"
  "  0.17977+309|1.7977e+308"
  " -0.17977+309|-1.7977e+308"
  "          NaN|missing"
  "     Infinity|missing"
  "    -Infinity|missing"
  "  0.50000E+00|5.0000e-01"
  "  0.99999-101|9.9999e-102"
  " -0.31416E+01|-3.1416e+00"
)
per_row=6
: > values.dat
expected=""
k=0
for c in "${cases[@]}"; do
  printf '%s\n' "${c%%|*}" >> values.dat
  expected+="$((k % per_row + 1)) $((k / per_row + 1)) ${c#*|}"$'\n'
  k=$((k + 1))
  if [ $((k % per_row)) = 0 ]; then printf '%12s\n' "" >> values.dat; fi
done
expected=${expected%$'\n'}
if [ -n "$(awk 'length($0) != 13 && $0 != "            "' values.dat)" ]; then
  fail "values.dat: a line is not 13 characters long"
fi

# The rows of a table gnuplot wrote. A line that is the text NaN is missing
# before ftval sees it, and the table then shows the cell as nan.
table_rows='NF { print $1, $2, ($3 == "nan" ? "missing" : $3) }'

# The manual's form (docs/gnuplot.md): load the shipped functions through
# loadpath, index the cells with ftx/fty and read the value with ftval.
got=$(gp -e "set loadpath '$share'; load 'fieldtools.gp'" \
  -e "show5(v) = (v == v ? sprintf('%.4e', v) : 'missing')" \
  -e "set table 'table.txt'" \
  -e "plot 'values.dat' using (ftx($per_row)):(fty($per_row)):(show5(ftval(1))) with table" \
  -e "unset table" && awk "$table_rows" table.txt)
check "values of a plane text file read by ftval" "$expected" "$got"

# The largest doubles come out as the largest double, not as infinity, and
# stats leaves the three non-finite values out.
got=$(gp -e "set loadpath '$share'; load 'fieldtools.gp'" \
  -e "stats 'values.dat' using (ftval(1)) nooutput" \
  -e "print sprintf('%d %d %.17g %.17g', STATS_records, STATS_invalid, STATS_min, STATS_max)")
check "stats over ftval of a plane text file" \
  "21 3 -1.7976931348623157e+308 1.7976931348623157e+308" "$got"

# --- 2. fort.33: shortest round-trip numbers are read exactly ---------------
# Each case is a number as fort.33 writes it and the double it stands for, as
# %.17g writes it (which tells every double apart), or "missing".
f33_cases=(
  "0.19634954084936207|0.19634954084936207"
  "2.9405461271281e-05|2.9405461271280999e-05"
  "1e-320|9.9998886718268301e-321"
  "NaN|missing"
  "0.2945243112740431|0.2945243112740431"
  "-0|-0"
  "5e-324|4.9406564584124654e-324"
  "Infinity|missing"
  "6.283185307179586|6.2831853071795862"
  "1.7976931348623157e+308|1.7976931348623157e+308"
  "-2.2250738585072014e-308|-2.2250738585072014e-308"
  "-Infinity|missing"
  "0.1|0.10000000000000001"
  "123456.789|123456.789"
  "1e+300|1.0000000000000001e+300"
  "-1e-05|-1.0000000000000001e-05"
)
: > f33.txt
expected=""
line=""
k=0
for c in "${f33_cases[@]}"; do
  line+="${line:+ }${c%%|*}"
  expected+="$((k / 4 + 1)) $((k % 4 + 1)) ${c#*|}"$'\n'
  k=$((k + 1))
  if [ $((k % 4)) = 0 ]; then
    printf '%s\n' "$line" >> f33.txt
    line=""
  fi
done
expected=${expected%$'\n'}
got=$(gp -e "set loadpath '$share'; load 'fieldtools.gp'" \
  -e "show17(v) = (v == v ? sprintf('%.17g', v) : 'missing')" \
  -e "set table 'table.txt'" \
  -e "do for [c = 1 : 4] { plot 'f33.txt' using (column(0) + 1):(c):(show17(ftval(c))) with table }" \
  -e "unset table" && awk "$table_rows" table.txt | sort -n -k1,1 -k2,2)
check "numbers of a fort.33 file read by ftval" "$expected" "$got"

# --- 3. plane.gp: the picture and its colour range --------------------------
# plane FILE SETTINGS: runs the installed plane.gp from the work folder and
# prints the picture's scale, the power of ten it is drawn in, the number of
# missing values and the colour range gnuplot used.
plane() {
  gp -e "file='$1'; out='$1.png'; $2" "$share/plane.gp" \
    -e "print sprintf('%s %d %d %.17g %.17g', scale, k, missing, GPVAL_CB_MIN, GPVAL_CB_MAX)"
  is_png "$1.png" || fail "plane.gp drew no PNG for $1 ($2)"
}
# two_rows NAME LINE...: writes the value lines as two rows of equal length.
two_rows() {
  local name=$1
  shift
  local half=$(($# / 2)) i=0 v
  : > "$name"
  for v in "$@"; do
    printf '%s\n' "$v" >> "$name"
    i=$((i + 1))
    if [ $i = $half ] || [ $i = $# ]; then printf '%12s\n' "" >> "$name"; fi
  done
}

# Every kind of value: a signed field, drawn in units of 1e308 on a range
# symmetric about zero; the three non-finite values are left out.
check "plane.gp on every kind of value" \
  "diverging 308 3 -1.7976931348623157 1.7976931348623157" "$(plane values.dat "")"

# One-signed subnormals: a sequential range from the least to the greatest, in
# units of 1e-316.
two_rows tiny.dat "  0.49407-323" "  0.12346-315" "  0.99999-320" "  0.49407-323"
check "plane.gp on subnormals" \
  "sequential -316 0 4.9406564584124654e-08 1.2345999904486948" "$(plane tiny.dat "")"

# Infinities and NaN among positive values: the range is that of the numbers.
two_rows rms.dat "  0.50000E+00" "     Infinity" "  0.10000E+00" \
  "          NaN" "  0.25000E+00" "    -Infinity"
check "plane.gp leaves NaN and the infinities out of the range" \
  "sequential 0 3 0.10000000000000001 0.5" "$(plane rms.dat "")"

# Both signs: diverging about zero by default; a sequential scale on request;
# a given span is used as it is, widened to be symmetric when diverging.
two_rows signed.dat "  0.10000E+01" " -0.25000E+00" "  0.10452-124" "  0.50000E+00"
check "plane.gp on a signed field" "diverging 0 0 -1 1" "$(plane signed.dat "")"
check "plane.gp with scale='sequential'" \
  "sequential 0 0 -0.25 1" "$(plane signed.dat "scale='sequential'")"
check "plane.gp with a given span" \
  "diverging 0 0 -3 3" "$(plane signed.dat "lo=-3; hi=2")"

# A file with no number at all is an error, not an empty picture.
two_rows nan.dat "          NaN" "     Infinity"
if gnuplot -e "file='nan.dat'; out='nan.png'" "$share/plane.gp" 2> err.txt; then
  fail "plane.gp on a file of NaN and infinities succeeded"
fi
check "plane.gp's message for a file with no number" "nan.dat: no value is a number" \
  "$(tail -n 1 err.txt)"

# Run from the folder that holds it, plane.gp finds fieldtools.gp there too.
mkdir -p copy
cp "$share"/plane*.gp "$share/fieldtools.gp" copy/
got=$(cd copy && gp -e "file='../signed.dat'; out='../copy.png'" plane.gp \
  -e "print sprintf('%.17g %.17g', GPVAL_CB_MIN, GPVAL_CB_MAX)")
check "plane.gp run from its own folder" "-1 1" "$got"
is_png copy.png || fail "plane.gp run from its own folder drew no PNG"

# --- 4. The manual's one-liner draws the image ------------------------------
got=$(gp -e "set loadpath '$share'; load 'fieldtools.gp'" \
  -e "set terminal pngcairo; set output 'oneliner.png'" \
  -e "plot 'rms.dat' using (ftx(3)):(fty(3)):(ftval(1)) with image" \
  -e "print sprintf('%.17g %.17g', GPVAL_DATA_CB_MIN, GPVAL_DATA_CB_MAX)")
check "the one-liner's data range" "0.10000000000000001 0.5" "$got"
is_png oneliner.png || fail "the one-liner drew no PNG"

# --- 5. profile.gp on a fort.33 of 62 lines with every kind of number -------
: > fort.33
for y in $(seq 2 63); do
  case $y in
    10) printf '%s\n' "0.98174770424681035 NaN 2.9405461271281e-05 -1e-320" ;;
    11) printf '%s\n' "1.0799224746714913 0.5 Infinity 5e-324" ;;
    12) printf '%s\n' "1.1780972450961724 -0 0.25 -Infinity" ;;
    30) printf '%s\n' "2.945243112740431 0.25 1.7976931348623157e+308 -0.5" ;;
    31) printf '%s\n' "3.043417883165112 0.125 -0.5 -1.7976931348623157e+308" ;;
    *) printf '%s\n' "$y 0.$y 1e-$y -2.5e-$y" ;;
  esac
done >> fort.33
got=$(gp -e "file='fort.33'; out='profile.png'" "$share/profile.gp" \
  -e "print sprintf('%d %d %d %.17g %.17g %.17g', K[2] + J[2], K[3] + J[3], K[4] + J[4], BIG[2], BIG[3], BIG[4])")
check "profile.gp on every kind of number" \
  "0 308 308 0.90000000000000002 1.7976931348623157e+308 1.7976931348623157e+308" "$got"
is_png profile.png || fail "profile.gp drew no PNG"

finish "gnuplot read every value right"
