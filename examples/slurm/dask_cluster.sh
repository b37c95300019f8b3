#!/bin/bash
#SBATCH --ntasks=2
#SBATCH --cpus-per-task=1
# A dask cluster inside this allocation (a scheduler, and one worker a task)
# that runs the command given after the script's name as its client:
#   sbatch dask_cluster.sh python3 stats.py
# Every connection is TLS with a certificate made for this job alone; the
# client finds the scheduler in $DASK_SCHEDULER_FILE and the certificate in
# the folder $DASK_TLS_DIR (ca.pem, cert.pem, key.pem), and ends the cluster
# with client.shutdown() when it is done (after a client that succeeded without it,
# the cluster is stopped 10 s later; after one that failed, at once).
# A worker that cannot import fieldtools stops at its start, and so does the
# job, with the message in its output.
set -euo pipefail

# The job's folder must be on a file system that the nodes share; the
# certificate folder in it is for the user alone (700) and goes with the job.
tls=$PWD/dask-tls-$SLURM_JOB_ID
sched=$tls/scheduler.json
umask 077
mkdir "$tls"
trap 'rm -rf "$tls"' EXIT
trap 'exit 1' TERM INT HUP
# A certificate authority of this job, which signs the one certificate that the
# scheduler, the workers and the client each show and ask of the others; its
# key is deleted once it has signed, so that nothing else can join.
curve=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${curve[@]}" -keyout "$tls/ca.key" -out "$tls/ca.pem" -days 30 \
  -subj "/CN=dask job $SLURM_JOB_ID" -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign 2> /dev/null
printf '%s\n' basicConstraints=critical,CA:FALSE keyUsage=critical,digitalSignature \
  extendedKeyUsage=serverAuth,clientAuth subjectKeyIdentifier=hash \
  authorityKeyIdentifier=keyid > "$tls/ext.cnf"
openssl req -new "${curve[@]}" -keyout "$tls/key.pem" -subj "/CN=dask job $SLURM_JOB_ID" \
  2> /dev/null |
  openssl x509 -req -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -set_serial "0x$(openssl rand -hex 16)" \
    -days 30 -extfile "$tls/ext.cnf" -out "$tls/cert.pem" 2> /dev/null
rm "$tls/ca.key" "$tls/ext.cnf"
certs=(--tls-ca-file "$tls/ca.pem" --tls-cert "$tls/cert.pem" --tls-key "$tls/key.pem")

# Each task listens on the address of its node's name (give --interface ib0 in
# place of --host for another network); the dashboards on 127.0.0.1 only.
# The scheduler shares the CPUs of the workers (--overlap): it does little.
on_node='exec "$@" --host "$(hostname)"'
srun --ntasks=1 --overlap bash -c "$on_node" sh dask scheduler --protocol tls "${certs[@]}" \
  --port 0 --dashboard-address 127.0.0.1:8787 --scheduler-file "$sched" \
  > dask-scheduler.log 2>&1 &
scheduler=$!
srun --ntasks="$SLURM_NTASKS" bash -c "$on_node" sh dask worker "${certs[@]}" \
  --scheduler-file "$sched" --nthreads 1 --no-dashboard --dashboard-address 127.0.0.1:0 \
  --preload fieldtools > dask-workers.log 2>&1 &
workers=$!

# cluster_failed: a step of the cluster ended before the client; its lines of
# error, each once, go to the job's output, and the job fails.
cluster_failed() {
  local log
  [ -z "${client:-}" ] || kill "$client" 2> /dev/null || true
  echo "dask_cluster.sh: the dask cluster ended before its client:" >&2
  for log in dask-scheduler.log dask-workers.log; do
    grep -E '^(srun: error|[A-Za-z_.]*(Error|Exception)\b)' "$log" | awk '!seen[$0]++' |
      sed "s|^|$log: |" >&2 || true
  done
  exit 1
}
running() { kill -0 "$1" 2> /dev/null; }

for _ in $(seq 600); do
  [ -s "$sched" ] && break
  running "$scheduler" && running "$workers" || cluster_failed
  sleep 0.2
done
[ -s "$sched" ] || { echo "dask_cluster.sh: no dask scheduler after 120 s: see dask-scheduler.log" >&2; exit 1; }

DASK_SCHEDULER_FILE=$sched DASK_TLS_DIR=$tls "$@" &
client=$!
# The first of the three to end: a step that fails before the client ends the job.
first=0
wait -n || first=$?
if [ "$first" -ne 0 ] && running "$client"; then cluster_failed; fi
status=0
wait "$client" || status=$?
# The client is done: the cluster ends with it, by the client's shutdown once
# it succeeded (given 10 s), at once after a failure, which called none.
for _ in $(seq 50); do
  [ "$status" -eq 0 ] || break
  running "$scheduler" || running "$workers" || break
  sleep 0.2
done
kill "$scheduler" "$workers" 2> /dev/null || true
wait
exit "$status"
