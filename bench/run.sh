#!/usr/bin/env bash
# Benchmarks of the three programs against floors measured on this machine in the
# same run: the release build, sample inputs on a memory file system when there is
# one, and one line per goal with the times, the ratio and PASS or MISS.
#
# Each program run and its floor are timed alternately, ROUNDS times (7 unless set);
# a goal is judged on the minimum over the rounds (the machine's limit, least
# disturbed by other work on the host); the medians are printed beside it.
# Run it directly, or as `cmake --workflow --preset bench` (FIELDTOOLS_BUILD then
# names the build directory, already built).
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
if [ -n "${FIELDTOOLS_BUILD:-}" ]; then
  build=$FIELDTOOLS_BUILD
else
  cmake --preset release >/dev/null
  cmake --build --preset release >/dev/null
  build=$src/build/release
fi
rounds=${ROUNDS:-7}
records=200  # snapshot records for the skipping runs
blocks=400   # headed blocks for the skipping runs of meanslicer

# The inputs take about 3.4 GB; a memory file system is used when it has room,
# unless BENCH_DIR names the folder to use (to time the programs on a disk, say).
base=${TMPDIR:-/tmp}
if [ -n "${BENCH_DIR:-}" ]; then
  base=$BENCH_DIR
elif [ -d /dev/shm ] && [ -w /dev/shm ] &&
  [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -gt 4000000 ]; then
  base=/dev/shm
fi
work=$(mktemp -d "$base/fieldtools-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "bench: inputs in $work ($(findmnt -n -o FSTYPE,OPTIONS -T "$work" 2>/dev/null || echo '?')), $rounds rounds, judged on the minimum"
"$build/make_inputs" "$work" "$records" "$blocks"

echo 1 >"$work/answer_1"
printf '%s\n' 7 >"$work/answer_7"
printf '%s\n' "$records" >"$work/answer_records"
printf '%s\n' "$blocks" >"$work/answer_blocks"
printf '%s\n' rho.dat 1 >"$work/answer_rho"

# Runs a command and leaves its wall time in microseconds in $elapsed.
timed() {
  local start=${EPOCHREALTIME/./}
  "$@"
  local end=${EPOCHREALTIME/./}
  elapsed=$((end - start))
}

# Each program, run in its own directory with its answers on standard input.
snap() { cd "$work/snap" && "$build/snappicker" <"$work/answer_1" >/dev/null; }
mean() { cd "$work/mean" && "$build/meanslicer" <"$work/answer_7" >/dev/null; }
slice() { cd "$work/slice" && "$build/fieldslicer" <"$work/answer_rho" >/dev/null; }
snap_skip() { cd "$work/skip" && "$build/snappicker" <"$work/answer_records" >/dev/null; }
mean_skip() { cd "$work/meanskip" && "$build/meanslicer" <"$work/answer_blocks" >/dev/null; }

# A first run of each writes the outputs whose sizes the floors copy.
snap
mean
slice
out_bytes() { cat "$@" | wc -c; }
snap_out=$(out_bytes "$work/snap/vort_a.dat")
mean_out=$(out_bytes "$work"/mean/{avg.raw,avg_xy.dat,avg_xz.dat,avg_yz.dat,fort.33})
slice_out=$(out_bytes "$work"/slice/rho_{xy,yz,xz}.dat)
head -c "$snap_out" /dev/zero >"$work/floor_snap"
head -c "$mean_out" /dev/zero >"$work/floor_mean"
head -c "$slice_out" /dev/zero >"$work/floor_slice"

# The floors: read the program's input, copy a file the size of its outputs. Each
# copy replaces its own earlier copy, as each program replaces its earlier outputs.
snap_floor() { cat "$work/snap/vort.dat" >/dev/null && cp "$work/floor_snap" "$work/copy_snap"; }
mean_floor() { cat "$work/mean/avgs.dat" >/dev/null && cp "$work/floor_mean" "$work/copy_mean"; }
slice_floor() {
  cat "$work/slice/rho.dat" >/dev/null && cp "$work/floor_slice" "$work/copy_slice"
}
snap_dd() { dd if="$work/skip/vort.dat" of=/dev/null bs=8M status=none; }
mean_dd() { dd if="$work/meanskip/avgs.dat" of=/dev/null bs=8M status=none; }

declare -A times
cases=(snap snap_floor mean mean_floor slice slice_floor snap_skip snap_dd mean_skip mean_dd)
for ((r = 1; r <= rounds; r++)); do
  for c in "${cases[@]}"; do
    timed "$c"
    times[$c]+="$elapsed "
  done
done
cd "$work"

# Minimum and median of a case's times, in microseconds.
stat_min() { tr ' ' '\n' <<<"${times[$1]}" | grep . | sort -n | head -1; }
stat_median() {
  local sorted
  mapfile -t sorted < <(tr ' ' '\n' <<<"${times[$1]}" | grep . | sort -n)
  echo "${sorted[$((${#sorted[@]} / 2))]}"
}
ms() { awk -v t="$1" 'BEGIN { printf "%.2f", t / 1000 }'; }
judge() { awk -v r="$1" -v g="$2" -v dir="$3" 'BEGIN {
  ok = dir == "max" ? r <= g : r >= g; printf ok ? "PASS" : "MISS" }'; }

# One goal on wall times: program over floor, at most the goal ratio.
time_goal() {
  local label=$1 prog=$2 floor=$3 goal=$4
  local p f pm fm ratio
  p=$(stat_min "$prog"); f=$(stat_min "$floor")
  pm=$(stat_median "$prog"); fm=$(stat_median "$floor")
  ratio=$(awk -v p="$p" -v f="$f" 'BEGIN { printf "%.2f", p / f }')
  printf '%-34s %8s ms  floor %8s ms  ratio %5s (goal <= %s)  %s  [medians %s / %s ms]\n' \
    "$label" "$(ms "$p")" "$(ms "$f")" "$ratio" "$goal" "$(judge "$ratio" "$goal" max)" \
    "$(ms "$pm")" "$(ms "$fm")"
}

# One goal on reading throughput: program over dd, at least the goal ratio.
skip_goal() {
  local label=$1 prog=$2 dd=$3 bytes=$4 goal=$5
  local p d ratio
  p=$(stat_min "$prog"); d=$(stat_min "$dd")
  ratio=$(awk -v p="$p" -v d="$d" 'BEGIN { printf "%.2f", d / p }')
  printf '%-34s %8s MB/s  dd %8s MB/s  ratio %5s (goal >= %s)  %s\n' "$label" \
    "$(awk -v b="$bytes" -v t="$p" 'BEGIN { printf "%.0f", b / t }')" \
    "$(awk -v b="$bytes" -v t="$d" 'BEGIN { printf "%.0f", b / t }')" \
    "$ratio" "$goal" "$(judge "$ratio" "$goal" min)"
}

time_goal "snappicker, one record" snap snap_floor 1.5
time_goal "meanslicer, block 7" mean mean_floor 2.0
time_goal "fieldslicer, density mode" slice slice_floor 2.0
skip_goal "snappicker, skipping $records records" snap_skip snap_dd \
  "$(stat -c %s "$work/skip/vort.dat")" 0.9
skip_goal "meanslicer, skipping $blocks blocks" mean_skip mean_dd \
  "$(stat -c %s "$work/meanskip/avgs.dat")" 0.9

# The formatter against the standard conversion, per value (Google Benchmark).
if [ -x "$build/format_bench" ]; then
  csv=$("$build/format_bench" --benchmark_format=csv \
    --benchmark_filter='^((fast|to_chars)_(realistic|wide)|write_row_1024)$' 2>/dev/null)
  for mix in realistic wide; do
    fast=$(awk -F, -v n="\"fast_$mix\"" '$1 == n { print $4 }' <<<"$csv")
    std=$(awk -F, -v n="\"to_chars_$mix\"" '$1 == n { print $4 }' <<<"$csv")
    ratio=$(awk -v f="$fast" -v s="$std" 'BEGIN { printf "%.1f", s / f }')
    printf '%-34s %8.2f ns  to_chars %6.2f ns  ratio %5s (goal >= 6)  %s\n' \
      "format_e12_5, $mix mix" "$(awk -v t="$fast" 'BEGIN { print t / 64 }')" \
      "$(awk -v t="$std" 'BEGIN { print t / 64 }')" "$ratio" "$(judge "$ratio" 6 min)"
  done
  # For information: text throughput of rows of 1024 values, with no file system.
  awk -F, '$1 == "\"write_row_1024\"" {
    printf "%-34s %8.0f MB/s  %.2f ns a value line\n", "write_row to /dev/null", $6 / 1e6, 1e9 / $7 }' \
    <<<"$csv"
else
  echo "format_e12_5: format_bench not built (configure with -DFIELDTOOLS_BENCH=ON)"
fi

# Peak resident memory: the program's one field plus at most 4 MiB.
memory_goal() {
  local label=$1 dir=$2 prog=$3 answer=$4 field_kib=$5
  if [ ! -x /usr/bin/time ]; then
    echo "$label: /usr/bin/time missing (Debian package time), not measured"
    return
  fi
  local kib limit=$((field_kib + 4096))
  (cd "$work/$dir" && /usr/bin/time -f %M -o "$work/rss" "$build/$prog" <"$work/$answer" >/dev/null)
  kib=$(tail -1 "$work/rss")
  printf '%-34s %8s KiB  limit %6s KiB  %s\n' "$label" "$kib" "$limit" \
    "$( [ "$kib" -le "$limit" ] && echo PASS || echo MISS)"
}
memory_goal "peak memory, snappicker" snap snappicker answer_1 8192
memory_goal "peak memory, meanslicer" mean meanslicer answer_7 4096
memory_goal "peak memory, fieldslicer" slice fieldslicer answer_rho 4096
