#!/usr/bin/env bash
# snapseries on the CPUs it is given, writing a series of 100 snapshots: with all
# of this machine's CPUs and with 2 (its workers), against itself on one CPU (no
# thread: how it ran before it had workers) and against the floor of reading the
# series once and writing as many bytes in plain 8 MiB writes; on a memory file
# system and on a disk, all cases of a place timed in turn in each round, so that
# each ratio is of runs made side by side. On a disk also with a final sync,
# against the floor's own durable copy. Then the peak memory.
#
#   bench/series.sh [DIR...]
#
# measures in each DIR (by default /dev/shm, when it has room, and the disk of
# ${TMPDIR:-/tmp}). ROUNDS (5) sets the rounds. Each ratio is given as the range
# over the rounds and its median; a goal is judged on the median. Timings are
# reported, never tested. Run it directly, or from bench/run.sh (FIELDTOOLS_BUILD
# then names the build directory, already built).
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
series=100
max_workers=8  # snapseries's cap (snapseries/main.cc)

dirs=("$@")
if [ ${#dirs[@]} -eq 0 ]; then
  if [ -d /dev/shm ] && [ -w /dev/shm ] &&
    [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -gt 4500000 ]; then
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
echo "series: $series snapshots, $ncpu CPUs ($(lscpu | sed -n 's/^Model name: *//p' | head -1)," \
  "$(free -g | awk '/^Mem:/ { print $2 }') GB of memory), $rounds rounds"

timed() {
  local start=${EPOCHREALTIME/./}
  "$@"
  local end=${EPOCHREALTIME/./}
  elapsed=$((end - start))
}
ms() { awk -v t="$1" 'BEGIN { printf "%.0f", t / 1000 }'; }

for base in "${dirs[@]}"; do
  work=$(mktemp -d "$base/fieldtools-series.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  fs_type=$(stat -f -c %T "$work")
  "$build/make_inputs" "$work" 1 1 "$series" >/dev/null
  dir=$work/series
  vort=$dir/vort.dat
  printf '1\n%d\n1\n' "$series" >"$work/answers"
  run_on() { (cd "$dir" && taskset -c "$1" "$build/snapseries" <"$work/answers" >/dev/null); }
  all() { run_on "$(IFS=,; echo "${cpus[*]}")"; }
  on_two() { run_on "$two"; }
  on_one() { run_on "$one"; }
  all
  out_bytes=$(cat "$dir"/vort_a_*.dat "$dir/vort_times.dat" | wc -c)
  floor() {
    dd if="$vort" of=/dev/null bs=8M status=none &&
      dd if=/dev/zero of="$dir/floor" bs=8M count="$out_bytes" iflag=count_bytes status=none
  }
  all_sync() { all && sync -f "$dir"; }
  floor_sync() { floor && sync -f "$dir"; }
  cases=(all on_two on_one floor)
  [ "$fs_type" = tmpfs ] || cases+=(all_sync floor_sync)
  declare -A times=()
  for ((r = 1; r <= rounds; r++)); do
    for c in "${cases[@]}"; do
      # Each case starts with the outputs of the one before removed and written
      # back, and the series in the page cache.
      rm -f "$dir"/vort_a_*.dat "$dir/vort_times.dat" "$dir/floor"
      [ "$fs_type" = tmpfs ] || sync -f "$dir"
      cat "$vort" >/dev/null
      timed "$c"
      times[$c]+="$elapsed "
    done
  done
  where="$(findmnt -n -o FSTYPE -T "$work" 2>/dev/null || echo "$fs_type") ($base)"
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
  echo "series on $where: medians all CPUs $(ms "$(median_of all)") ms, 2 CPUs $(ms "$(median_of on_two)") ms," \
    "one CPU $(ms "$(median_of on_one)") ms, floor $(ms "$(median_of floor)") ms"
  goal_one=$([ "$fs_type" = tmpfs ] && echo 0.35 || echo 0.55)
  printf '  %-40s %s  (goal <= %s)  %s\n' "all CPUs ($workers_all workers) / one CPU" "$(ratio all on_one)" \
    "$goal_one" "$( [ "$ncpu" -ge 4 ] && judge all on_one "$goal_one" max || echo "n/a: fewer than 4 CPUs")"
  printf '  %-40s %s  %s\n' "all CPUs / floor" "$(ratio all floor)" \
    "$( [ "$fs_type" = tmpfs ] && echo "(goal <= 0.4)  $(judge all floor 0.4 max)" || echo "")"
  printf '  %-40s %s  (goal <= 0.6)  %s\n' "2 CPUs (2 workers) / one CPU" "$(ratio on_two on_one)" \
    "$(judge on_two on_one 0.6 max)"
  printf '  %-40s %s\n' "2 CPUs / floor" "$(ratio on_two floor)"
  printf '  %-40s %s\n' "one CPU / floor" "$(ratio on_one floor)"
  if [ "$fs_type" != tmpfs ]; then
    printf '  %-40s %s  (goal >= 0.8)  %s\n' "floor / all CPUs, each with a final sync" \
      "$(ratio floor_sync all_sync)" "$(judge floor_sync all_sync 0.8 min)"
  fi

  # The room of each snapshot file reserved before it is written (fallocate), as
  # snapseries does with workers everywhere and on one CPU but on tmpfs, against
  # the same runs with fallocate reserving nothing (bench/no_fallocate.cc
  # preloaded): writing new files, and replacing those of the run before.
  plain() { LD_PRELOAD=$build/libno_fallocate.so "$@"; }
  reserved_one() { run_on "$one"; }
  plain_one() { plain run_on "$one"; }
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

  # Peak resident memory, the largest of three runs: at most (workers + 2) fields
  # of 8 MiB and 8 MiB more.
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
      limit=$(((w + 2) * 8192 + 8192))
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
