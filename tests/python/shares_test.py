"""The option --share K/N of conftest.py on a file of its own: the shares run each
case exactly once, a share with a failing case fails and the others pass, a share
that is not K/N is refused, and --skipped-status is the status of a run whose every
case was skipped, and of no other.

    python3 -m pytest tests/python/shares_test.py
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CONFTEST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "conftest.py")

# Five cases in two classes; each writes its name to the file LOG names, the one
# named in FAIL fails and every one skips when SKIP is set.
SAMPLE = '''import os, unittest

class Case(unittest.TestCase):
    def run_case(self):
        with open(os.environ["LOG"], "a") as f:
            f.write(self.id() + "\\n")
        if os.environ.get("SKIP"):
            self.skipTest("asked to")
        self.assertNotEqual(os.environ.get("FAIL"), self._testMethodName)

class First(Case):
    def test_a(self): self.run_case()
    def test_b(self): self.run_case()
    def test_c(self): self.run_case()

class Second(Case):
    def test_d(self): self.run_case()
    def test_e(self): self.run_case()
'''
NAMES = sorted('sample_test.%s.test_%s' % (c, m)
               for c, ms in (('First', 'abc'), ('Second', 'de')) for m in ms)


class Shares(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        with open(os.path.join(self.dir.name, 'sample_test.py'), 'w') as f:
            f.write(SAMPLE)
        with open(os.path.join(self.dir.name, 'pytest.ini'), 'w') as f:
            f.write('[pytest]\naddopts = -p no:cacheprovider\n')
        shutil.copy(CONFTEST, self.dir.name)
        self.log = os.path.join(self.dir.name, 'ran.txt')

    def tearDown(self):
        self.dir.cleanup()

    def pytest(self, *args, **env):
        env = dict({k: v for k, v in os.environ.items() if k not in ('FAIL', 'SKIP')},
                   LOG=self.log, PYTHONDONTWRITEBYTECODE='1', **env)
        return subprocess.run([sys.executable, '-m', 'pytest', '-rs', 'sample_test.py', *args],
                              cwd=self.dir.name, capture_output=True, text=True, env=env,
                              timeout=40)

    def ran(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return sorted(f.read().split())

    def test_shares_run_each_case_once(self):
        for n in (1, 2, 3, 5):
            with self.subTest(shares=n):
                if os.path.exists(self.log):
                    os.remove(self.log)
                for k in range(1, n + 1):
                    run = self.pytest('--share', '%d/%d' % (k, n))
                    self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                self.assertEqual(self.ran(), NAMES)

    def test_a_failing_case_fails_its_share_alone(self):
        codes = [self.pytest('--share', '%d/2' % k, FAIL='test_d').returncode for k in (1, 2)]
        self.assertEqual(sorted(codes), [0, 1])
        self.assertEqual(self.ran(), NAMES)

    def test_a_share_not_k_of_n_is_refused(self):
        for share in ('0/2', '3/2', '2', '1/0', 'a/b', '-1/2'):
            with self.subTest(share=share):
                run = self.pytest('--share=' + share)
                self.assertEqual(run.returncode, 4, run.stdout + run.stderr)
                self.assertIn('--share %s: not K/N' % share, run.stderr)
                self.assertEqual(self.ran(), [])

    def test_skipped_status_only_when_every_case_was_skipped(self):
        for share, env, status in (('1/1', {'SKIP': '1'}, 77), ('2/2', {'SKIP': '1'}, 77),
                                   ('1/1', {}, 0), ('1/1', {'FAIL': 'test_a'}, 1)):
            with self.subTest(share=share, env=env):
                run = self.pytest('--share', share, '--skipped-status', '77', **env)
                self.assertEqual(run.returncode, status, run.stdout + run.stderr)
        # A file that skips itself as it is imported, as one without a build does.
        with open(os.path.join(self.dir.name, 'sample_test.py'), 'w') as f:
            f.write('import unittest\nraise unittest.SkipTest("no build")\n')
        run = self.pytest('--skipped-status', '77')
        self.assertEqual(run.returncode, 77, run.stdout + run.stderr)
        self.assertIn('no build', run.stdout)


if __name__ == '__main__':
    unittest.main(verbosity=2)
