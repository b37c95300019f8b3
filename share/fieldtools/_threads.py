"""The command line's one thread for the numerical libraries under numpy."""

import os

# The variables that OpenBLAS, OpenMP and MKL read once, when numpy loads them.
THREAD_VARIABLES = ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS")


def one_thread_each():
    """Sets each of THREAD_VARIABLES that the user has not set to 1: the package
    calls no BLAS, whose idle threads would spin at every start (bench/README.md)."""
    for name in THREAD_VARIABLES:
        os.environ.setdefault(name, "1")
