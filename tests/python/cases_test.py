"""cases.py on a script of its own: its parts run each case exactly once, a part
with a failing case fails and the others pass, and a part that is not K/N is
refused.

    cases_test.py CASES_PY
"""
import os
import subprocess
import sys
import tempfile
import unittest

CASES = os.path.abspath(sys.argv.pop(1))

# Five cases in two classes; each writes its name to the file its command line
# names (which the script takes off sys.argv, as the project's test scripts do),
# and the one named in FAIL fails.
SCRIPT = '''import os, sys, unittest
LOG = sys.argv.pop(1)

class Case(unittest.TestCase):
    def run_case(self):
        with open(LOG, "a") as f:
            f.write(self.id() + "\\n")
        self.assertNotEqual(os.environ.get("FAIL"), self._testMethodName)

class First(Case):
    def test_a(self): self.run_case()
    def test_b(self): self.run_case()
    def test_c(self): self.run_case()

class Second(Case):
    def test_d(self): self.run_case()
    def test_e(self): self.run_case()

if __name__ == "__main__":
    unittest.main()
'''
NAMES = sorted('sample.%s.test_%s' % (c, m)
               for c, ms in (('First', 'abc'), ('Second', 'de')) for m in ms)


class Parts(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.script = os.path.join(self.dir.name, 'sample.py')
        with open(self.script, 'w') as f:
            f.write(SCRIPT)
        self.log = os.path.join(self.dir.name, 'ran.txt')

    def tearDown(self):
        self.dir.cleanup()

    def part(self, part, fail=None):
        env = dict(os.environ, FAIL=fail or '')
        return subprocess.run([sys.executable, CASES, part, self.script, self.log],
                              capture_output=True, text=True, env=env, timeout=30)

    def ran(self):
        with open(self.log) as f:
            return sorted(f.read().split())

    def test_parts_run_each_case_once(self):
        for n in (1, 2, 3, 7):
            with self.subTest(parts=n):
                if os.path.exists(self.log):
                    os.remove(self.log)
                for k in range(1, n + 1):
                    run = self.part('%d/%d' % (k, n))
                    self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                self.assertEqual(self.ran(), NAMES)

    def test_a_failing_case_fails_its_part_alone(self):
        codes = [self.part('%d/2' % k, fail='test_d').returncode for k in (1, 2)]
        self.assertEqual(sorted(codes), [0, 1])
        self.assertEqual(self.ran(), NAMES)

    def test_a_part_not_k_of_n_is_refused(self):
        for part in ('0/2', '3/2', '2'):
            with self.subTest(part=part):
                run = self.part(part)
                self.assertNotEqual(run.returncode, 0)
                self.assertFalse(os.path.exists(self.log))


if __name__ == '__main__':
    unittest.main(verbosity=2)
