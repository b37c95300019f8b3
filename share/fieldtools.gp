# gnuplot functions that read the text files of fieldtools right. Load this
# file, then read a column with ftval(N) in place of N (or $N):
#
#   load 'fieldtools.gp'
#   plot 'avg_xy.dat' using (ftx(128)):(fty(128)):(ftval(1)) with image
#   plot 'fort.33' using (ftval(2)):(ftval(1)) with lines
#
# (set loadpath to the folder of this file, e.g. '/usr/local/share/fieldtools',
# to load it from anywhere).
#
# Why a function: a plane text file (avg_*.dat, rho_*.dat, vort_a.dat) writes a
# value whose decimal exponent has three digits without the letter E, as
# "0.10452-124" for 0.10452e-124 or "0.17977+309". gnuplot's own reading stops
# at the sign and silently takes 0.10452. ftval(N) reads such a field as the
# number it stands for, and any other field (the E forms of the plane files,
# every number of fort.33) as gnuplot reads it, which is exact.
#
# What ftval(N) gives:
# - NaN, Infinity and -Infinity give NaN, which gnuplot treats as a missing
#   point: it is left out of plots, and stats counts it in STATS_invalid and
#   leaves it out of STATS_min and STATS_max.
# - A three-digit exponent is applied by multiplying by a power of ten, so the
#   result may differ from the nearest double by a unit or two in its last
#   place (about 2e-16 relative): far below the five digits the file holds.
#   Subnormal values down to the smallest one, 0.49407-323, come out right.
# - "0.17977+309" stands for a value a little above the largest double, which
#   is what the largest doubles round to at five digits; it gives the largest
#   double (about 1.7976931348623157e308) of its sign rather than infinity,
#   since the file writes infinity as Infinity.
# - Negative zero stays negative zero.
#
# ftx(n) and fty(n) give the position of a value in a plane text file whose rows
# hold n values each, from 1: along its row, and the row. A row ends with a
# blank line, which starts a new data block, so the row is column(-1), and
# column(0) counts values over the whole file.

ftx(n) = column(0) - n * column(-1) + 1
fty(n) = column(-1) + 1

ftval(c) = ft_value(strcol(c), column(c))

# The largest finite double, (2 - 2^-52) * 2^1023, from exact powers of two.
ft_max = (2 - 2.0**-52) * 2.0**1023

# s is the field as text, v what gnuplot read of it: for a three-digit exponent
# that is the mantissa, as its reading stops at the exponent's sign. A field
# with the letter E, the common case, is taken at once.
ft_value(s, v) = strstrt(s, "E") > 0 ? v \
                 : ft_e3(s, strlen(s)) ? ft_scale(v, int(s[strlen(s) - 3:])) \
                 : (v == v && abs(v) <= ft_max ? v : NaN)

# True when s ends in a digit, a sign and three digits, as "0.10452-124" does.
ft_e3(s, n) = n >= 6 && strstrt("+-", s[n - 3:n - 3]) > 0 \
              && strstrt("0123456789", s[n - 4:n - 4]) > 0

# m * 10^e in steps that stay clear of what gnuplot's power operator cannot
# give: 10.0**e is 0 below about 1e-308 (so the last step to a subnormal is a
# multiplication) and undefined above the largest double.
ft_scale(m, e) = e > 309 ? sgn(m) * ft_max \
                 : e > 300 ? ft_clamp(m * 10.0**(e - 300) * 10.0**300) \
                 : e < -300 ? m * 10.0**(e + 300) * 10.0**-300 \
                 : m * 10.0**e
ft_clamp(v) = abs(v) > ft_max ? sgn(v) * ft_max : v
