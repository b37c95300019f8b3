#!/usr/bin/env bash
# Builds the Debian package and tests it as a user gets it: lintian finds no error
# or warning, apt installs it with what it depends on, every program runs from PATH
# on a sample run with nothing of the build on any path and writes what the build's
# own program writes, `man` finds the pages, the manual is in /usr/share/doc, Debian's
# python3 imports the package and xarray lists its engine, the command fieldtools runs
# with Debian's python3 whatever python3 comes first on the PATH; then the package is
# purged and no file of it may be left.
#
#   tests/package_test.sh        (as root, from anywhere in the sources)
#
# It installs into the system: run it on a machine of your own or in CI.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
build=$src/build/release
started=$SECONDS

fail() {
  echo "package test: FAILED: $*" >&2
  exit 1
}
[ "$(id -u)" = 0 ] || fail "apt-get install needs root"

version=$(cat VERSION)
arch=$(dpkg --print-architecture)
deb=$build/fieldtools_${version}_${arch}.deb
rm -f "$deb"
cmake --workflow --preset package > "$build.package.log" 2>&1 ||
  { tail -n 30 "$build.package.log"; fail "cmake --workflow --preset package"; }
[ -f "$deb" ] || fail "no $deb"

# What the package depends on: the C library (the C++ runtime is linked in), the
# Python and numpy of the package; this machine may have them all, so apt alone
# would not notice one left out.
depends=$(dpkg-deb -f "$deb" Depends)
for needed in 'libc6 (>= ' 'python3,' 'python3-numpy'; do
  [[ ", $depends," == *", $needed"* ]] || fail "Depends lacks $needed: $depends"
done
[[ "$depends" != *libstdc++* && "$depends" != *libgcc* ]] ||
  fail "Depends names the C++ runtime, which the release build links in: $depends"
[[ "$(dpkg-deb -f "$deb" Recommends)" == *python3-xarray* ]] || fail "xarray is not recommended"

# lintian's tags of severity error or warning fail the test; the warnings the
# package keeps are overridden in it, each with its reason.
tags=$(lintian --fail-on error,warning --display-info "$deb" 2>&1) ||
  { echo "$tags"; fail "lintian on $deb"; }
echo "package test: lintian: $(grep -c '^[EW]:' <<< "$tags" || true) errors and warnings," \
  "$(grep -c '^I:' <<< "$tags" || true) notes"

export DEBIAN_FRONTEND=noninteractive
if dpkg -s fieldtools > /dev/null 2>&1; then apt-get purge -y -q fieldtools > /dev/null; fi
# ours: those of the paths on standard input that are there, but folders that other
# packages hold.
ours() {
  local path
  while IFS= read -r path; do
    [ "$path" = /. ] && continue
    if [ -e "$path" ] || [ -L "$path" ]; then
      if [ -d "$path" ] && [ ! -L "$path" ] && dpkg -S "$path" > /dev/null 2>&1; then continue; fi
      echo "$path"
    fi
  done
}
# Nothing of the package may be there before it is installed: what is there after the
# purge is then the package's.
before=$(dpkg-deb -c "$deb" | sed -n 's|^.* \./\(.*[^/]\)/*$|/\1|p' | ours)
[ -z "$before" ] || fail "there before the install (remove them first): $before"
# Nor anything of its name in Debian's Python: the build stages the package and
# writes nothing into the system, and Python must find the package's own metadata.
strays=$(compgen -G '/usr/lib/python3/dist-packages/fieldtools*' || true)
[ -z "$strays" ] || fail "there before the install, written by the build or left over: $strays"
# The package holds the metadata that names the version and the xarray engine.
info=./usr/lib/python3/dist-packages/fieldtools-$version.dist-info
dpkg-deb --fsys-tarfile "$deb" | tar -xO "$info/entry_points.txt" |
  grep -qx 'fieldtools = fieldtools.backend:FieldtoolsBackendEntrypoint' ||
  fail "the package has no $info/entry_points.txt naming the xarray engine"
dpkg-deb --fsys-tarfile "$deb" | tar -xO "$info/METADATA" | grep -qx "Version: $version" ||
  fail "the package's $info/METADATA does not give version $version"
# It carries the manual, the Sphinx site, with its pages and the example's picture.
# (The listing is read whole: a grep that stops at its first match would end
# dpkg-deb by SIGPIPE, which pipefail counts as the listing's failure.)
listing=$(dpkg-deb -c "$deb")
for page in index.html api.html example.html; do
  grep -q " \./usr/share/doc/fieldtools/html/$page\$" <<< "$listing" ||
    fail "the package has no /usr/share/doc/fieldtools/html/$page"
done
grep -q ' \./usr/share/doc/fieldtools/html/_images/.*\.png$' <<< "$listing" ||
  fail "the package's manual has no picture of its example"
apt-get install -y -q "$deb" > "$build.apt.log" 2>&1 ||
  { tail -n 30 "$build.apt.log"; fail "apt-get install $deb"; }
dpkg-query -W -f='${Status} ${Version}\n' fieldtools | grep -qx "install ok installed $version" ||
  fail "dpkg does not list fieldtools $version as installed"
dpkg -L fieldtools > "$build.files"

work=$(mktemp -d)
# A test that stops early leaves the system as it found it.
trap 'rm -rf "$work"; if [ -n "${purge:-}" ]; then apt-get purge -y -q fieldtools > /dev/null; fi' EXIT
purge=yes
mkdir "$work/sample"
"$build/sample_run" "$work/sample" > /dev/null
mkdir "$work/home"
# user CMD...: CMD in an environment with nothing of the build or of the user's own
# tools on any path: Debian's system PATH, a home of its own, no Python settings.
user() {
  env -i HOME="$work/home" LANG=C.UTF-8 PATH=/usr/local/bin:/usr/bin:/bin "$@"
}
[ "$(user sh -c 'command -v meanslicer')" = /usr/bin/meanslicer ] ||
  fail "meanslicer on PATH is $(user sh -c 'command -v meanslicer')"

# in_both NAME INPUTS ANSWERS OUTPUTS...: runs NAME from PATH in a fresh folder that
# links INPUTS of the sample run, with ANSWERS on standard input, and the build's own
# NAME the same way; each OUTPUT must be written, and byte for byte as the build's.
in_both() {
  local name=$1 inputs=$2 answers=$3
  shift 3
  local mine=$work/$name theirs=$work/$name.build f
  mkdir "$mine" "$theirs"
  for f in $inputs; do ln -s "$work/sample/$f" "$mine/$f"; ln -s "$work/sample/$f" "$theirs/$f"; done
  (cd "$mine" && printf "$answers" | user "$name" > stdout.txt 2> stderr.txt) ||
    fail "$name from PATH: status $?: $(cat "$mine/stderr.txt")"
  (cd "$theirs" && printf "$answers" | "$build/$name" > stdout.txt 2> stderr.txt) ||
    fail "the build's $name: status $?"
  for f in stdout.txt "$@"; do
    [ -s "$mine/$f" ] || fail "$name from PATH wrote no $f"
    cmp -s "$mine/$f" "$theirs/$f" || fail "$name from PATH: $f differs from the build's"
  done
  echo "package test: $name from PATH wrote $*"
}
in_both meanslicer avgs.dat '2\n' avg.raw avg_xy.dat avg_xz.dat avg_yz.dat fort.33
in_both fieldslicer rho.dat 'rho.dat\n1\n' rho_xy.dat rho_xz.dat rho_yz.dat
in_both snappicker vort.dat '6\n' vort_a.dat
in_both snapseries vort.dat '1\n12\n1\n' vort_a_00001.dat vort_a_00012.dat vort_times.dat
in_both fielddescribe 'vort.dat avgs.dat' '' vort.xmf avgs.xmf

# The installed gnuplot script draws a cut of the installed meanslicer's.
(cd "$work/meanslicer" &&
  user gnuplot -e "file='avg_xy.dat'; out='avg_xy.png'" /usr/share/fieldtools/plane.gp 2> gnuplot.txt) ||
  fail "plane.gp: $(cat "$work/meanslicer/gnuplot.txt")"
[ -s "$work/meanslicer/avg_xy.png" ] || fail "plane.gp drew no avg_xy.png"

page=$(cd "$work" && user man -w snapseries) || fail "man -w snapseries"
[ "$page" = /usr/share/man/man1/snapseries.1.gz ] || fail "man -w snapseries gives $page"
(cd "$work" && user man -P cat snapseries 2> /dev/null | grep -q "fieldtools $version") ||
  fail "man snapseries does not show version $version"

# Debian's python3 imports the package from dist-packages, of this version, with the
# metadata that names its version and its xarray engine; it reads what meanslicer wrote.
python_check=$(cd "$work/meanslicer" && user /usr/bin/python3 -c '
import importlib.metadata, fieldtools, xarray
print(fieldtools.__file__, fieldtools.__version__, importlib.metadata.version("fieldtools"),
      "fieldtools" in xarray.backends.list_engines(), fieldtools.load_plane("avg_xy.dat").shape)
') || fail "/usr/bin/python3: import fieldtools"
expected="/usr/lib/python3/dist-packages/fieldtools/__init__.py $version $version True (64, 128)"
[ "$python_check" = "$expected" ] ||
  fail "/usr/bin/python3: file, version, metadata version, engine listed, shape: $python_check, not $expected"
engines=$(cd "$work" && user python3 -c 'import xarray; print(xarray.backends.list_engines())')
[[ "$engines" == *"'fieldtools'"* ]] || fail "xarray's engines do not list fieldtools: $engines"
echo "package test: man, python3 and xarray find the installed pages, package and engine"

# The command: Debian's python3 in its #! line, so that it runs with another python3
# first on the PATH (one that fails, here).
[ "$(head -n 1 /usr/bin/fieldtools)" = '#!/usr/bin/python3' ] ||
  fail "/usr/bin/fieldtools begins with $(head -n 1 /usr/bin/fieldtools)"
mkdir "$work/not_python"
printf '#!/bin/sh\necho not this python3 >&2\nexit 97\n' > "$work/not_python/python3"
chmod +x "$work/not_python/python3"
(cd "$work/sample" && env -i HOME="$work/home" LANG=C.UTF-8 PATH="$work/not_python:/usr/bin:/bin" \
  fieldtools stats vort.dat > "$work/stats.txt" 2> "$work/stats.err") ||
  fail "fieldtools stats: status $?: $(cat "$work/stats.err")"
[ "$(grep -vc '^#' "$work/stats.txt")" = 12 ] || fail "fieldtools stats: $(cat "$work/stats.txt")"
echo "package test: fieldtools runs with /usr/bin/python3 behind another python3"

purge=""
apt-get purge -y -q fieldtools > "$build.apt.log" 2>&1 ||
  { tail -n 30 "$build.apt.log"; fail "apt-get purge fieldtools"; }
# Every path the package held must be gone, but a folder that another package holds.
left=$(ours < "$build.files")
[ -z "$left" ] || fail "left after the purge: $left"
echo "package test: passed in $((SECONDS - started)) s: $(stat -c %s "$deb") bytes," \
  "$(grep -c . "$build.files") paths, none left after the purge"
