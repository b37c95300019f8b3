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
#   quantity        what the values are, named beside the colour box: "U",
#                   "rho + z" (default: "vorticity" for vort_a.dat and
#                   vort_a_NNNNN.dat, else none)
#   lo, hi          the span of values the colours cover, e.g. one span for a
#                   series of pictures that are to be compared; with both given
#                   the file's own values are not surveyed (a diverging scale
#                   still widens the span to be symmetric about zero)
#   coords          'physical': the axes in the grid's coordinates, index k at
#                   k * 2pi/64, for the cuts of the 3D grid (avg_*.dat, rho_*.dat,
#                   whose rows are y or z); x too, as avg.nhdr places it, since
#                   the run gives no x spacing. Default: grid indices from 1.
#   ftdir           the folder of fieldtools.gp, with a trailing slash (default:
#                   the folder of this script)
#
# Values are read with ftval of fieldtools.gp, so every value the file can hold
# is read right. NaN, Infinity and -Infinity are missing values: they are drawn
# grey and left out of the colour range. A span of values outside 1e-2..1e5 in
# size is drawn in units of a power of ten, named in the colour box's label, so
# that its labels stay short (and gnuplot's axes end at half the largest
# double).
#
# The picture puts the first value of the first row at the lower left: index
# along a row to the right, rows upward, each cell square, indices from 1.
#
# A file named as one of the programs' outputs (avg_xy.dat, avg_xz.dat,
# rho_xy.dat, rho_xz.dat: 64 rows of 128 values; avg_yz.dat, rho_yz.dat: 64 of
# 64; vort_a.dat, vort_a_NNNNN.dat: 1024 of 1024) whose shape is not that, and a
# file of any name whose last row stops short, is drawn as far as it goes and
# said to be incomplete (or of another shape) on standard error and in red
# under the title.

if (!exists("file")) {
  print "usage: gnuplot -e \"file='avg_xy.dat'\" plane.gp"
  exit status 2
}
# fieldtools.gp lies next to this script: ARG0 is the script's path as given.
if (!exists("ftdir")) { ftdir = ARG0[1:strlen(ARG0) - strlen("plane.gp")] }
load ftdir . "fieldtools.gp"

if (!exists("out")) out = (file[strlen(file)-3:] eq ".dat" ? file[1:strlen(file)-4] : file) . ".png"
if (!exists("ttl")) ttl = file
if (!exists("coords")) coords = "indices"
if (coords ne "indices" && coords ne "physical") {
  print "coords is 'indices' or 'physical', not '" . coords . "'"
  exit status 2
}
step = (coords eq "physical" ? 2 * pi / 64 : 1)
if (!exists("xlab")) xlab = (coords eq "physical" ? "coordinate along a row (index * 2pi/64)" \
                                                  : "index along a row")
if (!exists("ylab")) ylab = (coords eq "physical" ? "coordinate of the row (index * 2pi/64)" : "row")

# The programs' outputs have known shapes; a file of one of their names (in any
# folder) that has another shape is incomplete, or not what its name says.
base = ft_basename(file)
# vort_a.dat, or a series' vort_a_NNNNN.dat: five digits, as snapseries names them
# and the numpy loader knows them.
digits(s) = strlen(s) == 0 || strstrt("0123456789", s[1:1]) > 0 && digits(s[2:])
snapshot_name(b) = b eq "vort_a.dat" \
                   || strlen(b) == 16 && b[1:7] eq "vort_a_" && b[13:] eq ".dat" && digits(b[8:12])
want_n = (base eq "avg_xy.dat" || base eq "avg_xz.dat" || base eq "rho_xy.dat" \
          || base eq "rho_xz.dat" ? 128 \
          : base eq "avg_yz.dat" || base eq "rho_yz.dat" ? 64 : snapshot_name(base) ? 1024 : 0)
want_rows = (want_n == 128 || want_n == 64 ? 64 : want_n == 1024 ? 1024 : 0)
want_what = base
if (coords eq "physical" && (want_n == 1024 || want_n == 0)) {
  print file . ": coords='physical' is for the cuts of the 3D grid (avg_*.dat, rho_*.dat), " \
        . "whose coordinates the run defines"
  exit status 2
}
if (!exists("quantity") && want_n == 1024) { quantity = "vorticity" }
load ftdir . "plane_shape.gp"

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
load ftdir . "plane_colours.gp"

width = 900
height = plane_height(width, rows, n, 110) + (note eq "" ? 0 : 20)
set terminal pngcairo size width, height font "sans,11"
set output out
title = ttl . grey_words(missing)
if (note eq "") {
  set title title noenhanced
} else {
  set title title . "\n" . note noenhanced textcolor rgb "#b2182b"
}
set xlabel xlab noenhanced
set ylabel ylab noenhanced
if (plane_square(rows, n)) { set size ratio -1 }
set xrange [0.5 * step : (n + 0.5) * step]
set yrange [0.5 * step : (rows + 0.5) * step]
set tics out nomirror
eval plane_plot
