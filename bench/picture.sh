#!/usr/bin/env bash
# One picture, `python3 -m fieldtools picture vort.dat N out.png`, of snapshot 6
# of the sample run's vort.dat (12 records) and of a field of noise (the
# costliest to compress), against the floor of starting Python with the
# modules it cannot draw without, `python3 -c "import numpy, matplotlib"`, all
# in turn (their order reversed every other round) in ROUNDS rounds (20 unless
# set): the medians of the wall times, of the ratio in each round, and of the
# picture's CPU seconds (user + system) over its wall seconds. BEFORE names the
# share/ folder of another version of the package, timed in the same rounds.
#
#   bench/picture.sh [SHARE] [DIR]
#
# SHARE is the folder that holds the package (by default this tree's share/);
# DIR holds the inputs and outputs (by default a new folder in ${TMPDIR:-/tmp}).
# The package is timed from a copy compiled with `python3 -m compileall`, as
# an install leaves it: with PYTHONDONTWRITEBYTECODE set (as on some machines)
# every run would compile it again. Run it on the CPUs the timing should have
# (taskset -c 0-11 bench/picture.sh). The load is printed at the start and at
# the end; timings are reported, never tested.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
share=$(realpath "${1:-$src/share}")
work=$(mktemp -d "${2:-${TMPDIR:-/tmp}}/fieldtools-picture.XXXXXX")
trap 'rm -rf "$work"' EXIT
python=/usr/bin/python3
"$python" -c 'import numpy' 2> /dev/null || python=python3
build=${FIELDTOOLS_BUILD:-$src/build/dev}
"$build/sample_run" "$work" > /dev/null # vort.dat of 12 records
"$python" -c 'import sys, numpy as np
field = np.random.default_rng(1).standard_normal((1024, 1024))
open(sys.argv[1], "wb").write(np.array([0.5]).tobytes() + field.tobytes())' "$work/noise.dat"

# compiled NAME FOLDER: a copy of the package in FOLDER, byte-compiled, in $work/NAME.
compiled() {
  mkdir "$work/$1"
  cp -r "$2/fieldtools" "$work/$1/"
  "$python" -m compileall -q "$work/$1" > /dev/null
}
compiled now "$share"
versions=(now)
if [ -n "${BEFORE:-}" ]; then
  compiled before "$(realpath "$BEFORE")"
  versions+=(before)
fi

echo "load at the start: $(cut -d ' ' -f 1-3 /proc/loadavg), $(nproc) CPUs"
(cd "$work" && "$python" - "${ROUNDS:-20}" "$python" "${versions[@]}") <<'PY'
import os, statistics, subprocess, sys, time

rounds, python, versions = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
floor = [python, "-c", "import numpy, matplotlib"]
commands = {"floor": (floor, None)}
for v in versions:
    for series, n in (("vort.dat", "6"), ("noise.dat", "1")):
        commands[v, series] = ([python, "-m", "fieldtools", "picture", series, n, f"{v}.png"],
                               os.path.abspath(v))


def run(argv, path):  # wall and CPU seconds of one run
    env = dict(os.environ)
    if path is not None:
        env["PYTHONPATH"] = path
    start = time.perf_counter()
    child = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit(f"{' '.join(argv)}: status {child.returncode}")
    return wall, usage.ru_utime + usage.ru_stime


times = {name: [] for name in commands}
names = list(commands)
for r in range(rounds):
    for name in names if r % 2 == 0 else names[::-1]:
        times[name].append(run(*commands[name]))
median = statistics.median
floor_wall = median(w for w, _ in times["floor"])
print(f"floor (import numpy, matplotlib): wall {1000 * floor_wall:.0f} ms")
for series in ("vort.dat", "noise.dat"):
    for v in versions:
        walls = [w for w, _ in times[v, series]]
        ratios = [w / f for (w, _), (f, _) in zip(times[v, series], times["floor"])]
        cpu = [c / w for w, c in times[v, series]]
        print(f"picture of {series} ({v}): wall {1000 * median(walls):.0f} ms, "
              f"{median(walls) / floor_wall:.2f} x the floor's median; per round "
              f"{median(ratios):.2f} ({min(ratios):.2f}-{max(ratios):.2f}); "
              f"CPU/wall {median(cpu):.2f}")
    if "before" in versions:
        ratios = [n / b for (n, _), (b, _) in zip(times["now", series], times["before", series])]
        print(f"  now / before, per round: {median(ratios):.2f} "
              f"({min(ratios):.2f}-{max(ratios):.2f})")
PY
echo "load at the end: $(cut -d ' ' -f 1-3 /proc/loadavg)"
