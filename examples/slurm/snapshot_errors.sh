#!/bin/sh
# After snapshots.sh: each failed task's message, after the name of its folder.
grep -H . snap_*/snappicker.err
