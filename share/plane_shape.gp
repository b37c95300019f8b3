# Reads the shape of a plane text file for plane.gp and series.gp, which load
# this file (beside fieldtools.gp) with these set:
#   file                the plane text file
#   want_rows, want_n   the rows, and values a row, it should have (0: any)
#   want_what           what has that shape, for the note: "avg_xy.dat",
#                       "the first frame"
# and get:
#   rows, n             the rows of the file (a cut-off last one too) and the
#                       values of its first row
#   last, full          the values of its last row, and its count of whole rows
#   note                "", or what is wrong with the shape, in words; it is
#                       also printed, after the file's name, on standard error
#   plane_plot          a plot command that draws the file's cells at their
#                       indices, in the colour of shown(v) for a value v
# and the functions plane_square, plane_height and grey_words below, which the
# two scripts size and title their pictures with.
# A file with no value, or with rows before the last of unequal length, ends
# the run with a message and status 1.

# Rows from the block numbers, the row length from the first row; "using -1"
# reads no value, so these passes are quick.
undefine ROWS_* FIRST_* FRONT_* VALUES_*
stats file using -1 name "ROWS" nooutput
if (!exists("ROWS_max")) {
  print file . ": no value can be read from it"
  exit status 1
}
rows = int(ROWS_max) + 1
stats file every :::0::0 using -1 name "FIRST" nooutput
n = int(FIRST_records)

# A file cut inside its first row: its rows are as long as they should be.
if (rows == 1 && want_n > n) { n = want_n }

# Every row but the last holds n values; the last may hold fewer, where the
# file ends early.
last = int(ROWS_records) - (rows - 1) * n
if (rows > 2) {
  stats file every :::0::(rows - 2) using -1 name "FRONT" nooutput
  if (int(FRONT_records) != (rows - 1) * n) { last = 0 }
}
if (last < 1 || last > n) {
  print file . ": rows are not all of the same length"
  exit status 1
}
full = (last == n ? rows : rows - 1)
note = ""
if (want_n != 0 && n != want_n) {
  note = sprintf("not the shape of %s: rows of %d values, not %d", want_what, n, want_n)
} else {
  if (want_rows != 0 && full > want_rows) {
    note = sprintf("not the shape of %s: %d rows, not %d", want_what, full, want_rows)
  } else {
    if (want_rows != 0 && (full != want_rows || last < n)) {
      note = sprintf("%d of %d rows", full, want_rows) \
             . (last < n ? sprintf(" and %d of the %d values of the next", last, n) : "")
    } else {
      if (last < n) { note = sprintf("the last row holds %d of %d values", last, n) }
    }
    if (note ne "") { note = "incomplete: " . note }
  }
}
if (note ne "") { print file . ": " . note }


# Whole rows are drawn as an image, which needs at least two of them; a single
# row, and a last row cut short, are drawn cell by cell (column(0) counts from
# the first value that "every" picks, here the row's first). plane_plotcmd(r, f)
# is the command for a file of r rows, f of them whole, named by the variable
# file, with rows of n values.
# A cell of index k is drawn at k * step (step 1 unless a script sets it: the
# physical coordinates of plane.gp).
if (!exists("step")) { step = 1 }
plane_cells(r) = sprintf("file every :::%d::%d ", r - 1, r - 1) \
                 . "using ((column(0) + 1) * step):(fty(n) * step):(0.5 * step):(0.5 * step)" \
                 . ":(shown(ftval(1))) " \
                 . "with boxxyerror fillcolor palette fillstyle solid 1.0 noborder notitle"
plane_image(f) = sprintf("file every :::0::%d ", f - 1) \
                 . "using (ftx(n) * step):(fty(n) * step):(shown(ftval(1))) with image notitle"
plane_plotcmd(r, f) = "plot " . (f == r ? (r >= 2 ? plane_image(f) : plane_cells(r)) \
                                 : f >= 2 ? plane_image(f) . ", " . plane_cells(r) : plane_cells(r))
plane_plot = plane_plotcmd(rows, full)

# Cells are square, unless that would leave the picture a sliver: a file of a few
# rows of many values, as a cut-off one can be, or of many short rows.
# plane_height(w, r, f, extra) is the height of a picture w pixels wide of a file
# of r rows of f values, extra the pixels above and below the plot.
plane_square(r, f) = !(r * 8 < f || r > 8 * f)
plane_height(w, r, f, extra) = r * 8 < f ? 300 : r > 8 * f ? w : int(w * 0.86 * r / f) + extra

# What a title says of the m cells that are drawn grey.
grey_words(m) = m == 0 ? "" : sprintf(" (grey: %d %s NaN or infinite)", m, m == 1 ? "value" : "values")
