#!/usr/bin/env bash
# Runs the programs under valgrind's memcheck on small run directories, on
# their normal paths, on failure paths and on runs ended by a signal, and fails on
# any memory error or leak.
# Usage: tests/valgrind.sh [build directory holding the programs, default build/dev]
set -euo pipefail
bin=$(cd "${1:-build/dev}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# A 4096-byte pattern of fixed pseudo-random bytes (bash's generator with a fixed
# seed), so the fields hold every kind of double: normal, subnormal, NaN, infinite.
RANDOM=42
pattern=''
for ((k = 0; k < 4096; ++k)); do pattern+=$(printf '\\%03o' $((RANDOM % 256))); done
printf "$pattern" > pattern
repeat() {  # repeat COUNT: the pattern COUNT times on standard output
  for ((k = 0; k < $1; ++k)); do cat pattern; done
}
repeat 1024 > field3d  # 128 x 64 x 64 doubles
repeat 2048 > field2d  # 1024 x 1024 doubles
head -c 8 pattern > header
cat header field3d header field3d > avgs.dat  # two headed blocks
cat header field2d header field2d > vort.dat  # two records
cp field3d field.bin

failures=0
# check STATUS PROGRAM ANSWERS: runs PROGRAM in the directory with ANSWERS on
# standard input and expects exit status STATUS and no valgrind error.
check() {
  local want=$1 program=$2 answers=$3 status=0
  printf '%s' "$answers" | valgrind --quiet --error-exitcode=99 --leak-check=full \
    "$bin/$program" > out.txt 2> err.txt || status=$?
  if [ "$status" -ne "$want" ]; then
    echo "valgrind: $program with answers '${answers//$'\n'/ }': status $status, expected $want"
    cat err.txt
    failures=$((failures + 1))
  else
    echo "valgrind: $program with answers '${answers//$'\n'/ }': status $status as expected"
  fi
}
# expect_size FILE BYTES: the output a run must have left.
expect_size() {
  local size
  size=$(stat -c %s "$1")
  if [ "$size" -ne "$2" ]; then
    echo "valgrind: $1 has $size bytes, expected $2"
    failures=$((failures + 1))
  fi
}
# expect_lines FILE LINES: the same, in lines, for a file whose numbers vary.
expect_lines() {
  local lines
  lines=$(wc -l < "$1")
  if [ "$lines" -ne "$2" ]; then
    echo "valgrind: $1 has $lines lines, expected $2"
    failures=$((failures + 1))
  fi
}

check 0 meanslicer $'2\n'
expect_size avg.raw 4194304
expect_size avg_xy.dat 115520
expect_size avg_yz.dat 58176
check 0 fieldslicer $'field.bin\n1\n'
expect_size rho_xz.dat 115520
check 0 fieldslicer $'\'field.bin\'\n2\n'
expect_size rho_yz.dat 58176
check 0 snappicker $'2\n'
expect_size vort_a.dat 14693376
check 0 snapseries $'1\n2\n1\n'
expect_size vort_a_00001.dat 14693376
expect_size vort_a_00002.dat 14693376
expect_lines vort_times.dat 2
# fielddescribe on vort.dat and avg.raw alone; here avgs.dat has too few blocks.
mkdir describe
ln vort.dat avg.raw describe/
cd describe
check 0 fielddescribe ''
# Both records have one time, so the steps are the record numbers and each grid
# carries its record's time as an array: 3 lines more a record, and 4 of the
# comment's paragraph on why.
expect_lines vort.xmf 48
cd ..
check 1 fielddescribe ''

# Failure paths: the input runs out, a file is missing, an output is on a full
# device or is the input, an answer is bad. Each must end with status 1 and leave
# nothing leaked.
check 1 meanslicer $'3\n'
check 1 snappicker $'3\n'
check 1 snapseries $'2\n3\n1\n'
check 1 snapseries $'2\n1\n'
check 1 fieldslicer $'missing.bin\n1\n'
check 1 fieldslicer $'field.bin\nx\n'
ln -sf /dev/full avg_xz.dat
check 1 meanslicer $'1\n'
rm avg_xz.dat
ln -sf /dev/full vort_a_00002.dat
check 1 snapseries $'1\n2\n1\n'
rm vort_a_00002.dat
# An output that is the input, and an input that is a folder.
check 1 fieldslicer $'rho_yz.dat\n1\n'
ln vort.dat vort_a_00002.dat
check 1 snapseries $'1\n2\n1\n'
rm vort_a_00002.dat
check 1 fieldslicer $'..\n1\n'

# With the fault shim (beside the programs): a close that fails, whose output is
# then emptied by its path, and SIGTERM raised while vort_a.dat is being written,
# which must leave it empty and end the run as SIGTERM (143), with no memcheck error
# on the way. env runs the program under memcheck too, with the shim preloaded.
# shim PROGRAM ANSWERS SETTINGS...: runs PROGRAM with ANSWERS and the shim's settings.
shim() {
  local program=$1 answers=$2
  shift 2
  printf '%s' "$answers" | valgrind --quiet --error-exitcode=99 --leak-check=full \
    --trace-children=yes env LD_PRELOAD="$bin/libfault_shim.so" "$@" "$bin/$program" \
    > out.txt 2> err.txt
}
# expect RESULT WANT WHAT: one more failure unless RESULT is WANT.
expect() {
  if [ "$1" != "$2" ]; then
    echo "valgrind: $3: $1, expected $2"
    cat err.txt
    failures=$((failures + 1))
  else
    echo "valgrind: $3: $1 as expected"
  fi
}
status=0
shim meanslicer $'2\n' FAULT_CLOSE_EIO=avg_xz.dat || status=$?
expect "$status $(stat -c %s avg_xz.dat)" "1 0" "meanslicer with a failed close of avg_xz.dat: status and size"
status=0
shim snappicker $'2\n' FAULT_SIGNAL=15 FAULT_SIGNAL_AT=20 || status=$?
expect "$status $(stat -c %s vort_a.dat) $(wc -c < err.txt)" "143 0 0" \
  "snappicker ended by SIGTERM: status, size of vort_a.dat, error bytes"

if [ "$failures" -ne 0 ]; then
  echo "valgrind: $failures failed"
  exit 1
fi
echo "valgrind: all runs clean"
