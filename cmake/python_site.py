"""Prints where this Python looks for modules under PREFIX, relative to it.

    python3 python_site.py PREFIX

Of the folders this Python searches (its site folders and the user's, as
~/.local/lib/python3.11/site-packages), the nearest to PREFIX that lies under it
(for /usr on Debian, lib/python3/dist-packages rather than that of /usr/local); when
none does, lib/pythonX.Y/site-packages, where a Python or a virtual environment
installed at PREFIX looks. The install puts the package fieldtools there.
"""

import os
import site
import sys

prefix = os.path.realpath(sys.argv[1])
under = [
    os.path.relpath(os.path.realpath(folder), prefix)
    for folder in site.getsitepackages() + [site.getusersitepackages()]
    if os.path.realpath(folder).startswith(prefix + os.sep)
]
if under:
    print(min(under, key=lambda folder: folder.count(os.sep)))
else:
    print(f"lib/python{sys.version_info.major}.{sys.version_info.minor}/site-packages")
