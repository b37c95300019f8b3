# Shared set-up of the gnuplot checks, sourced by reads_values.sh and
# pictures.sh with the arguments CMAKE BUILD_DIR DATADIR: installs the build in
# BUILD_DIR into a scratch prefix, so that the scripts are run as a user runs
# them, from another working directory ($work, the current one), with the
# installed scripts in $share; exits 77 (reported as skipped) when gnuplot is
# not installed. Gives fail, check, gp, is_png and finish.

if ! command -v gnuplot >/dev/null; then
  echo "gnuplot not found: install gnuplot-nox"
  exit 77
fi
if [ $# -ne 3 ]; then
  echo "usage: $(basename "$0") CMAKE BUILD_DIR DATADIR" >&2
  exit 2
fi
cmake=$1
build=$2
datadir=$3

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$cmake" --install "$build" --prefix "$tmp/prefix" > /dev/null
share=$tmp/prefix/$datadir/fieldtools
work=$tmp/work
mkdir -p "$work"
cd "$work"

# Failures are counted in a file, as checks also fail inside $(...).
: > "$tmp/failures"
fail() {
  echo "FAILED: $*" >&2
  echo "$*" >> "$tmp/failures"
}

# check WHAT EXPECTED GOT: compares two texts line by line.
check() {
  if [ "$2" != "$3" ]; then
    fail "$1"
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") | sed 's/^/  /' >&2 || true
  fi
}

# gp ARGS...: runs gnuplot with its prints on standard output; any message on
# standard error (a warning too) is a failure.
gp() {
  local err=$tmp/stderr
  if ! gnuplot -e "set print '-'" "$@" 2> "$err" || [ -s "$err" ]; then
    fail "gnuplot $*"
    sed 's/^/  /' "$err" >&2
  fi
}

is_png() {
  [ -s "$1" ] && [ "$(head -c 8 "$1" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ]
}

# finish WHAT: the end of a check script: its status from the failures counted.
finish() {
  local failures
  failures=$(wc -l < "$tmp/failures")
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "$1"
}
