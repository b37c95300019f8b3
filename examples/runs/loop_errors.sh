#!/bin/sh
# After the loop: each failed run's message, after the name of its folder.
grep -H . runs/*/meanslicer.err
