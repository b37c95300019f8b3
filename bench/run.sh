#!/usr/bin/env bash
# Benchmarks of the programs against floors measured on this machine in the same
# run: the release build, sample inputs on a memory file system when there is one
# (or in BENCH_DIR: BENCH_DIR=/tmp bench/run.sh measures on the disk of /tmp), and
# one line per goal with the times, the ratio and PASS or MISS.
#
# Each program run and its floor are timed alternately, ROUNDS times (7 unless set);
# a goal is judged on the minimum over the rounds (the machine's limit, least
# disturbed by other work on the host); the medians are printed beside it. The
# runs of snappicker once per snapshot of a series take long and are timed in the
# first LOOP_ROUNDS rounds only (3 unless set).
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
loop_rounds=${LOOP_ROUNDS:-3}
records=200  # snapshot records for the skipping runs
blocks=400   # headed blocks for the skipping runs of meanslicer
series=100   # snapshot records of the series runs

# The inputs and outputs take about 7.5 GB; a memory file system is used when it
# has room, unless BENCH_DIR names the folder to work in.
base=${TMPDIR:-/tmp}
if [ -n "${BENCH_DIR:-}" ]; then
  base=$BENCH_DIR
elif [ -d /dev/shm ] && [ -w /dev/shm ] &&
  [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -gt 8000000 ]; then
  base=/dev/shm
fi
work=$(mktemp -d "$base/fieldtools-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
fs_type=$(stat -f -c %T "$work")
echo "bench: inputs in $work ($(findmnt -n -o FSTYPE,OPTIONS -T "$work" 2>/dev/null || echo "$fs_type")), $rounds rounds, judged on the minimum"
"$build/make_inputs" "$work" "$records" "$blocks" "$series"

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

# --- A series: snapseries on one CPU (with no worker threads: bench/series.sh, run
# at the end, measures its workers) writing every snapshot of a series of $series records,
# against snappicker run once for each snapshot (n(n+1)/2 record reads for n
# snapshots) and against the floor of reading the series once and writing as many
# bytes in plain 8 MiB writes. Each case starts with the outputs of the round
# before removed and, on a disk, nothing left to write back (sync), so that it
# times its own writes and not the release of earlier files. It is timed with the
# series in the page cache (read just before) and, on a disk, also with it dropped
# from the cache (POSIX_FADV_DONTNEED, through GNU dd's iflag=nocache) before the
# case, and before each run of snappicker: a series that does not stay in memory.
# tmpfs keeps its files in the page cache itself: there only the first is timed.
vort=$work/series/vort.dat
mkdir "$work/series10" "$work/loop"
ln -s ../series/vort.dat "$work/series10/vort.dat"
ln -s ../series/vort.dat "$work/loop/vort.dat"
states=(cached)
if [ "$fs_type" != tmpfs ]; then
  sync "$vort"  # written by make_inputs: clean pages can be dropped
  states+=(uncached)
fi
printf '1\n%d\n1\n' "$series" >"$work/answer_series"
printf '1\n10\n1\n' >"$work/answer_series10"
printf '1\n12\n1\n' >"$work/answer_series12"
one_cpu=$(taskset -pc $$ | sed 's/.*: //; s/[-,].*//')
series_all() {
  cd "$work/series" && taskset -c "$one_cpu" "$build/snapseries" <"$work/answer_series" >/dev/null
}
series_10() {
  cd "$work/series10" && taskset -c "$one_cpu" "$build/snapseries" <"$work/answer_series10" >/dev/null
}
series_all
series_out=$(cat "$work"/series/vort_a_*.dat "$work/series/vort_times.dat" | wc -c)
series_floor() {
  dd if="$vort" of=/dev/null bs=8M status=none &&
    dd if=/dev/zero of="$work/series/floor" bs=8M count="$series_out" iflag=count_bytes status=none
}
snap_number() { cd "$work/loop" && "$build/snappicker" <<<"$1" >/dev/null; }
drop() { dd if="$vort" iflag=nocache count=0 status=none; }
# settle DIR STATE: the start of a case in DIR, with the series cached or not.
settle() {
  rm -f "$1"/vort_a*.dat "$1/vort_times.dat" "$1/floor"
  if [ "$fs_type" != tmpfs ]; then sync; fi
  if [ "$2" = uncached ]; then drop; else cat "$vort" >/dev/null; fi
}
# loop N STATE: snappicker once for each snapshot 1..N, each run starting as a
# case does (outside the time); leaves the sum of the runs' times in $elapsed.
loop() {
  local n sum=0
  settle "$work/loop" "$2"
  for ((n = 1; n <= $1; n++)); do
    rm -f "$work/loop/vort_a.dat"
    if [ "$2" = uncached ]; then drop; fi
    timed snap_number "$n"
    sum=$((sum + elapsed))
  done
  elapsed=$sum
}
for ((r = 1; r <= rounds; r++)); do
  for state in "${states[@]}"; do
    settle "$work/series" "$state"
    timed series_all
    times[series_$state]+="$elapsed "
    settle "$work/series" "$state"
    timed series_floor
    times[floor_$state]+="$elapsed "
    settle "$work/series10" "$state"
    timed series_10
    times[series10_$state]+="$elapsed "
    if [ "$r" -le "$loop_rounds" ]; then
      for n in 10 "$series"; do
        loop "$n" "$state"
        times[loop${n}_$state]+="$elapsed "
      done
    fi
  done
done
rm -f "$work"/series/vort_a*.dat "$work/series/floor" "$work"/series10/vort_a*.dat
cd "$work"

for state in "${states[@]}"; do
  what=$([ "$state" = cached ] && echo "from the page cache" || echo "not cached")
  time_goal "snapseries, $series snapshots, $state" "series_$state" "floor_$state" 1.5
  s10=$(stat_min "series10_$state") s100=$(stat_min "series_$state")
  ratio=$(awk -v a="$s100" -v b="$s10" 'BEGIN { printf "%.2f", a / b }')
  printf '%-34s %8s ms  10: %8s ms  ratio %5s (goal <= 11)  %s\n' \
    "snapseries, $series against 10, $state" "$(ms "$s100")" "$(ms "$s10")" "$ratio" \
    "$(judge "$ratio" 11 max)"
  # The gain over snappicker once a snapshot, measured at 10 and $series
  # snapshots and computed for more from the same figures: the loop's time is a
  # cost a run plus one a record read, the series' a fixed cost plus one a snapshot.
  l10=$(stat_min "loop10_$state") l100=$(stat_min "loop${series}_$state")
  awk -v l10="$l10" -v l100="$l100" -v s10="$s10" -v s100="$s100" -v n2="$series" \
    -v what="$what" 'BEGIN {
      reads2 = n2 * (n2 + 1) / 2
      b = (l100 - n2 / 10 * l10) / (reads2 - n2 / 10 * 55); a = (l10 - 55 * b) / 10
      d = (s100 - s10) / (n2 - 10); c = s10 - 10 * d
      printf "gain of snapseries, %s: 10 snapshots %.1fx (%.2f s against %.2f s), %d: %.1fx (%.1f s against %.2f s)\n",
        what, l10 / s10, l10 / 1e6, s10 / 1e6, n2, l100 / s100, l100 / 1e6, s100 / 1e6
      printf "  computed (%.2f ms a record read and %.1f ms a run besides; %.1f ms a snapshot):", b / 1e3, a / 1e3, d / 1e3
      split("1000 10000", ns, " ")
      for (k = 1; k <= 2; k++) {
        n = ns[k]; loop = n * a + n * (n + 1) / 2 * b; ser = c + n * d
        printf " %d: %.0fx (%.1f h against %.0f s)", n, loop / ser, loop / 3.6e9, ser / 1e6
      }
      printf "\n"
    }'
done
[ "$fs_type" != tmpfs ] ||
  echo "snapseries, not cached: not measured on tmpfs (its files live in the page cache)"

# Peak resident memory of a series: the same for 12 snapshots and for all, at most
# the field plus 4 MiB; the largest of three runs of each.
if [ -x /usr/bin/time ]; then
  peak() {
    local k most=0 kib
    for k in 1 2 3; do
      rm -f "$work"/series/vort_a*.dat
      (cd "$work/series" && /usr/bin/time -f %M -o "$work/rss" taskset -c "$one_cpu" \
        "$build/snapseries" <"$1" >/dev/null)
      kib=$(tail -1 "$work/rss")
      [ "$kib" -le "$most" ] || most=$kib
    done
    rm -f "$work"/series/vort_a*.dat
    echo "$most"
  }
  p12=$(peak "$work/answer_series12") pall=$(peak "$work/answer_series")
  ok=$([ "$pall" -le $((p12 + 512)) ] && [ "$pall" -le $((8192 + 4096)) ] && [ "$p12" -le $((8192 + 4096)) ] && echo PASS || echo MISS)
  printf '%-34s %8s KiB  12: %6s KiB  (goal: within 512 KiB, at most %s KiB)  %s\n' \
    "peak memory, snapseries, $series" "$pall" "$p12" $((8192 + 4096)) "$ok"
else
  echo "peak memory, snapseries: /usr/bin/time missing (Debian package time), not measured"
fi

# snapseries with its workers, on all CPUs and on 2, against itself on one CPU and
# the floor, here and (where this ran on a memory file system) on the disk of
# ${TMPDIR:-/tmp}.
cd / && rm -rf "$work"
series_dirs=("$base")
[ "$fs_type" != tmpfs ] || series_dirs+=("${TMPDIR:-/tmp}")
FIELDTOOLS_BUILD=$build ROUNDS=$rounds bash "$src/bench/series.sh" "${series_dirs[@]}"

# The statistics of each record of a series of 100, against cat and a numpy read.
FIELDTOOLS_BUILD=$build bash "$src/bench/stats.sh" "$base"
