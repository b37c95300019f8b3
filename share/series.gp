# Draws a series of plane text files of fieldtools as an animated GIF, one
# frame a file, all frames on one colour range, e.g. the snapshots of a run:
#
#   gnuplot series.gp                       # vort_times.dat and its vort_a_NNNNN.dat: vort_a.gif
#   gnuplot -e "times='run/vort_times.dat'; out='run.gif'; ttl='vorticity'" series.gp
#   gnuplot -e "files='a/vort_a.dat b/vort_a.dat c/vort_a.dat'" series.gp
#
# Which files, in which order:
#   times     a list of snapshots, one line each: the snapshot's number and its
#             time, as vort_times.dat has them (" 1 0.5"). Frame i draws the
#             snapshot of line i from the file named by pattern (below), in the
#             folder of the list, with its number and time in the title.
#             Default: vort_times.dat, when files is not given.
#   pattern   the name of a snapshot's file, as a format of its number
#             (default 'vort_a_%05d.dat': vort_a_00001.dat, vort_a_00012.dat)
#   files     in place of times: the files to draw, in order, separated by
#             blanks (a name cannot hold one); each frame's title is its file
#
# Optional settings, given with -e:
#   out        the animation's name (default: vort_a.gif, or series.gif for
#              files); a name with a %d in it, as 'frame_%02d.png', writes each
#              frame as a PNG picture of its own, named by its number from 1
#   ttl        what the titles begin with (default: the list's or the files'
#              names)
#   xlab, ylab the axis labels (default: "i index", "j index")
#   quantity   what the values are, beside the colour box (default "vorticity")
#   delay      the time a frame is shown, in hundredths of a second (default 50)
#   size       the width of the pictures in pixels (default 720)
#   scale, lo, hi, ftdir   as for plane.gp: the colour scale (default:
#              diverging when the values take both signs), the span of values
#              it covers (default: the span of every frame's values), the
#              folder of fieldtools.gp
#
# Each file's rows are as long as its first row, whatever its size. Every frame
# should have the shape of the first; one that has not (a file cut off while it
# was written, say) is named on standard error and says so in its title. NaN
# and the infinities are grey, as in plane.gp. Every file is read before the
# animation is begun, so a file that cannot be read leaves no animation behind.

# fieldtools.gp lies next to this script: ARG0 is the script's path as given.
if (!exists("ftdir")) { ftdir = ARG0[1:strlen(ARG0) - strlen("series.gp")] }
load ftdir . "fieldtools.gp"

if (!exists("pattern")) pattern = "vort_a_%05d.dat"
if (!exists("delay")) delay = 50
if (!exists("size")) size = 720
if (!exists("xlab")) xlab = "i index"
if (!exists("ylab")) ylab = "j index"
if (!exists("quantity")) quantity = "vorticity"

# The frames: FRAME[i] the file, CAPTION[i] what its title says after ttl.
if (exists("files")) {
  frames = words(files)
  if (frames == 0) {
    print "series.gp: files names no file"
    exit status 2
  }
  array FRAME[frames]
  array CAPTION[frames]
  do for [i = 1 : frames] {
    FRAME[i] = word(files, i)
    CAPTION[i] = FRAME[i]
  }
  if (!exists("out")) { out = "series.gif" }
  if (!exists("ttl")) { ttl = "" }
} else {
  if (!exists("times")) { times = "vort_times.dat" }
  folder = ft_dirname(times)
  undefine LIST_*
  stats times using 1 name "LIST" nooutput
  if (!exists("LIST_records") || LIST_records == 0) {
    print times . ": no snapshot is listed in it"
    exit status 1
  }
  frames = int(LIST_records)
  array NUMBER[frames]
  array TIME[frames]
  # The time is kept as the list writes it, in its shortest form.
  stats times using (NUMBER[int(column(0)) + 1] = int(column(1)), \
                     TIME[int(column(0)) + 1] = strcol(2), 0) nooutput
  array FRAME[frames]
  array CAPTION[frames]
  do for [i = 1 : frames] {
    FRAME[i] = folder . sprintf(pattern, NUMBER[i])
    CAPTION[i] = sprintf("snapshot %d, time = %s", NUMBER[i], TIME[i])
  }
  if (!exists("out")) { out = "vort_a.gif" }
  if (!exists("ttl")) { ttl = times }
}

# The shape of every frame, against the first; the span of all their values.
array ROWS[frames]
array FULL[frames]
array N[frames]
array NOTE[frames]
array MISSING[frames]
want_rows = 0
want_n = 0
want_what = "the first frame"
span_lo = NaN
span_hi = NaN
do for [i = 1 : frames] {
  file = FRAME[i]
  load ftdir . "plane_shape.gp"
  ROWS[i] = rows
  FULL[i] = full
  N[i] = n
  NOTE[i] = note
  if (i == 1) {
    want_rows = rows
    want_n = n
  }
  undefine VALUES_*
  stats file using (ftval(1)) name "VALUES" nooutput
  MISSING[i] = (exists("VALUES_invalid") ? VALUES_invalid : 0)
  if (exists("VALUES_min")) {
    if (!(span_lo <= VALUES_min)) { span_lo = VALUES_min }
    if (!(span_hi >= VALUES_max)) { span_hi = VALUES_max }
  }
}
if (span_lo != span_lo && (!exists("lo") || !exists("hi"))) {
  print "series.gp: no value of any frame is a number"
  exit status 1
}
if (!exists("lo")) { lo = span_lo }
if (!exists("hi")) { hi = span_hi }
load ftdir . "plane_colours.gp"

rows = ROWS[1]
n = N[1]
height = plane_height(size, rows, n, 100)
each = (strstrt(out, "%") > 0)
if (each) {
  set terminal pngcairo size size, height font "sans,11"
} else {
  set terminal gif animate delay delay loop 0 optimize size size, height font "sans,11"
  set output out
}
set xlabel xlab noenhanced
set ylabel ylab noenhanced
if (plane_square(rows, n)) { set size ratio -1 }
set xrange [0.5 : n + 0.5]
set yrange [0.5 : rows + 0.5]
set tics out nomirror
do for [i = 1 : frames] {
  file = FRAME[i]
  n = N[i]
  if (each) { set output sprintf(out, i) }
  title = (ttl eq "" ? "" : ttl . ": ") . CAPTION[i] . grey_words(MISSING[i])
  if (NOTE[i] eq "") {
    set title title noenhanced textcolor rgb "black"
  } else {
    set title title . "\n" . NOTE[i] noenhanced textcolor rgb "#b2182b"
  }
  eval plane_plotcmd(ROWS[i], FULL[i])
}
unset output
