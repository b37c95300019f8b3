# Draws a plane text file of fieldtools (avg_xy.dat, rho_xz.dat, vort_a.dat, ...)
# as a PNG picture.
#
#   gnuplot -e "file='avg_xy.dat'" plane.gp
#   gnuplot -e "file='avg_xy.dat'; out='u_xy.png'; ttl='U at z = 32'; xlab='x'; ylab='y'" plane.gp
#
# Optional settings, given with -e like file:
#   out             the picture's name (default: the file's name with .png for .dat)
#   ttl, xlab, ylab the title and the axis labels
#   scale           'diverging': blue (negative) through white (zero) to red
#                   (positive) on a range symmetric about zero, for a signed
#                   field such as a velocity, a vorticity or a deviation;
#                   'sequential': dark to light from the least value to the
#                   greatest, for a density or an r.m.s. field. Default:
#                   diverging when the values take both signs, else sequential.
#   lo, hi          the span of values the colours cover, e.g. one span for a
#                   series of pictures that are to be compared; with both given
#                   the file's own values are not surveyed (a diverging scale
#                   still widens the span to be symmetric about zero)
#   ftdir           the folder of fieldtools.gp, with a trailing slash (default:
#                   the folder of this script)
#
# Values are read with ftval of fieldtools.gp, so every value the file can hold
# is read right. NaN, Infinity and -Infinity are missing values: they are drawn
# grey and left out of the colour range. Values beyond 1e300 in size are drawn
# in units of a power of ten (named in the colour box's label), since gnuplot's
# axes end at half the largest double.
#
# The picture puts the first value of the first row at the lower left: index
# along a row to the right, rows upward, each cell square, indices from 1.

if (!exists("file")) {
  print "usage: gnuplot -e \"file='avg_xy.dat'\" plane.gp"
  exit status 2
}
# fieldtools.gp lies next to this script: ARG0 is the script's path as given.
if (!exists("ftdir")) {
  ftdir = ""
  do for [i = strlen(ARG0) : 1 : -1] {
    if (ftdir eq "" && ARG0[i:i] eq "/") { ftdir = ARG0[1:i] }
  }
}
load ftdir . "fieldtools.gp"

if (!exists("out")) out = (file[strlen(file)-3:] eq ".dat" ? file[1:strlen(file)-4] : file) . ".png"
if (!exists("ttl")) ttl = file
if (!exists("xlab")) xlab = "index along a row"
if (!exists("ylab")) ylab = "row"

# The row count from the block numbers; "using -1" reads no value, so it is quick.
undefine ROWS_* VALUES_*
stats file using -1 name "ROWS" nooutput
if (!exists("ROWS_max")) {
  print file . ": no value can be read from it"
  exit status 1
}
rows = int(ROWS_max) + 1
n = int(ROWS_records) / rows
if (n * rows != ROWS_records) {
  print file . ": rows are not all of the same length"
  exit status 1
}

missing = 0
if (!exists("lo") || !exists("hi")) {
  stats file using (ftval(1)) name "VALUES" nooutput
  if (!exists("VALUES_min")) {
    print file . ": no value is a number"
    exit status 1
  }
  if (!exists("lo")) { lo = VALUES_min }
  if (!exists("hi")) { hi = VALUES_max }
  missing = VALUES_invalid
}
if (!exists("scale")) scale = (lo < 0 && hi > 0 ? "diverging" : "sequential")
if (scale ne "diverging" && scale ne "sequential") {
  print "plane.gp: scale is 'diverging' or 'sequential', not '" . scale . "'"
  exit status 2
}

# Values beyond 1e300 are drawn divided by 10^k; ft_scale multiplies in steps
# that stay clear of overflow.
big = (-lo > hi ? -lo : hi)
k = (big > 1e300 ? floor(log10(big)) : 0)
shown(v) = (k == 0 ? v : ft_scale(v, -k))
slo = shown(lo)
shi = shown(hi)
if (scale eq "diverging") {
  m = (-slo > shi ? -slo : shi)
  if (m == 0) { m = 1 }
  cblo = -m
  cbhi = m
} else {
  d = (slo == shi ? (slo == 0 ? 1 : abs(slo) / 10) : 0)
  cblo = slo - d
  cbhi = shi + d
}

width = 900
height = int(width * 0.86 * rows / n) + 110
set terminal pngcairo size width, height font "sans,11"
set output out
set title (missing > 0 ? sprintf("%s (grey: %d values NaN or infinite)", ttl, missing) : ttl) noenhanced
set xlabel xlab noenhanced
set ylabel ylab noenhanced
if (k != 0) { set cblabel sprintf("in units of 1e%d", k) noenhanced }
set size ratio -1
set xrange [0.5 : n + 0.5]
set yrange [0.5 : rows + 0.5]
set tics out nomirror
set format cb "%g"
set cbrange [cblo : cbhi]
if (scale eq "diverging") {
  set palette defined (0 "#2166ac", 0.25 "#67a9cf", 0.5 "#f7f7f7", 0.75 "#ef8a62", 1 "#b2182b")
} else {
  set palette defined (0 "#440154", 0.25 "#3b528b", 0.5 "#21908d", 0.75 "#5dc963", 1 "#fde725")
}
# Missing values leave their cells empty, showing this grey behind the image.
set object 1 rectangle from graph 0, 0 to graph 1, 1 behind fillcolor rgb "#969696" \
  fillstyle solid 1.0 noborder
plot file using (ftx(n)):(fty(n)):(shown(ftval(1))) with image notitle
