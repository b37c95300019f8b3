# The greatest and the least value of each record against time, from the table of
# `fieldtools stats vort.dat > stats.txt`, drawn into stats_max_min.png:
#   gnuplot stats.gp
# A PNG needs no display, so it works with gnuplot-nox too; `set terminal dumb`
# draws the same on the terminal.
set terminal png size 800,500
set output 'stats_max_min.png'
set xlabel 'time'
set ylabel 'vorticity'
plot 'stats.txt' using 2:4 with lines title 'max', '' using 2:3 with lines title 'min'
