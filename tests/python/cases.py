"""Runs one share of the unittest cases of a test script, so that a long script is
several CTest tests that run side by side.

    cases.py K/N SCRIPT ARG...

Imports SCRIPT as a module with ARG... as its command line (as if run as
SCRIPT ARG...), lists its cases in unittest's order and runs those whose place
in that list, counted from 0, is K less one modulo N: the shares 1/N to N/N run each
case exactly once, whatever cases the script gains or loses. Exits 1 if a case
fails, 0 otherwise (also for a part that has no case, which it says).
"""
import importlib.util
import os
import sys
import unittest
import warnings


def main():
    part, script = sys.argv[1], os.path.abspath(sys.argv[2])
    k, n = (int(x) for x in part.split('/'))
    if not 1 <= k <= n:
        raise SystemExit('cases.py: part %s: not K/N with 1 <= K <= N' % part)
    sys.argv = [script] + sys.argv[3:]
    sys.path.insert(0, os.path.dirname(script))
    name = os.path.splitext(os.path.basename(script))[0]
    found = importlib.util.spec_from_file_location(name, script)
    module = importlib.util.module_from_spec(found)
    sys.modules[name] = module
    found.loader.exec_module(module)

    def flat(suite):
        for t in suite:
            if isinstance(t, unittest.TestSuite):
                yield from flat(t)
            else:
                yield t

    cases = list(flat(unittest.defaultTestLoader.loadTestsFromModule(module)))
    mine = [t for i, t in enumerate(cases) if i % n == k - 1]
    print('%s, part %d of %d: %d of its %d cases' % (name, k, n, len(mine), len(cases)))
    with warnings.catch_warnings():
        result = unittest.TextTestRunner(verbosity=2).run(unittest.TestSuite(mine))
    sys.exit(0 if result.wasSuccessful() else 1)


main()
