# Draws the shear profile fort.33 of meanslicer as a PNG picture.
#
#   gnuplot -e "file='fort.33'" profile.gp
#   gnuplot -e "file='fort.33'; out='u_profile.png'; ttl='U'" profile.gp
#
# Each line of fort.33 holds the y coordinate of one level (y = 2..63) and the
# means over its x-z plane of the field, of its y derivative and of its z
# derivative. The picture shows them against y, with y upward as in the cuts.

if (!exists("file")) {
  print "usage: gnuplot -e \"file='fort.33'\" profile.gp"
  exit status 2
}
if (!exists("out")) out = file . ".png"
if (!exists("ttl")) ttl = file

set terminal pngcairo size 900, 600 font "sans,11"
set output out
set multiplot layout 1, 2 title ttl noenhanced
set ylabel "y"
set grid
set key bottom right
set xlabel "plane mean"
plot file using 2:1 with linespoints pointtype 7 pointsize 0.5 title "field"
set xlabel "plane mean of a derivative"
plot file using 3:1 with linespoints pointtype 7 pointsize 0.5 title "d/dy", \
     file using 4:1 with linespoints pointtype 6 pointsize 0.5 title "d/dz"
unset multiplot
