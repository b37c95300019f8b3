"""Where the tests find the source tree, the package and the built programs.

The package is share/fieldtools/ of this source tree, put first on sys.path here.
The programs are those of the build that FIELDTOOLS_BUILD_DIR names (CTest sets it),
else of the one build tree under build/ (build/dev when there are several); a test
that needs them is skipped when there is none.
"""

import os
import sys
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SHARE = os.path.join(SOURCE, "share")
NHDR = os.path.join(SHARE, "avg.nhdr")
NO_BUILD = ("no build of the programs: run cmake --workflow --preset test first, "
            "or set FIELDTOOLS_BUILD_DIR to the folder of a build's programs")

if SHARE not in sys.path:
    sys.path.insert(0, SHARE)


def build_dir():
    """The folder of the built programs, and why there is none when it is None."""
    named = os.environ.get("FIELDTOOLS_BUILD_DIR")
    if named:
        return os.path.abspath(named), None
    top = os.path.join(SOURCE, "build")
    trees = sorted(name for name in os.listdir(top)
                   if os.path.isfile(os.path.join(top, name, "meanslicer"))) \
        if os.path.isdir(top) else []
    if "dev" in trees:
        trees = ["dev"]
    if len(trees) == 1:
        return os.path.join(top, trees[0]), None
    if trees:
        return None, (f"several builds under {top} ({', '.join(trees)}): "
                      "set FIELDTOOLS_BUILD_DIR to the one to test")
    return None, NO_BUILD


def program(name):
    """The path of the built program name; skips the module or test asking when it
    is not built."""
    folder, why = build_dir()
    if folder is None:
        raise unittest.SkipTest(why)
    path = os.path.join(folder, name)
    if not os.access(path, os.X_OK):
        raise unittest.SkipTest(f"{path} not built: build the target {name}")
    return path
