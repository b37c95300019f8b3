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
# - A value with a three-digit exponent comes out as the double nearest to the
#   decimal it states, as for every other value: the text is read again with the
#   letter E put in, and a subnormal one (below about 2.2e-308, down to the
#   smallest, 0.49407-323) is rounded by exact steps of its own, since gnuplot
#   takes a subnormal result of reading a text as undefined.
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

# ft_dirname(path) and ft_basename(path) split a file's path at its last slash:
# "run/vort_a.dat" gives "run/" (with its slash; "" for a bare name) and
# "vort_a.dat".
ft_slash(s, i) = i < 1 ? 0 : s[i:i] eq "/" ? i : ft_slash(s, i - 1)
ft_dirname(s) = s[1:ft_slash(s, strlen(s))]
ft_basename(s) = s[ft_slash(s, strlen(s)) + 1:]

ftx(n) = column(0) - n * column(-1) + 1
fty(n) = column(-1) + 1

ftval(c) = ft_value(strcol(c), column(c))

# The largest finite double, (2 - 2^-52) * 2^1023, from exact powers of two.
ft_max = (2 - 2.0**-52) * 2.0**1023

# s is the field as text, v what gnuplot read of it: for a three-digit exponent
# that is the mantissa, as its reading stops at the exponent's sign. A field
# with the letter E, the common case, is taken at once.
ft_value(s, v) = strstrt(s, "E") > 0 ? v \
                 : ft_e3(s, strlen(s)) ? ft_e3value(s, strlen(s), v, int(s[strlen(s) - 3:])) \
                 : (v == v && abs(v) <= ft_max ? v : NaN)

# True when s ends in a digit, a sign and three digits, as "0.10452-124" does.
ft_e3(s, n) = n >= 6 && strstrt("+-", s[n - 3:n - 3]) > 0 \
              && strstrt("0123456789", s[n - 4:n - 4]) > 0

# The value of a field s of length n with the three-digit exponent e and the
# mantissa v. Above the largest double it is the largest double of its sign. A
# normal double is read from the text with the E put in, which gnuplot turns
# into a number as C's strtod does, correctly rounded; a result that would
# overflow or be subnormal is never asked of it, since gnuplot makes the whole
# expression undefined when strtod reports a range error. Below the least
# subnormal's half it is a zero of its sign.
ft_e3value(s, n, v, e) = \
  (e > 309 || e == 309 && abs(v) >= 0.17976931348623157) ? sgn(v) * ft_max \
  : (e > -307 || e == -307 && abs(v) >= 0.22251) ? (s[1:n - 4] . "E" . s[n - 3:]) + 0 \
  : e < -323 ? 0 * v \
  : (v < 0 ? -1 : 1) * ft_sub(int(abs(v) * 100000 + 0.5), e + 324)

# A subnormal double m * 10^(e - 5), m the five digits as an integer, is an
# integer N times 2^-1074: N = m * 10^(e - 5) * 2^1074 rounded to the nearest
# integer. ft_c1[i] + ft_c2[i] + ft_c3[i] is 10^(e - 5) * 2^1074 for e = i - 324
# (-323..-307) to about 2^-106 of itself: c1 holds the upper 36 bits of the
# nearest double, c2 the rest of it and c3 the nearest double to what is left.
# m < 2^17, so m * c1 and m * c2 are exact; their whole parts are summed as
# integers and their fractions with m * c3, which leaves an error near 2^-52
# in N, and no text of five digits brings N that close to a half (a slow test
# goes through every one). N * 2^-1074 is then exact, in two exact steps of 2^-537.
ft_sub(m, i) = ft_round(m * ft_c1[i], m * ft_c2[i], m * ft_c3[i])
ft_round(a, b, c) = (floor(a) + floor(b) + floor((a - floor(a)) + (b - floor(b)) + c + 0.5)) \
                    * ft_tiny * ft_tiny
ft_tiny = 2.0**-537
array ft_c1[17] = [2.0240225330425687e-05, 0.00020240225330425687, 0.0020240225330212525, \
  0.02024022533032621, 0.2024022533041716, 2.02402253303444, 20.240225330460817, \
  202.40225330367684, 2024.0225330591202, 20240.225330352783, 202402.25330352783, \
  2024022.533050537, 20240225.330566406, 202402253.3046875, 2024022533.0625, 20240225330.5, \
  202402253304.0]
array ft_c2[17] = [3.053757062759094e-16, 3.0537367339683597e-15, 5.1853920463029723e-14, \
  4.0484976482346724e-13, 3.139016824249552e-12, 3.866595932322525e-11, 2.702442714053177e-10, \
  3.633772394096013e-09, 1.3985982150188647e-08, 3.782770363613963e-07, 3.78279946744442e-06, \
  2.2568972781300545e-05, 0.00016465410590171814, 0.0026231110095977783, 0.01060628890991211, \
  0.23106002807617188, 3.31060791015625]
array ft_c3[17] = [-1.2599507908581736e-21, 7.729282825521472e-21, -1.9375771486616138e-19, \
  6.645080653035968e-19, -7.232707154778489e-18, 9.420638214598859e-17, 9.42063821459886e-16, \
  2.3152108569978575e-15, 2.3152108569978576e-14, 1.5957631383591782e-12, \
  -1.3146199073141923e-11, 1.0136865292245041e-10, 1.4793478165322433e-09, 7.342897568398605e-09, \
  -1.0538495864218583e-07, 1.8071733627968917e-06, 1.0442339096718918e-05]

# v * 10^e for any whole e, in steps that stay clear of what gnuplot's power
# operator cannot give (10.0**e is 0 below about 1e-308 and undefined above the
# largest double); the pictures use it to draw values in units of a power of
# ten. A result beyond the largest double is the largest double of its sign.
ft_shift(v, e) = e > 300 ? ft_shift(v * 1e300, e - 300) : e < -300 ? ft_shift(v * 1e-300, e + 300) \
                 : ft_clamp(v * 10.0**e)
ft_clamp(v) = abs(v) > ft_max ? sgn(v) * ft_max : v
