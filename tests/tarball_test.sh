#!/usr/bin/env bash
# Builds the source tarball and runs the README's two commands in it, unpacked in an
# empty folder, with no network: the tarball must hold every file the build needs
# and the build must fetch nothing.
#
#   tests/tarball_test.sh        (as root, for unshare -n; from anywhere in the sources)
#
# Where the sources are a git checkout the tarball must hold exactly the files git
# tracks, so that nothing a developer left lying about is released. As in CI, a
# test skipped for a missing tool fails.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
build=$src/build/release
started=$SECONDS

fail() {
  echo "tarball test: FAILED: $*" >&2
  exit 1
}
[ "$(id -u)" = 0 ] || fail "unshare -n needs root"

version=$(cat VERSION)
tarball=$build/fieldtools-$version.tar.gz
rm -f "$tarball"
{ cmake --preset package && cpack --preset source; } > "$build.source.log" 2>&1 ||
  { tail -n 30 "$build.source.log"; fail "cpack --preset source"; }
[ -f "$tarball" ] || fail "no $tarball"

if git rev-parse --is-inside-work-tree > /dev/null 2>&1; then
  diff <(git ls-files | sort) <(tar -tzf "$tarball" | grep -v '/$' | sed "s|^fieldtools-$version/||" | sort) \
    > "$build.source.diff" || { cat "$build.source.diff"; fail "the tarball (>) is not what git tracks (<)"; }
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tar -xzf "$tarball" -C "$work"
tree=$work/fieldtools-$version
# The commands as the README gives them, in its first block of shell commands.
mapfile -t commands < <(sed -n '/^```sh$/,/^```$/p' README.md | sed -n 's/^\(cmake --workflow --preset [a-z]*\).*/\1/p' | head -n 2)
[ "${commands[*]}" = "cmake --workflow --preset demo cmake --workflow --preset test" ] ||
  fail "the README's first commands are not the demo and the test workflows: ${commands[*]}"
# A network namespace of its own: nothing outside can be reached. The Slurm test's
# cluster talks over 127.0.0.1, on the loopback; Slurm's daemons and ParaView's MPI
# also want an interface such as a configured host has, which a pair of virtual
# ends gives, linked to nothing else, at 192.0.2.1 (a block kept for documentation).
log=$work/commands.log
if ! unshare -n bash -ec 'ip link set lo up; ip link add v0 type veth peer name v1
    ip addr add 192.0.2.1/24 dev v0; ip link set v1 up; ip link set v0 up; cd "$1"; shift
    if (exec 3<> /dev/tcp/1.1.1.1/80) 2> /dev/null; then echo "the network is reachable"; exit 1; fi
    for c; do echo "tarball test: $c"; $c; done' bash "$tree" "${commands[@]}" > "$log" 2>&1; then
  tail -n 40 "$log"
  fail "the README's commands in the unpacked tarball"
fi
if grep -q 'Skipped' "$log"; then
  grep 'Skipped' "$log"
  fail "tests were skipped in the unpacked tarball"
fi
grep -E '^demo: all|tests passed' "$log" | sed 's/^/tarball test: /'
echo "tarball test: passed in $((SECONDS - started)) s: $(stat -c %s "$tarball") bytes," \
  "$(tar -tzf "$tarball" | grep -vc '/$') files"
