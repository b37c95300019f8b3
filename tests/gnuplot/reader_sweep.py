#!/usr/bin/python3
"""Sweeps ftval of fieldtools.gp over every decimal exponent.

    reader_sweep.py FIELDTOOLS_GP VALUE_TEXTS [every [K/N]]

Reads with the real gnuplot, through ftval, the 12-character fields of plane
text files for every exponent from -323 to 309, with both signs: the mantissas
next to the ends, the halves, the least normal and the largest double, and a
spread of more (60 for most exponents, 3000 for the 17 whose values are
subnormal, which are rounded by steps of ftval's own); with "every", every
five-digit mantissa of the subnormal exponents (1.5 million fields, a slow
run; with K/N, only the subnormal exponents whose place among them, counted from
0, is K less one modulo N, and the rest only in the first share, so that the shares 1/N to N/N
read each field once). Then the fields of the shared table VALUE_TEXTS. Each must come out as
the double Python's float() makes of the text with the letter E put in: the
nearest double to the decimal. Fields above
the largest double ("0.17977+309") must give the largest double of their sign,
and NaN and the infinities a missing value (NaN). Prints the count read and
exits 1 on any difference, naming the first twenty; exits 77 (reported as
skipped) when gnuplot is not installed.
"""
import math
import random
import shutil
import subprocess
import sys
import os
import tempfile

LARGEST = sys.float_info.max


def field(sign, digits, e):
    exponent = 'E%+03d' % e if -99 <= e <= 99 else '%+04d' % e
    return '%12s' % (sign + '0.' + digits + exponent)


def sweep_fields(every, k=1, n=1):
    spread = random.Random(20261218)
    edges = [10000, 10001, 12346, 17976, 17977, 22250, 22251, 24703, 24704, 49406, 49407,
             50000, 50355, 99998, 99999]
    for e in range(-323, 310):
        if e <= -307 and every:
            if (e + 323) % n != k - 1:
                continue
            mantissas = range(10000, 100000)
        elif k != 1:
            continue
        else:
            more = 3000 if e <= -307 else 60
            mantissas = edges + [spread.randrange(10000, 100000) for _ in range(more)]
        signs = ('', '-') if not every or e in (-323, -307) else ('',)
        for m in mantissas:
            for sign in signs:
                yield field(sign, '%05d' % m, e)


def table_fields(path):
    with open(path) as f:
        for line in f:
            line = line.rstrip('\n')
            if line.startswith('#') or not line.strip():
                continue
            if len(line) != 12:
                raise SystemExit('%s: not a 12-character field: %r' % (path, line))
            yield line


def expected(text):
    """The double the field stands for, as %.17g writes it, or 'missing'."""
    s = text.strip()
    if s in ('NaN', 'Infinity', '-Infinity'):
        return 'missing'
    if 'E' not in s:
        s = s[:-4] + 'E' + s[-4:]
    v = float(s)
    if math.isinf(v):
        v = math.copysign(LARGEST, v)
    return '%.17g' % v


def main():
    if shutil.which('gnuplot') is None:
        print('gnuplot not found: install gnuplot-nox')
        sys.exit(77)
    gp, table = sys.argv[1], sys.argv[2]
    every = sys.argv[3:4] == ['every']
    k, n = (int(x) for x in (sys.argv[4] if len(sys.argv) > 4 else '1/1').split('/'))
    if not 1 <= k <= n:
        raise SystemExit('reader_sweep.py: part %s: not K/N with 1 <= K <= N' % sys.argv[4])
    fields = list(sweep_fields(every, k, n)) + (list(table_fields(table)) if k == 1 else [])
    with tempfile.TemporaryDirectory() as tmp:
        values = os.path.join(tmp, 'values.dat')
        got_path = os.path.join(tmp, 'got.txt')
        with open(values, 'w') as f:
            for t in fields:
                f.write(' ' + t + '\n')
        try:  # within CTest's 55 s
            run = subprocess.run(
                ['gnuplot', '-e', "load '%s'" % gp,
                 '-e', "show17(v) = (v == v ? sprintf('%.17g', v) : 'missing')",
                 '-e', "set table '%s'" % got_path,
                 '-e', "plot '%s' using 0:(show17(ftval(1))) with table" % values],
                capture_output=True, text=True, timeout=40)
        except subprocess.TimeoutExpired:
            raise SystemExit('gnuplot: still reading %d texts after 40 s' % len(fields))
        if run.returncode != 0 or run.stderr:
            raise SystemExit('gnuplot failed (%d): %s' % (run.returncode, run.stderr))
        with open(got_path) as f:
            # A line that is the text NaN is missing before ftval sees it: the
            # table shows it as nan.
            got = [line.split()[1].replace('nan', 'missing') for line in f if line.strip()]
    if len(got) != len(fields):
        raise SystemExit('gnuplot gave %d values for %d fields' % (len(got), len(fields)))
    wrong = [(t, g, expected(t)) for t, g in zip(fields, got) if g != expected(t)]
    for t, g, want in wrong[:20]:
        print('FAILED: ftval("%s") gave %s, not %s' % (t.strip(), g, want), file=sys.stderr)
    if wrong:
        raise SystemExit('%d of %d fields read wrong' % (len(wrong), len(fields)))
    print('ftval read all %d fields as the nearest double' % len(fields))


main()
