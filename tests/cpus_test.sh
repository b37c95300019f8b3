#!/usr/bin/env bash
# tests/cpus.cmake under taskset: the resource file it writes lists each CPU
# of the affinity by number, a single CPU, a list and a range alike, one slot each,
# and on fewer CPUs than a test may ask for, enough slots on each for that test.
# Then tests/on_one_cpu.sh: a command runs on the CPU CTest gave the test, or on
# one of the process's CPUs when that is none of them.
#
#   cpus_test.sh CMAKE CPUS_CMAKE ON_ONE_CPU_SH
set -euo pipefail
cmake=$1 script=$2 on_one_cpu=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mapfile -t mine < <(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ for (c = $1; c <= ($2 == "" ? $1 : $2); c++) print c }')
# check CPULIST MOST EXPECTED: the file written under taskset -c CPULIST, where a
# test asks for at most MOST CPUs, is EXPECTED, its list of {"id", "slots"}.
check() {
  taskset -c "$1" "$cmake" -DFIELDTOOLS_CPUS_FILE="$tmp/cpus.json" -DFIELDTOOLS_CPUS_MOST="$2" \
    -P "$script"
  local want="{\"version\": {\"major\": 1, \"minor\": 0}, \"local\": [{\"cpus\": [$3]}]}"
  if [ "$(cat "$tmp/cpus.json")" != "$want" ]; then
    echo "FAILED: under taskset -c $1 (most $2): $(cat "$tmp/cpus.json"), not $want" >&2
    exit 1
  fi
  echo "taskset -c $1, most $2: $3"
}
a=${mine[0]}
check "$a" 1 "{\"id\": \"$a\", \"slots\": 1}"
check "$a" 2 "{\"id\": \"$a\", \"slots\": 2}"
check "$a" 3 "{\"id\": \"$a\", \"slots\": 3}"
if [ ${#mine[@]} -ge 3 ]; then
  b=${mine[1]} c=${mine[2]}
  check "$a,$c" 2 "{\"id\": \"$a\", \"slots\": 1}, {\"id\": \"$c\", \"slots\": 1}"
  check "$a,$c" 3 "{\"id\": \"$a\", \"slots\": 2}, {\"id\": \"$c\", \"slots\": 2}"
  if [ $((b + 1)) -eq "$c" ] && [ $((a + 1)) -eq "$b" ]; then
    check "$a-$c" 2 "{\"id\": \"$a\", \"slots\": 1}, {\"id\": \"$b\", \"slots\": 1}, {\"id\": \"$c\", \"slots\": 1}"
  fi
fi
[ -z "$(find "$tmp" -name 'cpus.json.*')" ] || { echo "FAILED: a scratch file is left" >&2; exit 1; }

# on_cpu GIVEN: the CPUs on_one_cpu.sh runs a command on, given GIVEN by CTest.
on_cpu() {
  CTEST_RESOURCE_GROUP_0_CPUS=$1 sh "$on_one_cpu" sh -c 'taskset -pc $$' | sed 's/.*: //'
}
last=${mine[${#mine[@]} - 1]}
[ "$(on_cpu "id:$last,slots:1")" = "$last" ] ||
  { echo "FAILED: given CPU $last, on_one_cpu.sh ran on $(on_cpu "id:$last,slots:1")" >&2; exit 1; }
for given in "id:9999,slots:1" ""; do
  got=$(on_cpu "$given")
  printf '%s\n' "${mine[@]}" | grep -qx "$got" ||
    { echo "FAILED: given \"$given\", on_one_cpu.sh ran on $got, none of ${mine[*]}" >&2; exit 1; }
done
echo "on_one_cpu.sh: on CPU $last as given; on one of its own otherwise"
