#!/bin/sh
# The number of whole snapshots in vort.dat: its size over 8,388,616 bytes a record
# (-L: the size of the file a link leads to, not of the link).
echo $(( $(stat -L -c %s vort.dat) / 8388616 ))
