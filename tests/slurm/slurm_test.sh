#!/usr/bin/env bash
# Runs the recipes for many runs and many snapshots as users take them: the job
# arrays of examples/slurm/ and the statistics on a TLS dask cluster inside one
# job under a one-node Slurm cluster started here, and the per-folder run, the
# xargs loop and the count of snapshots of examples/runs/ on this machine. Every output is compared byte for byte with a direct run
# of the program in a folder of its own. A task given a short vort.dat, a loop
# folder without its avgs.dat and a series job without vort.dat or with an empty
# one must each be reported as failed and leave its message where the recipes
# look for it (the greps of examples/), naming the folder. The series job and a loop folder find their input
# through a symbolic link, as a run directory of links does. The dask cluster
# must refuse a client without the job's certificate, listen on no wildcard
# address, and end its job within a minute, with the message, when its workers
# cannot import fieldtools.
#
#   slurm_test.sh BINDIR SOURCE_DIR SLURM_CONF_TEMPLATE SAMPLE_RUN PART
#
# PART is one of three, each on a cluster of its own: arrays (the job arrays and
# the recipes on this machine), dask_stats (the statistics, and the recipe
# without its vort.dat) and dask_tls (the probe of the TLS and the listeners, and
# the workers without the package).
#
# Needs root (slurmd starts the tasks) and Debian's slurmctld,
# slurmd, slurm-client and munge; exits 77 (skipped) without them. The daemons
# it starts are stopped by their pids when it ends, also when it fails.
set -euo pipefail

bindir=$(realpath "$1") source_dir=$(realpath "$2") conf_template=$(realpath "$3")
share=$source_dir/share # the Python package, for the statistics on dask
examples=$source_dir/examples/slurm
runs_examples=$source_dir/examples/runs
probe=$(dirname "$0")/tls_probe.py
probe=$(realpath "$probe")
sample_run=$(realpath "$4")
part=${5:-}
case $part in
  arrays | dask_stats | dask_tls) ;;
  *) echo "slurm_test.sh: the fifth argument is arrays, dask_stats or dask_tls, not \"$part\"" >&2
     exit 2 ;;
esac
# in_part NAME: whether this run is the part NAME of the test.
in_part() { [ "$part" = "$1" ]; }
PATH=$PATH:/usr/sbin:/sbin
export LC_ALL=C
# Settings of a Slurm job or of a user's submissions around this run would reach
# the test's own sbatch and tasks.
unset $(compgen -e | grep -E '^(SLURM|SBATCH|SALLOC|SRUN)_') || true

missing=()
for tool in mungekey munged slurmctld slurmd sbatch squeue scancel sinfo; do
  command -v "$tool" > /dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "slurm: skipped: ${missing[*]} not found (apt-get install slurmctld slurmd slurm-client munge)"
  exit 77
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "slurm: skipped: slurmd must run as root to start the tasks"
  exit 77
fi

started=$SECONDS
# Its waits end 45 s after its start, within CTest's timeout of 55 s, so that a
# test too slow says what it was waiting for.
left() { echo $((started + 45 - SECONDS)); }
record=8388616 # bytes of one record of vort.dat
block=4194312  # bytes of one headed block of avgs.dat

fail() {
  echo "slurm: FAILED: $*" >&2
  exit 1
}

# The temporary folder holds the cluster's configuration, state, sockets and
# logs and every run folder. munged refuses a socket in a folder that not
# everyone may enter, so it is opened to all.
tmp=$(mktemp -d)
chmod 755 "$tmp"
logs=$tmp/logs
mkdir "$logs"

daemons=() # pids, in the order they were started
job_ids=()

# Cancels the jobs still queued or running and stops the daemons, the last
# started first, each by its pid; on a failure it shows their logs first.
stop_all() {
  local status=$? i pid
  set +e
  trap - EXIT
  if [ ${#job_ids[@]} -gt 0 ]; then
    if [ "$status" -ne 0 ]; then
      echo "--- squeue" && squeue -a 2>&1 && echo "--- sinfo -R" && sinfo -R 2>&1
    fi
    scancel "${job_ids[@]}" 2> /dev/null
    for _ in $(seq 100); do
      [ -z "$(squeue -h -j "$(IFS=,; echo "${job_ids[*]}")" 2> /dev/null)" ] && break
      sleep 0.1
    done
  fi
  for ((i = ${#daemons[@]} - 1; i >= 0; i--)); do
    pid=${daemons[i]}
    kill "$pid" 2> /dev/null
    for _ in $(seq 100); do
      kill -0 "$pid" 2> /dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2> /dev/null
    wait "$pid" 2> /dev/null
  done
  if [ "$status" -ne 0 ]; then
    for log in "$logs"/*; do
      [ -f "$log" ] && echo "--- $log" && tail -n 25 "$log"
    done
  fi
  rm -rf "$tmp"
  exit "$status"
}
trap stop_all EXIT
trap 'exit 1' INT TERM HUP

daemons_alive() {
  local pid
  for pid in "${daemons[@]}"; do kill -0 "$pid" 2> /dev/null || return 1; done
}

# wait_for SECONDS WHAT COMMAND...: runs COMMAND every 0.1 s until it succeeds;
# fails after SECONDS or as soon as a daemon has stopped.
wait_for() {
  local seconds=$1 what=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    daemons_alive || fail "a daemon stopped while waiting for $what"
    [ "$SECONDS" -lt "$deadline" ] || fail "no $what after $seconds s"
    sleep 0.1
  done
}

# --- The cluster: munged, slurmctld and slurmd on two free ports.

port_in_use() {
  local tables=(/proc/net/tcp)
  [ -f /proc/net/tcp6 ] && tables+=(/proc/net/tcp6)
  awk -v port="$(printf '%04X' "$1")" \
    'FNR > 1 { split($2, a, ":"); if (a[2] == port) found = 1 } END { exit !found }' "${tables[@]}"
}
for _ in $(seq 50); do
  port=$((20000 + RANDOM % 40000))
  if ! port_in_use "$port" && ! port_in_use $((port + 1)); then break; fi
done

export SLURM_CONF=$tmp/slurm.conf
sed -e "s|@DIR@|$tmp|g" -e "s|@HOST@|$(hostname -s)|g" \
  -e "s|@CTLD_PORT@|$port|g" -e "s|@SLURMD_PORT@|$((port + 1))|g" \
  "$conf_template" > "$SLURM_CONF"
mkdir -m 755 "$tmp/munge"
mkdir "$tmp/slurmctld" "$tmp/slurmd"

mungekey --create --keyfile="$tmp/munge/munge.key"
munged --foreground --key-file="$tmp/munge/munge.key" --socket="$tmp/munge/munge.socket" \
  --pid-file="$tmp/munge/munged.pid" --seed-file="$tmp/munge/munged.seed" \
  < /dev/null > "$logs/munged.log" 2>&1 &
daemons+=($!)
wait_for 10 "munge socket" test -S "$tmp/munge/munge.socket"
slurmctld -D -f "$SLURM_CONF" < /dev/null > "$logs/slurmctld.log" 2>&1 &
daemons+=($!)
slurmd -D -f "$SLURM_CONF" -N ftnode < /dev/null > "$logs/slurmd.log" 2>&1 &
daemons+=($!)

# While the cluster comes up: the inputs and the direct runs to compare with.

mkdir "$tmp/sample"
"$sample_run" "$tmp/sample" # avgs.dat, and vort.dat of 12 snapshots at times 0.5, 1, ... 6
vort=$tmp/sample/vort.dat
avgs=$tmp/sample/avgs.dat
[ "$(stat -c %s "$vort")" -eq $((12 * record)) ] || fail "the sample vort.dat is not 12 records"
# avgs.dat with its blocks 2 (U) and 3 (V) swapped, so that two loop folders
# give different outputs for the same answer.
swapped=$tmp/sample/avgs_swapped.dat
for b in 0 2 1 3 4 5 6; do
  dd if="$avgs" bs=$block skip=$b count=1 iflag=fullblock status=none
done > "$swapped"
short=$tmp/sample/vort_short.dat # 11 records: snapshot 12 is past its end
head -c $((11 * record)) "$vort" > "$short"
empty=$tmp/sample/vort_empty.dat # no record at all
: > "$empty"

# direct_run DIR INPUT_LINK INPUT ANSWERS PROGRAM: runs PROGRAM in a new folder
# DIR with INPUT linked in as INPUT_LINK (none if INPUT is empty), standard
# output in PROGRAM.out and standard error in PROGRAM.err.
direct_run() {
  local dir=$1 link=$2 input=$3 answers=$4 program=$5
  mkdir -p "$dir"
  [ -z "$input" ] || ln -s "$input" "$dir/$link"
  (cd "$dir" && printf "$answers" | "$bindir/$program" > "$program.out" 2> "$program.err") || true
}
if in_part arrays; then
  ref=$tmp/direct
  for n in $(seq 12); do
    direct_run "$ref/snap_$n" vort.dat "$vort" "$n\n" snappicker
  done
  direct_run "$ref/snap_12_short" vort.dat "$short" '12\n' snappicker
  direct_run "$ref/U" avgs.dat "$avgs" '2\n' meanslicer
  direct_run "$ref/V" avgs.dat "$avgs" '3\n' meanslicer
  direct_run "$ref/V_swapped" avgs.dat "$swapped" '3\n' meanslicer
  direct_run "$ref/V_missing" avgs.dat "" '3\n' meanslicer
  # The three ranges the series script gives 12 snapshots in 3 tasks.
  direct_run "$ref/series_1" vort.dat "$vort" '1\n4\n1\n' snapseries
  direct_run "$ref/series_2" vort.dat "$vort" '5\n8\n1\n' snapseries
  direct_run "$ref/series_3" vort.dat "$vort" '9\n12\n1\n' snapseries
fi

# The recipes of examples/, each file as users run it.
snapshots_sh=$(cat "$examples/snapshots.sh")
series_sh=$(cat "$examples/series.sh")
# What the greps of the failures show: the folder, then the program's message.
loop_error_example='runs/r2/meanslicer.err:meanslicer: open avgs.dat: No such file or directory'
snapshot_error_example="snap_0012/snappicker.err:snappicker: read vort.dat: unexpected end of file at byte $((11 * record)) (needed $((11 * record + 8))): vort.dat holds 11 records and snapshot 12 was asked for"

# --- Submissions: the snapshot array over 12 snapshots, its last three tasks on
# a series of 11, the series array over 12 and without vort.dat.

node_idle() { [ "$(sinfo -h -n ftnode -o %t 2> /dev/null)" = idle ]; }
wait_for "$(left)" "idle node" node_idle
cluster_up=$SECONDS

tasks=0
# submit DIR TASKS SCRIPT SBATCH_ARGS...: submits SCRIPT from DIR with the
# programs on the PATH; the job's id is left in $job.
submit() {
  local dir=$1 count=$2
  shift 2
  job=$(cd "$dir" && PATH="$bindir:$PATH" sbatch --parsable "$@")
  job=${job%%;*}
  job_ids+=("$job")
  tasks=$((tasks + count))
}
new_job_folder() { # DIR SCRIPT_NAME SCRIPT [VORT [link]]: VORT copied, or linked
  mkdir "$1"
  printf '%s\n' "$3" > "$1/$2"
  if [ "${5:-}" = link ]; then
    ln -s "$4" "$1/vort.dat"
  elif [ -n "${4:-}" ]; then
    cp "$4" "$1/vort.dat"
  fi
}

if in_part arrays; then
  array=$tmp/snapshots
  new_job_folder "$array" snapshots.sh "$snapshots_sh" "$vort"
  submit "$array" 12 snapshots.sh
  array_job=$job

  # On 11 records, with a file in the way of task 10's folder.
  array_short=$tmp/snapshots_short
  new_job_folder "$array_short" snapshots.sh "$snapshots_sh" "$short"
  touch "$array_short/snap_0010"
  submit "$array_short" 3 --array=10-12 snapshots.sh
  array_short_job=$job

  series_dir=$tmp/series
  new_job_folder "$series_dir" series.sh "$series_sh" "$vort" link
  submit "$series_dir" 3 series.sh
  series_job=$job

  series_empty=$tmp/series_empty
  new_job_folder "$series_empty" series.sh "$series_sh" "$empty" link
  submit "$series_empty" 3 series.sh
  series_empty_job=$job

  series_missing=$tmp/series_missing
  new_job_folder "$series_missing" series.sh "$series_sh"
  submit "$series_missing" 3 series.sh
  series_missing_job=$job
fi

# The statistics on a dask cluster inside one allocation, with Debian's Python
# (which has numpy, xarray and dask.distributed) as python3 and the package under
# test on its path: the recipe itself, the probe of its TLS and listeners, and
# a cluster whose workers lack the package.
mkdir "$tmp/python_bin"
ln -s /usr/bin/python3 "$tmp/python_bin/python3"
# submit_dask DIR PYTHONPATH CLIENT...: dask_cluster.sh submitted from DIR with
# CLIENT as its client; the job's id is left in $job.
submit_dask() {
  local dir=$1 path=$2
  shift 2
  job=$(cd "$dir" && PATH="$tmp/python_bin:$bindir:$PATH" PYTHONPATH="$path" \
    sbatch --parsable dask_cluster.sh "$@")
  job=${job%%;*}
  job_ids+=("$job")
  tasks=$((tasks + 1))
}
if in_part dask_stats; then
  stats_dir=$tmp/stats
  new_job_folder "$stats_dir" dask_cluster.sh "$(cat "$examples/dask_cluster.sh")" "$vort"
  cp "$examples/stats.py" "$stats_dir"
  submit_dask "$stats_dir" "$share" python3 stats.py
  stats_job=$job
fi

if in_part dask_tls; then
  probe_dir=$tmp/probe
  new_job_folder "$probe_dir" dask_cluster.sh "$(cat "$examples/dask_cluster.sh")"
  submit_dask "$probe_dir" "$share" python3 "$probe" check
  probe_job=$job
fi

if in_part dask_stats; then
  # The recipe without its vort.dat: the client fails, and so does the job.
  nodata_dir=$tmp/stats_no_data
  new_job_folder "$nodata_dir" dask_cluster.sh "$(cat "$examples/dask_cluster.sh")"
  cp "$examples/stats.py" "$nodata_dir"
  submit_dask "$nodata_dir" "$share" python3 stats.py
  nodata_job=$job
fi

# Without the package on the path, where Debian's Python has none of its own.
lacking_dir=$tmp/lacking
lacking_job=
if ! in_part dask_tls; then
  :
elif ! (cd / && /usr/bin/python3 -c 'import fieldtools' 2> /dev/null); then
  new_job_folder "$lacking_dir" dask_cluster.sh "$(cat "$examples/dask_cluster.sh")"
  submit_dask "$lacking_dir" "" python3 "$probe" wait
  lacking_job=$job
else
  echo "slurm: not tried: workers without fieldtools, as /usr/bin/python3 imports one"
fi

# --- While they run: the local recipes.

# same_outputs DIR DIRECT: DIR holds the same names as the direct run's folder
# DIRECT, and each file not a link the same bytes.
same_outputs() {
  local name
  [ "$(ls -A "$1")" = "$(ls -A "$2")" ] ||
    fail "$1 holds: $(ls -A "$1" | tr '\n' ' ')in place of: $(ls -A "$2" | tr '\n' ' ')"
  for name in $(ls -A "$2"); do
    [ -L "$2/$name" ] || cmp "$1/$name" "$2/$name" || fail "$1/$name differs from the direct run's"
  done
}
# links_to LINK TARGET: LINK is a symbolic link to TARGET.
links_to() {
  [ -L "$1" ] && [ "$(readlink "$1")" = "$2" ] || fail "$1 is not a link to $2"
}
# run_recipe DIR SCRIPT: runs the shell script SCRIPT in DIR with sh and the
# programs on the PATH; its status goes to $status, its output to DIR.stdout and
# DIR.stderr.
run_recipe() {
  status=0
  (cd "$1" && PATH="$bindir:$PATH" sh "$2") > "$1.stdout" 2> "$1.stderr" || status=$?
}

if in_part arrays; then
  # One run in its own folder: meanslicer's U with avgs.dat linked from run1/.
  one=$tmp/one_run
  mkdir -p "$one/run1"
  cp "$avgs" "$one/run1/avgs.dat"
  run_recipe "$one" "$runs_examples/one_run.sh"
  [ $status -eq 0 ] && [ ! -s "$one.stdout" ] && [ ! -s "$one.stderr" ] ||
    fail "the one-folder recipe ended with $status: $(cat "$one.stdout" "$one.stderr")"
  [ ! -s "$ref/U/meanslicer.err" ] || fail "the direct run of U failed: $(cat "$ref/U/meanslicer.err")"
  rm "$ref/U/meanslicer.err" # the recipe leaves standard error on the terminal
  same_outputs "$one/jobs/U" "$ref/U"
  links_to "$one/jobs/U/avgs.dat" ../../run1/avgs.dat
  cmp "$one/run1/avgs.dat" "$avgs" || fail "the one-folder recipe changed its avgs.dat"

  # The xargs loop over three folders: one with a blank in its name, one with
  # swapped blocks, one without avgs.dat, which must fail and be named.
  loop=$tmp/loop
  mkdir -p "$loop/runs/r1" "$loop/runs/r2" "$loop/runs/r 3"
  ln -s "$avgs" "$loop/runs/r1/avgs.dat"
  cp "$swapped" "$loop/runs/r 3/avgs.dat"
  run_recipe "$loop" "$runs_examples/loop.sh"
  [ $status -eq 123 ] || fail "the xargs loop ended with $status, not 123 for a failed run"
  [ ! -s "$loop.stdout" ] && [ ! -s "$loop.stderr" ] ||
    fail "the xargs loop wrote outside the folders: $(cat "$loop.stdout" "$loop.stderr")"
  same_outputs "$loop/runs/r1" "$ref/V"
  same_outputs "$loop/runs/r 3" "$ref/V_swapped"
  same_outputs "$loop/runs/r2" "$ref/V_missing"
  run_recipe "$loop" "$runs_examples/loop_errors.sh"
  [ "$(cat "$loop.stdout")" = "$loop_error_example" ] ||
    fail "loop_errors.sh shows \"$(cat "$loop.stdout")\", not \"$loop_error_example\""

  # The count of snapshots, on the sample series, a file and a link to it.
  for dir in "$array" "$series_dir"; do
    run_recipe "$dir" "$runs_examples/count_snapshots.sh"
    [ "$(cat "$dir.stdout")" = 12 ] || fail "count_snapshots.sh says $(cat "$dir.stdout") in $dir, not 12"
  done
fi

# --- The jobs' results.

jobs_done() { [ -f "$tmp/jobcomp.txt" ] && [ "$(wc -l < "$tmp/jobcomp.txt")" -ge $tasks ]; }
wait_for "$(left)" "end of all $tasks tasks" jobs_done
jobs_ended=$SECONDS

# task_states JOB: "task state exit-code" of each ended task of job array JOB.
task_states() {
  awk -v job="$1" '{
      split("", field)
      for (i = 1; i <= NF; i++) { eq = index($i, "="); field[substr($i, 1, eq - 1)] = substr($i, eq + 1) }
      if (field["ArrayJobId"] == job) print field["ArrayTaskId"], field["JobState"], field["ExitCode"]
    }' "$tmp/jobcomp.txt" | sort -n
}
# expect_states JOB TEXT
expect_states() {
  [ "$(task_states "$1")" = "$(printf "$2")" ] ||
    fail "job $1 ended as: $(task_states "$1" | tr '\n' ';') in place of: $(printf "$2" | tr '\n' ';')"
}
# expect_names DIR NAME...: DIR holds exactly these names.
expect_names() {
  local dir=$1
  shift
  [ "$(ls -A "$dir")" = "$(printf '%s\n' "$@" | sort)" ] ||
    fail "$dir holds: $(ls -A "$dir" | tr '\n' ' ')in place of: $*"
}
# no_slurm_output DIR JOB TASK...: the tasks' Slurm output files are empty.
no_slurm_output() {
  local dir=$1 job=$2 task
  shift 2
  for task in "$@"; do
    [ ! -s "$dir/slurm-${job}_$task.out" ] ||
      fail "task $task wrote to its Slurm output: $(cat "$dir/slurm-${job}_$task.out")"
  done
}

if in_part arrays; then
  # One task per snapshot.
  expect_states "$array_job" "$(for n in $(seq 12); do printf '%d COMPLETED 0:0\\n' "$n"; done)"
  expect_names "$array" snapshots.sh vort.dat \
    $(for n in $(seq 12); do printf 'snap_%04d slurm-%s_%d.out ' "$n" "$array_job" "$n"; done)
  no_slurm_output "$array" "$array_job" $(seq 12)
  for n in $(seq 12); do
    dir=$array/$(printf snap_%04d "$n")
    same_outputs "$dir" "$ref/snap_$n"
    links_to "$dir/vort.dat" ../vort.dat
  done
  cmp "$array/vort.dat" "$vort" || fail "the snapshot array changed its vort.dat"

  # Tasks 10 to 12 on 11 records: task 12 fails with its message in its folder;
  # task 10, whose folder cannot be made, stops there and says so in its Slurm
  # output, writing nothing beside the script.
  expect_states "$array_short_job" '10 FAILED 1:0\n11 COMPLETED 0:0\n12 FAILED 1:0\n'
  expect_names "$array_short" snapshots.sh vort.dat snap_0010 snap_0011 snap_0012 \
    "slurm-${array_short_job}_10.out" "slurm-${array_short_job}_11.out" \
    "slurm-${array_short_job}_12.out"
  [ ! -s "$array_short/snap_0010" ] || fail "task 10 wrote into the file in the way of its folder"
  grep -q "snap_0010" "$array_short/slurm-${array_short_job}_10.out" ||
    fail "task 10 does not name its folder in its Slurm output"
  no_slurm_output "$array_short" "$array_short_job" 11 12
  same_outputs "$array_short/snap_0011" "$ref/snap_11"
  same_outputs "$array_short/snap_0012" "$ref/snap_12_short"
  run_recipe "$array_short" "$examples/snapshot_errors.sh"
  [ "$(cat "$array_short.stdout")" = "$snapshot_error_example" ] ||
    fail "snapshot_errors.sh shows \"$(cat "$array_short.stdout")\", not \"$snapshot_error_example\""
  cmp "$array_short/vort.dat" "$short" || fail "the failed task changed its vort.dat"

  # The series without vort.dat: every task fails at its first step, and says so
  # in its Slurm output.
  expect_states "$series_missing_job" '1 FAILED 1:0\n2 FAILED 1:0\n3 FAILED 1:0\n'
  expect_names "$series_missing" series.sh "slurm-${series_missing_job}_1.out" \
    "slurm-${series_missing_job}_2.out" "slurm-${series_missing_job}_3.out"
  for k in 1 2 3; do
    grep -q "vort.dat.*No such file or directory" "$series_missing/slurm-${series_missing_job}_$k.out" ||
      fail "task $k of the series without vort.dat does not name it in its Slurm output"
  done

  # The series of no record: every task fails and says why in its Slurm output,
  # in place of finding nothing to do.
  expect_states "$series_empty_job" '1 FAILED 1:0\n2 FAILED 1:0\n3 FAILED 1:0\n'
  expect_names "$series_empty" series.sh vort.dat "slurm-${series_empty_job}_1.out" \
    "slurm-${series_empty_job}_2.out" "slurm-${series_empty_job}_3.out"
  for k in 1 2 3; do
    grep -q "vort.dat holds no whole record" "$series_empty/slurm-${series_empty_job}_$k.out" ||
      fail "task $k of the series of no record does not say so in its Slurm output"
  done

  # The series in three tasks, through a link to vort.dat: each range's files as the direct run's, each
  # snapshot as snappicker's, each time as snappicker printed it, and the direct
  # run's dialogue: the three prompts, the echo of the range and the summary.
  expect_states "$series_job" '1 COMPLETED 0:0\n2 COMPLETED 0:0\n3 COMPLETED 0:0\n'
  expect_names "$series_dir" series.sh vort.dat series_01 series_02 series_03 \
    "slurm-${series_job}_1.out" "slurm-${series_job}_2.out" "slurm-${series_job}_3.out"
  no_slurm_output "$series_dir" "$series_job" 1 2 3
  time_of() { sed -n 's/^ time = //p' "$ref/snap_$1/snappicker.out"; }
  for k in 1 2 3; do
    dir=$series_dir/series_0$k
    direct=$ref/series_$k
    first=$((4 * k - 3)) last=$((4 * k))
    range=$(seq $first $last)
    expect_names "$direct" vort.dat snapseries.out snapseries.err vort_times.dat \
      $(for n in $range; do printf 'vort_a_%05d.dat ' "$n"; done)
    [ ! -s "$direct/snapseries.err" ] ||
      fail "snapseries on range $k failed: $(cat "$direct/snapseries.err")"
    printf '%s\n' ' First snapshot?' ' Last snapshot?' ' Step?' \
      " You have selected 4 snapshots: $first to $last in steps of 1" \
      " Wrote 4 snapshots, $first to $last, times $(time_of $first) to $(time_of $last)" \
      > "$direct.dialogue"
    cmp "$direct/snapseries.out" "$direct.dialogue" ||
      fail "snapseries on range $k printed: $(cat "$direct/snapseries.out")"
    for n in $range; do
      printf ' %d %s\n' "$n" "$(time_of "$n")"
    done > "$direct.times"
    cmp "$direct/vort_times.dat" "$direct.times" ||
      fail "$direct/vort_times.dat is not the times snappicker printed: $(cat "$direct.times")"
    for n in $range; do
      cmp "$direct/$(printf vort_a_%05d.dat "$n")" "$ref/snap_$n/vort_a.dat" ||
        fail "snapshot $n of snapseries differs from snappicker's"
    done
    same_outputs "$dir" "$direct"
    links_to "$dir/vort.dat" ../vort.dat
  done
fi

if in_part dask_stats; then
  # The statistics on dask: one job, its stats.nc against numpy on the raw file.
  grep -q "JobId=$stats_job .*JobState=COMPLETED" "$tmp/jobcomp.txt" ||
    fail "the statistics job ended as: $(grep "JobId=$stats_job " "$tmp/jobcomp.txt")" \
      "$(cat "$stats_dir"/slurm-*.out "$stats_dir"/dask-*.log 2>/dev/null | tail -n 30)"
  PYTHONPATH=$share:$source_dir/tests/python /usr/bin/python3 - "$stats_dir/stats.nc" "$vort" <<'PY' ||
import sys
import numpy as np
import xarray as xr
from stats_reference import mean_rms_close, reference
stats = xr.open_dataset(sys.argv[1]).load()
raw = np.fromfile(sys.argv[2], "<f8").reshape(-1, 1 + 1024 * 1024)
assert stats.sizes["time"] == len(raw), dict(stats.sizes)
assert np.array_equal(stats.time.values.view("u8"), raw[:, 0].view("u8"))
for r in range(len(raw)):
    low, high, peak = (expected := reference(raw[r, 1:]))[:3]
    assert stats["min"].values[r].view("u8") == low.view("u8"), r
    assert stats["max"].values[r].view("u8") == high.view("u8"), r
    assert (int(stats.i[r]), int(stats.j[r])) == (peak % 1024 + 1, peak // 1024 + 1), r
    assert mean_rms_close(float(stats["mean"][r]), float(stats["rms"][r]), expected), r
PY
    fail "the statistics computed under Slurm differ from numpy's"
  expect_names "$stats_dir" dask_cluster.sh stats.py vort.dat stats.nc dask-scheduler.log \
    dask-workers.log "slurm-$stats_job.out"
  [ ! -s "$stats_dir/slurm-$stats_job.out" ] ||
    fail "the statistics job wrote to its Slurm output: $(cat "$stats_dir/slurm-$stats_job.out")"
fi

if in_part dask_tls; then
  # The probe: its checks passed, and the certificate went with the job.
  grep -q "JobId=$probe_job .*JobState=COMPLETED" "$tmp/jobcomp.txt" ||
    fail "the probe of the dask cluster ended as: $(grep "JobId=$probe_job " "$tmp/jobcomp.txt")" \
      "$(cat "$probe_dir"/slurm-*.out)" "$(tail -n 5 "$probe_dir"/dask-*.log 2> /dev/null)"
  grep -q "^tls_probe: .* listeners of the job: " \
    "$probe_dir/slurm-$probe_job.out" || fail "the probe did not run: $(cat "$probe_dir/slurm-$probe_job.out")"
  expect_names "$probe_dir" dask_cluster.sh dask-scheduler.log dask-workers.log "slurm-$probe_job.out"
fi

if in_part dask_stats; then
  # The recipe without vort.dat: the job fails, with the client's message.
  grep -q "JobId=$nodata_job .*JobState=FAILED" "$tmp/jobcomp.txt" ||
    fail "the statistics job without vort.dat ended as: $(grep "JobId=$nodata_job " "$tmp/jobcomp.txt")"
  grep -q "vort.dat" "$nodata_dir/slurm-$nodata_job.out" ||
    fail "the statistics job without vort.dat does not name it: $(cat "$nodata_dir/slurm-$nodata_job.out")"
  expect_names "$nodata_dir" dask_cluster.sh stats.py dask-scheduler.log dask-workers.log \
    "slurm-$nodata_job.out"
fi

# Workers without the package: the job fails at their start, within a minute,
# and says why in its Slurm output.
if [ -n "$lacking_job" ]; then
  line=$(grep "JobId=$lacking_job " "$tmp/jobcomp.txt")
  [[ $line == *JobState=FAILED* ]] || fail "the job of workers without fieldtools ended as: $line"
  start=$(date -d "$(sed 's/.*StartTime=\([^ ]*\).*/\1/' <<< "$line")" +%s)
  end=$(date -d "$(sed 's/.*EndTime=\([^ ]*\).*/\1/' <<< "$line")" +%s)
  [ $((end - start)) -lt 60 ] || fail "the job of workers without fieldtools took $((end - start)) s"
  grep -q "ModuleNotFoundError: No module named 'fieldtools'" "$lacking_dir/slurm-$lacking_job.out" ||
    fail "the job of workers without fieldtools does not say so: $(cat "$lacking_dir/slurm-$lacking_job.out")"
  expect_names "$lacking_dir" dask_cluster.sh dask-scheduler.log dask-workers.log \
    "slurm-$lacking_job.out"
fi

echo "slurm $part: passed in $((SECONDS - started)) s: cluster up after $((cluster_up - started)) s," \
  "its $tasks tasks done $((jobs_ended - cluster_up)) s later"
