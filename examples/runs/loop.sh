#!/bin/sh
# meanslicer's V (answer 3) in every folder runs/NAME/, four at a time, each run's
# output and standard error kept in its folder; each folder holds its own avgs.dat.
# Ends with status 123 when a run failed (xargs's status).
printf '%s\0' runs/*/ |
  xargs -0 -P 4 -I{} sh -c 'cd "$1" && printf "3\n" | meanslicer > meanslicer.out 2> meanslicer.err' sh {}
