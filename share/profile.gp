# Draws the shear profile fort.33 of meanslicer as a PNG picture.
#
#   gnuplot -e "file='fort.33'" profile.gp
#   gnuplot -e "file='fort.33'; out='u_profile.png'; ttl='U'" profile.gp
#
# Each line of fort.33 holds the y coordinate of one level (y = 2..63) and the
# means over its x-z plane of the field, of its y derivative and of its z
# derivative. The picture shows them in three panels side by side, each on its
# own scale, against the y grid index upward (index k lies at the coordinate
# k * 2pi/64, shown on the right-hand axis), as the cuts of plane.gp show their
# grid indices. The z derivative is a centred difference over a periodic z, so
# its plane mean is zero but for rounding (about 1e-17 for a field of size 1);
# its panel says so and shows how small it is.
#
# Optional settings, given with -e like file: out (the picture's name, default
# the file's name with .png), ttl (the title), ftdir (the folder of
# fieldtools.gp, with a trailing slash; default the folder of this script).
#
# Values are read with ftval of fieldtools.gp, which reads every number fort.33
# can hold exactly; NaN, Infinity and -Infinity are missing values, left out of
# the lines, which break there. A file named fort.33 that does not hold 62
# lines is said to be incomplete, on standard error and in the title.

if (!exists("file")) {
  print "usage: gnuplot -e \"file='fort.33'\" profile.gp"
  exit status 2
}
# fieldtools.gp lies next to this script: ARG0 is the script's path as given.
if (!exists("ftdir")) { ftdir = ARG0[1:strlen(ARG0) - strlen("profile.gp")] }
load ftdir . "fieldtools.gp"

if (!exists("out")) out = file . ".png"
if (!exists("ttl")) ttl = file

# The number of lines, and a word when a fort.33 has not the 62 of its levels.
undefine LINES_*
stats file using -1 name "LINES" nooutput
if (!exists("LINES_records")) {
  print file . ": no line can be read from it"
  exit status 1
}
base = ft_basename(file)
note = ""
if (base eq "fort.33" && LINES_records != 62) {
  note = sprintf("incomplete: %d lines of 62", LINES_records)
  print file . ": " . note . " (one a level, y = 2..63)"
}

# The grid spacing of y: index k lies at the coordinate k * delta.
delta = 2 * pi / 64

# The axis of each panel, for the columns c = 2, 3 and 4, chosen here so that
# tick labels stay short and apart at any size of the values. A panel shows
# shown(v, c) = (v / 10^K[c] - OFF[c]) / 10^J[c]: values of 1e-2 to 1e5 in size
# as they are, others in units of a power of ten; values that differ only far
# behind their leading digits, as 1000.00001 to 1000.00006 do, as their
# difference from a round offset. The ticks are as few as fit the panel's width
# with room between their labels, each label with just the decimals its step
# needs. A column with no number gets the span -1..1.
array K[4]
array J[4]
array OFF[4]
array LO[4]
array HI[4]
array STEP[4]
array DEC[4]
array TOUCH[4]
array PAD[4]
array BIG[4]
panel_px = 300      # the width of a panel's plot area, in pixels (below)
char_px = 8         # the width of a character of a tick label, with room to spare
nice(x, p) = (x <= 1 * 10.0**p ? 1 : x <= 2 * 10.0**p ? 2 : x <= 5 * 10.0**p ? 5 : 10) * 10.0**p
# The format of a number with d decimals.
fixed(d) = sprintf("%%.%df", d)
shown(v, c) = ft_shift(ft_shift(v, -K[c]) - OFF[c], -J[c])
do for [c = 2 : 4] {
  undefine COL_*
  stats file using (ftval(c)) name "COL" nooutput
  K[c] = 0; J[c] = 0; OFF[c] = 0; BIG[c] = NaN
  if (!exists("COL_min")) {
    slo = -1; shi = 1
  } else {
    BIG[c] = (-COL_min > COL_max ? -COL_min : COL_max)
    K[c] = (BIG[c] == 0 ? 0 : floor(log10(BIG[c])))
    slo = ft_shift(COL_min, -K[c])
    shi = ft_shift(COL_max, -K[c])
    if (shi > slo && shi - slo < 1e-3 * (-slo > shi ? -slo : shi)) {
      q = ceil(log10(shi - slo))
      OFF[c] = floor(slo / 10.0**q) * 10.0**q
      J[c] = floor(log10(shi - OFF[c]))
    } else {
      if (K[c] >= -2 && K[c] <= 4) { K[c] = 0 }
    }
    slo = shown(COL_min, c)
    shi = shown(COL_max, c)
    if (slo == shi) {
      d = (slo == 0 ? 1 : abs(slo) / 10)
      slo = slo - d
      shi = shi + d
    }
  }
  # From the finest step of a few ticks upward, the first whose labels fit.
  p = floor(log10((shi - slo) / 5))
  step = nice((shi - slo) / 5, p)
  do for [try = 1 : 12] {
    p = floor(log10(step) + 1e-9)
    dec = (p < 0 ? -p : 0)
    i0 = floor(slo / step)
    i1 = ceil(shi / step)
    w = strlen(sprintf(fixed(dec), i0 * step))
    w1 = strlen(sprintf(fixed(dec), i1 * step))
    if (w1 > w) { w = w1 }
    if ((i1 - i0 + 1) * (w * char_px + 14) > panel_px) {
      step = nice(step * 1.5, p)
    }
  }
  p = floor(log10(step) + 1e-9)
  STEP[c] = step
  DEC[c] = (p < 0 ? -p : 0)
  LO[c] = floor(slo / step)
  HI[c] = ceil(shi / step)
  PAD[c] = (HI[c] - LO[c]) * step * 0.03
  TOUCH[c] = (slo - LO[c] * step < PAD[c] ? 1 : 0) + (HI[c] * step - shi < PAD[c] ? 2 : 0)
}
# settics(c): the x range and the ticks of column c's panel, at whole steps so
# that zero is written 0, never -0.0 or 1e-17. A curve that comes close to an
# end tick gets a little room beyond it, so that it does not run along the frame.
settics(c) = sprintf("set xrange [%.17g : %.17g]; set xtics (%s)", \
                     LO[c] * STEP[c] - (TOUCH[c] % 2) * PAD[c], \
                     HI[c] * STEP[c] + (TOUCH[c] / 2) * PAD[c], ticlist(c, LO[c]))
ticlist(c, i) = sprintf("\"" . fixed(DEC[c]) . "\" %.17g", i * STEP[c], i * STEP[c]) \
                . (i < HI[c] ? ", " . ticlist(c, i + 1) : "")
# What the axis label adds: the offset taken off and the unit.
power(k) = (k >= -4 && k <= 5 ? sprintf("%.15g", 10.0**k) : sprintf("1e%d", k))
offset(c) = (OFF[c] == 0 ? "" : (OFF[c] > 0 ? " − " : " + ") \
              . (K[c] >= -4 && K[c] <= 5 ? sprintf("%.15g", abs(OFF[c]) * 10.0**K[c]) \
                                         : sprintf("%.15ge%d", abs(OFF[c]), K[c])))
unit(c) = (K[c] + J[c] == 0 ? "" : " (in units of " . power(K[c] + J[c]) . ")")
axis(what, c) = what . offset(c) . unit(c)
# The plane mean of d/dz is a sum of differences around the periodic z, zero
# but for rounding: far below the field and its y derivative. The panel says so
# when it is.
noise = (BIG[4] == BIG[4] && BIG[2] == BIG[2] && BIG[3] == BIG[3] \
         && BIG[4] <= 1e-9 * (BIG[2] > BIG[3] * delta ? BIG[2] : BIG[3] * delta))

set terminal pngcairo size 1200, 620 font "sans,11"
set output out
set multiplot layout 1, 3 title (note eq "" ? ttl : ttl . " (" . note . ")") noenhanced
set grid
set tics out nomirror
set yrange [0.5 : 64.5]
set ytics 10
# Three panels of one width: room on the left for the y index, between the
# panels for their tick labels, on the right for the y coordinate.
panel_at(i) = sprintf("set lmargin at screen %.4f; set rmargin at screen %.4f", \
                      0.065 + (i - 1) * 0.3033, 0.3183 + (i - 1) * 0.3033)
set ylabel "y index"
unset key
eval panel_at(1)
set title "field" noenhanced
set xlabel axis("plane mean", 2) noenhanced
eval settics(2)
plot file using (shown(ftval(2), 2)):(ftval(1) / delta) with linespoints pointtype 7 pointsize 0.5 \
  linecolor rgb "#1b4f9c"
unset ylabel
eval panel_at(2)
set title "d/dy" noenhanced
set xlabel axis("plane mean of d/dy", 3) noenhanced
eval settics(3)
plot file using (shown(ftval(3), 3)):(ftval(1) / delta) with linespoints pointtype 7 pointsize 0.5 \
  linecolor rgb "#b2182b"
# The last panel carries the y coordinate on its right-hand axis.
eval panel_at(3)
set title (noise ? "d/dz: zero but for rounding (z is periodic)" : "d/dz") noenhanced
set xlabel axis("plane mean of d/dz", 4) noenhanced
eval settics(4)
set y2range [0.5 * delta : 64.5 * delta]
set y2tics 1 out nomirror
set y2label "y coordinate = index · 2π/64" noenhanced
plot file using (shown(ftval(4), 4)):(ftval(1) / delta) with linespoints pointtype 6 pointsize 0.5 \
  linecolor rgb "#4d4d4d"
unset multiplot
