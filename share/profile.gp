# Draws the shear profile fort.33 of meanslicer as a PNG picture.
#
#   gnuplot -e "file='fort.33'" profile.gp
#   gnuplot -e "file='fort.33'; out='u_profile.png'; ttl='U'" profile.gp
#
# Each line of fort.33 holds the y coordinate of one level (y = 2..63) and the
# means over its x-z plane of the field, of its y derivative and of its z
# derivative. The picture shows them against y, with y upward as in the cuts.
# Values are read with ftval of fieldtools.gp (found next to this script, or in
# the folder ftdir, with a trailing slash, when that is set), which reads every
# number fort.33 can hold exactly; NaN, Infinity and -Infinity are missing
# values, left out of the lines, which break there.

if (!exists("file")) {
  print "usage: gnuplot -e \"file='fort.33'\" profile.gp"
  exit status 2
}
if (!exists("ftdir")) {
  ftdir = ""
  do for [i = strlen(ARG0) : 1 : -1] {
    if (ftdir eq "" && ARG0[i:i] eq "/") { ftdir = ARG0[1:i] }
  }
}
load ftdir . "fieldtools.gp"

if (!exists("out")) out = file . ".png"
if (!exists("ttl")) ttl = file

# big2, big3, big4: the size of the largest number in columns 2, 3 and 4, NaN
# for a column with none.
do for [c = 2 : 4] {
  stats file using (ftval(c)) name "COL" nooutput
  if (exists("COL_min")) {
    bc = (-COL_min > COL_max ? -COL_min : COL_max)
    eval sprintf("big%d = %.17g", c, bc)
    undefine COL_*
  } else {
    eval sprintf("big%d = NaN", c)
  }
}
# Values beyond 1e300 in size are drawn in units of a power of ten, named in the
# axis label, since gnuplot's axes end at half the largest double; a panel with
# no number at all gets a nominal range.
units(b) = (b > 1e300 ? floor(log10(b)) : 0)
k2 = units(big2)
k34 = units(big3 > big4 || big4 != big4 ? big3 : big4)
shown(v, k) = (k == 0 ? v : ft_scale(v, -k))
unitlabel(k) = (k == 0 ? "" : sprintf(" (in units of 1e%d)", k))

set terminal pngcairo size 900, 600 font "sans,11"
set output out
set multiplot layout 1, 2 title ttl noenhanced
set ylabel "y"
set grid
set key bottom right
set xlabel "plane mean" . unitlabel(k2) noenhanced
if (big2 != big2) { set xrange [-1 : 1] } else { set autoscale x }
plot file using (shown(ftval(2), k2)):(ftval(1)) with linespoints pointtype 7 pointsize 0.5 \
  title "field"
set xlabel "plane mean of a derivative" . unitlabel(k34) noenhanced
if (big3 != big3 && big4 != big4) { set xrange [-1 : 1] } else { set autoscale x }
plot file using (shown(ftval(3), k34)):(ftval(1)) with linespoints pointtype 7 pointsize 0.5 \
       title "d/dy", \
     file using (shown(ftval(4), k34)):(ftval(1)) with linespoints pointtype 6 pointsize 0.5 \
       title "d/dz"
unset multiplot
