# Draws a plane text file of fieldtools (avg_xy.dat, rho_xz.dat, vort_a.dat, ...)
# as a PNG picture.
#
#   gnuplot -e "file='avg_xy.dat'" plane.gp
#   gnuplot -e "file='avg_xy.dat'; out='u_xy.png'; ttl='U at z = 32'; xlab='x'; ylab='y'" plane.gp
#
# A plane text file holds one value per line and ends each row with a line of
# blanks, which gnuplot reads as the end of a data block. Column -1 is the block
# number, so it gives the row, and column 0 counts values over the whole file,
# so the position within the row is column 0 minus the row number times the row
# length. The picture puts the first value of the first row at the lower left:
# index along a row to the right, rows upward, each cell square, indices from 1.
# A field that takes both signs in good measure is drawn blue (negative) through
# white (zero) to red (positive) on a range symmetric about zero; any other in a
# dark-to-light scale.

if (!exists("file")) {
  print "usage: gnuplot -e \"file='avg_xy.dat'\" plane.gp"
  exit status 2
}
if (!exists("out")) out = (file[strlen(file)-3:] eq ".dat" ? file[1:strlen(file)-4] : file) . ".png"
if (!exists("ttl")) ttl = file
if (!exists("xlab")) xlab = "index along a row"
if (!exists("ylab")) ylab = "row"

stats file using (column(-1)) nooutput
rows = int(STATS_max) + 1
n = int(STATS_records) / rows
if (n * rows != STATS_records) {
  print file . ": rows are not all of the same length"
  exit status 1
}
stats file using 1 nooutput
lo = STATS_min
hi = STATS_max

width = 900
height = int(width * 0.86 * rows / n) + 110
set terminal pngcairo size width, height font "sans,11"
set output out
set title ttl noenhanced
set xlabel xlab noenhanced
set ylabel ylab noenhanced
set size ratio -1
set xrange [0.5 : n + 0.5]
set yrange [0.5 : rows + 0.5]
set tics out nomirror
set format cb "%g"
if (lo < 0 && hi > 0 && (-lo < hi ? -lo / hi : hi / -lo) > 0.1) {
  m = (-lo > hi ? -lo : hi)
  set cbrange [-m : m]
  set palette defined (0 "#2166ac", 0.25 "#67a9cf", 0.5 "#f7f7f7", 0.75 "#ef8a62", 1 "#b2182b")
} else {
  if (lo == hi) { set cbrange [lo - 1 : hi + 1] } else { set cbrange [lo : hi] }
  set palette defined (0 "#440154", 0.25 "#3b528b", 0.5 "#21908d", 0.75 "#5dc963", 1 "#fde725")
}
plot file using (column(0) - n * column(-1) + 1):(column(-1) + 1):1 with image notitle
