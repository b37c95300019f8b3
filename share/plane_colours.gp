# The colour scale of plane.gp and series.gp, which load this file with lo and
# hi set to the span of values to colour (and scale to 'diverging' or
# 'sequential', or unset for the default: diverging when the span takes both
# signs; quantity to what the values are, for the box's label, or unset). It sets the palette, the colour range and its box's label, the grey
# of missing cells behind the picture, and shown(v), the number a value v is
# drawn as: v itself, or v in units of 10^k for a span outside 1e-2..1e5 in
# size (gnuplot's axes end at half the largest double, and labels of tiny
# values are too long for the box).

if (!exists("scale")) scale = (lo < 0 && hi > 0 ? "diverging" : "sequential")
if (scale ne "diverging" && scale ne "sequential") {
  print "scale is 'diverging' or 'sequential', not '" . scale . "'"
  exit status 2
}

# Values are drawn as they are when the span's larger end is 1e-2 to 1e5 in
# size, else divided by 10^k, so that the colour box's labels stay short.
big = (-lo > hi ? -lo : hi)
k = (big == 0 || big >= 1e-2 && big < 1e5 ? 0 : floor(log10(big)))
shown(v) = (k == 0 ? v : ft_shift(v, -k))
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

set format cb "%g"
set cbrange [cblo : cbhi]
# The box names the quantity (quantity, when set) and the power of ten the values
# are drawn in units of. gnuplot sets its label too close to narrow tick labels,
# and the picture needs room on the right for it.
cb_words = (exists("quantity") ? quantity : "") \
           . (k != 0 ? sprintf("%sin units of 1e%d", exists("quantity") ? ", " : "", k) : "")
if (cb_words ne "") {
  set cblabel cb_words noenhanced offset char 1.5, 0
  set rmargin 15
} else {
  unset cblabel
}
if (scale eq "diverging") {
  set palette defined (0 "#2166ac", 0.25 "#67a9cf", 0.5 "#f7f7f7", 0.75 "#ef8a62", 1 "#b2182b")
} else {
  set palette defined (0 "#440154", 0.25 "#3b528b", 0.5 "#21908d", 0.75 "#5dc963", 1 "#fde725")
}
# Missing values leave their cells empty, showing this grey behind the image.
set object 1 rectangle from graph 0, 0 to graph 1, 1 behind fillcolor rgb "#969696" \
  fillstyle solid 1.0 noborder
