#!/bin/sh
# Runs a command on one of the CPUs this process may use, as a one-CPU machine
# would: the one CTest gave the test (CTEST_RESOURCE_GROUP_0_CPUS, id:CPU,slots:1,
# from the cpus.json of the test presets), or else the one its process number picks,
# so that tests run side by side are spread over the CPUs instead of all sharing the
# first.
cpus=$(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ for (c = $1; c <= ($2 == "" ? $1 : $2); c++) print c }')
given=$(printf '%s\n' "${CTEST_RESOURCE_GROUP_0_CPUS-}" | sed -n 's/^id:\([0-9]*\),.*/\1/p')
if [ -n "$given" ] && printf '%s\n' "$cpus" | grep -qx "$given"; then
  exec taskset -c "$given" "$@"
fi
count=$(printf '%s\n' "$cpus" | wc -l)
cpu=$(printf '%s\n' "$cpus" | sed -n "$(($$ % count + 1))p")
exec taskset -c "$cpu" "$@"
