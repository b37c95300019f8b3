#!/bin/sh
# One run of meanslicer in a folder of its own, jobs/U, with a link to its input:
# the outputs have fixed names, so each job needs its own folder. Run it in the
# folder that holds run1/avgs.dat.
set -e
mkdir -p jobs/U && cd jobs/U
ln -s ../../run1/avgs.dat .
printf '2\n' | meanslicer > meanslicer.out
