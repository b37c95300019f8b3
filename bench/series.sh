#!/usr/bin/env bash
# snapseries on the CPUs it is given, writing series of 10, 100 and 400 snapshots,
# with all of this machine's CPUs and with 2 (its workers) and on one CPU (no
# thread), against the write floor: the same bytes written by 8 dd streams at once,
# as files of one snapshot's length, reading nothing; on a memory file system and
# on a disk, all cases of a place timed in turn in each round, so that each ratio
# is of runs made side by side. On a disk also with a final sync on both sides.
# With BEFORE naming another build's snapseries, that one is timed in the same
# rounds too, on all CPUs and on one. Then, for 100 snapshots, the room reserved
# or not, and the peak memory.
#
#   bench/series.sh [DIR...]
#
# measures in each DIR (by default /dev/shm, when it has room, and the disk of
# ${TMPDIR:-/tmp}). ROUNDS (5) sets the rounds, SIZES ("10 100 400") the series.
# Each ratio is given as the range over the rounds and its median; a goal is
# judged on the median. Timings are reported, never tested. Run it directly, or
# from bench/run.sh (FIELDTOOLS_BUILD then names the build directory, already
# built).
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
if [ -n "${FIELDTOOLS_BUILD:-}" ]; then
  build=$(cd "$FIELDTOOLS_BUILD" && pwd)
else
  cmake --preset release >/dev/null
  cmake --build --preset release >/dev/null
  build=$src/build/release
fi
rounds=${ROUNDS:-5}
read -r -a sizes <<<"${SIZES:-10 100 400}"
series=100  # the series of the later measurements
max_workers=8  # snapseries's cap (snapseries/main.cc)
before=${BEFORE:-}
snapshot_bytes=14693376  # the text of one snapshot

dirs=("$@")
if [ ${#dirs[@]} -eq 0 ]; then
  if [ -d /dev/shm ] && [ -w /dev/shm ] &&
    [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -gt 12000000 ]; then
    dirs+=(/dev/shm)
  fi
  dirs+=("${TMPDIR:-/tmp}")
fi

# The CPUs this script may use, as a list: the first one and the first two are the
# runs on one CPU and on 2.
mapfile -t cpus < <(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ for (c = $1; c <= ($2 == "" ? $1 : $2); c++) print c }')
ncpu=${#cpus[@]}
one=${cpus[0]}
two=${cpus[0]},${cpus[1]:-${cpus[0]}}
workers_all=$((ncpu < max_workers ? ncpu : max_workers))
echo "series: ${sizes[*]} snapshots, $ncpu CPUs ($(lscpu | sed -n 's/^Model name: *//p' | head -1)," \
  "$(free -g | awk '/^Mem:/ { print $2 }') GB of memory), $rounds rounds"

timed() {
  local start=${EPOCHREALTIME/./}
  "$@"
  local end=${EPOCHREALTIME/./}
  elapsed=$((end - start))
}
ms() { awk -v t="$1" 'BEGIN { printf "%.0f", t / 1000 }'; }

# floor8 DIR N: the write floor of a series of N snapshots, in DIR.
floor8() {
  local s k
  for s in 0 1 2 3 4 5 6 7; do
    (for ((k = s; k < $2; k += 8)); do
      dd if=/dev/zero of="$1/floor_$k" bs=8M count=$snapshot_bytes iflag=count_bytes status=none
    done) &
  done
  wait
}

# ratio A B: the per-round ratios of case A to case B as "min-max (median m)".
ratio() {
  paste -d' ' <(tr ' ' '\n' <<<"${times[$1]}" | grep .) <(tr ' ' '\n' <<<"${times[$2]}" | grep .) |
    awk '{ print $1 / $2 }' | sort -g |
    awk '{ r[NR] = $1 } END { printf "%.2f-%.2f (median %.2f)", r[1], r[NR], r[int((NR + 1) / 2)] }'
}
median_of() { tr ' ' '\n' <<<"${times[$1]}" | grep . | sort -n | awk '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)] }'; }
judge() {  # judge A B GOAL max|min: the median ratio of A to B against the goal
  local m
  m=$(ratio "$1" "$2" | sed 's/.*median \([0-9.]*\)).*/\1/')
  awk -v m="$m" -v g="$3" -v d="$4" 'BEGIN { ok = d == "max" ? m <= g : m >= g; printf ok ? "PASS" : "MISS" }'
}
load() { cut -d' ' -f1 /proc/loadavg; }

for base in "${dirs[@]}"; do
  work=$(mktemp -d "$base/fieldtools-series.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  fs_type=$(stat -f -c %T "$work")
  where="$(findmnt -n -o FSTYPE -T "$work" 2>/dev/null | head -1 || echo "$fs_type") ($base)"
  most=0
  for n in "${sizes[@]}"; do [ "$n" -le "$most" ] || most=$n; done
  "$build/make_inputs" "$work" 1 1 "$most" >/dev/null
  dir=$work/series
  for n in "${sizes[@]}"; do
    printf '1\n%d\n1\n' "$n" >"$work/answers"
    run_on() { (cd "$dir" && taskset -c "$1" "$2" <"$work/answers" >/dev/null); }
    all_cpus=$(IFS=,; echo "${cpus[*]}")
    all() { run_on "$all_cpus" "$build/snapseries"; }
    on_two() { run_on "$two" "$build/snapseries"; }
    on_one() { run_on "$one" "$build/snapseries"; }
    before_all() { run_on "$all_cpus" "$before"; }
    before_one() { run_on "$one" "$before"; }
    floor() { floor8 "$dir" "$n"; }
    all_sync() { all && sync -f "$dir"; }
    floor_sync() { floor && sync -f "$dir"; }
    cases=(all on_two on_one floor)
    [ -z "$before" ] || cases+=(before_all before_one)
    [ "$fs_type" = tmpfs ] || cases+=(all_sync floor_sync)
    unset times
    declare -A times=()
    loads=""
    for ((r = 1; r <= rounds; r++)); do
      loads+="$(load) "
      for c in "${cases[@]}"; do
        # Each case starts with the outputs of the one before removed, and the
        # series in the page cache.
        rm -f "$dir"/vort_a_*.dat "$dir/vort_times.dat" "$dir"/floor_*
        [ "$fs_type" = tmpfs ] || sync -f "$dir"
        cat "$dir/vort.dat" >/dev/null
        timed "$c"
        times[$c]+="$elapsed "
      done
    done
    loads=$(tr ' ' '\n' <<<"$loads" | grep . | sort -g | awk '{ l[NR] = $1 } END { print l[1] "-" l[NR] }')
    echo "series of $n on $where, load $loads: medians all CPUs $(ms "$(median_of all)") ms," \
      "2 CPUs $(ms "$(median_of on_two)") ms, one CPU $(ms "$(median_of on_one)") ms," \
      "8 dd streams $(ms "$(median_of floor)") ms"
    goal_all=$([ "$n" -le 10 ] && echo 2.0 || echo 1.2)
    printf '  %-44s %s  %s\n' "all CPUs ($workers_all workers) / 8 dd streams" "$(ratio all floor)" \
      "$( [ "$fs_type" = tmpfs ] && [ "$n" -ge 10 ] && echo "(goal <= $goal_all)  $(judge all floor "$goal_all" max)")"
    printf '  %-44s %s\n' "2 CPUs (2 workers) / 8 dd streams" "$(ratio on_two floor)"
    printf '  %-44s %s\n' "one CPU / 8 dd streams" "$(ratio on_one floor)"
    printf '  %-44s %s\n' "all CPUs / one CPU" "$(ratio all on_one)"
    if [ -n "$before" ]; then
      printf '  %-44s %s\n' "all CPUs / BEFORE on all CPUs" "$(ratio all before_all)"
      printf '  %-44s %s  (goal <= 1.0)  %s\n' "one CPU / BEFORE on one CPU" "$(ratio on_one before_one)" \
        "$(judge on_one before_one 1.0 max)"
    fi
    if [ "$fs_type" != tmpfs ]; then
      printf '  %-44s %s  %s\n' "all CPUs / 8 dd streams, each with a sync" "$(ratio all_sync floor_sync)" \
        "$( [ "$n" -eq 100 ] && echo "(goal <= 1.2)  $(judge all_sync floor_sync 1.2 max)")"
    fi
  done
  rm -f "$dir"/floor_*
  printf '1\n%d\n1\n' "$series" >"$work/answers"

  # The room of each snapshot file reserved before it is written (fallocate), as
  # snapseries does with workers everywhere and on one CPU but on tmpfs, against
  # the same runs with fallocate reserving nothing (bench/no_fallocate.cc
  # preloaded): writing new files, and replacing those of the run before.
  plain() { LD_PRELOAD=$build/libno_fallocate.so "$@"; }
  reserved_one() { on_one; }
  plain_one() { plain on_one; }
  reserved_all() { all; }
  plain_all() { plain all; }
  [ -e "$build/libno_fallocate.so" ] || echo "  $build/libno_fallocate.so missing: build the bench target"
  for replacing in no yes; do
    unset times
    declare -A times=()
    for ((r = 1; r <= rounds; r++)); do
      for c in reserved_one plain_one reserved_all plain_all; do
        [ "$replacing" = yes ] || rm -f "$dir"/vort_a_*.dat "$dir/vort_times.dat"
        [ "$fs_type" = tmpfs ] || sync -f "$dir"
        timed "$c"
        times[$c]+="$elapsed "
      done
    done
    what=$([ "$replacing" = yes ] && echo "replacing" || echo "new files")
    printf '  %-40s %s  (one CPU %s ms)\n' "reserved / not, one CPU, $what" \
      "$(ratio reserved_one plain_one)" "$(ms "$(median_of reserved_one)")"
    printf '  %-40s %s  (all CPUs %s ms)\n' "reserved / not, all CPUs, $what" \
      "$(ratio reserved_all plain_all)" "$(ms "$(median_of reserved_all)")"
  done

  # Peak resident memory, the largest of three runs: at most a field of 8 MiB a
  # worker, and 8 MiB more.
  if [ -x /usr/bin/time ]; then
    peak() {
      local k most=0 kib
      for k in 1 2 3; do
        rm -f "$dir"/vort_a_*.dat
        (cd "$dir" && /usr/bin/time -f %M -o "$work/rss" taskset -c "$1" "$build/snapseries" \
          <"$work/answers" >/dev/null)
        kib=$(tail -1 "$work/rss")
        [ "$kib" -le "$most" ] || most=$kib
      done
      echo "$most"
    }
    for set in all two one; do
      case $set in
        all) list=$(IFS=,; echo "${cpus[*]}") w=$workers_all ;;
        two) list=$two w=2 ;;
        one) list=$one w=0 ;;
      esac
      kib=$(peak "$list")
      limit=$((w * 8192 + 8192))
      [ "$w" -gt 0 ] || limit=$((8192 + 4096))
      printf '  %-40s %8s KiB  limit %6s KiB  %s\n' "peak memory, $set ($w workers)" "$kib" "$limit" \
        "$( [ "$kib" -le "$limit" ] && echo PASS || echo MISS)"
    done
  else
    echo "  peak memory: /usr/bin/time missing (Debian package time), not measured"
  fi
  rm -rf "$work"
  trap - EXIT
done
