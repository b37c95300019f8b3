"""The options of conftest.py on a file of its own: the shares of --share K/N run
each case exactly once, a share with a failing case fails and the others pass, a
share that is not K/N is refused; --skipped-status is the status of a run whose
every case was skipped, and of no other; --deadline fails a run that hangs, naming
its case and where it waited, and ends the processes it started. And the build
that locations.py gives the tests: the one FIELDTOOLS_BUILD_DIR names, else the one
under build/ (build/dev among several), else none and the reason.

    python3 -m pytest tests/python/options_test.py
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

CONFTEST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "conftest.py")

# Six cases in three classes; each writes its name to the file LOG names, the one
# named in FAIL fails, the one named in SKIP skips (every one for "all") and the
# last waits for a minute when HANG is set.
SAMPLE = '''import os, subprocess, unittest

class Case(unittest.TestCase):
    def run_case(self):
        with open(os.environ["LOG"], "a") as f:
            f.write(self.id() + "\\n")
        if os.environ.get("SKIP") in ("all", self._testMethodName):
            self.skipTest("asked to")
        self.assertNotEqual(os.environ.get("FAIL"), self._testMethodName)

class First(Case):
    def test_a(self): self.run_case()
    def test_b(self): self.run_case()
    def test_c(self): self.run_case()

class Second(Case):
    def test_d(self): self.run_case()
    def test_e(self): self.run_case()

class Hangs(Case):
    def test_waits(self):
        self.run_case()
        if os.environ.get("HANG"):
            child = subprocess.Popen(["sleep", "60"])
            with open(os.environ["LOG"] + ".pid", "w") as f:
                f.write(str(child.pid))
            print("waiting for sleep")
            child.wait()
'''
NAMES = sorted('sample_test.%s.test_%s' % (c, m)
               for c, ms in (('First', 'abc'), ('Second', 'de'), ('Hangs', ['waits'])) for m in ms)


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
        env = dict({k: v for k, v in os.environ.items() if k not in ('FAIL', 'SKIP', 'HANG')},
                   LOG=self.log, PYTHONDONTWRITEBYTECODE='1', **env)
        return subprocess.run([sys.executable, '-m', 'pytest', '-v', '-rs', 'sample_test.py',
                               *args],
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
                counts = []
                for k in range(1, n + 1):
                    run = self.pytest('--share', '%d/%d' % (k, n))
                    self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                    counts.append(run.stdout.count(' PASSED') + run.stdout.count(' SKIPPED'))
                    if n > 1:
                        self.assertIn('%d deselected' % (len(NAMES) - counts[-1]), run.stdout)
                self.assertEqual(self.ran(), NAMES)
                self.assertEqual(sum(counts), len(NAMES))

    def test_a_failing_case_fails_its_share_alone(self):
        codes = [self.pytest('--share', '%d/2' % k, FAIL='test_d').returncode for k in (1, 2)]
        self.assertEqual(sorted(codes), [0, 1])
        self.assertEqual(self.ran(), NAMES)

    def test_a_share_not_k_of_n_is_refused(self):
        for share in ('0/2', '3/2', '2', '1/0', 'a/2', '1/b', '-1/2', '1/2/3'):
            with self.subTest(share=share):
                run = self.pytest('--share=' + share)
                self.assertEqual(run.returncode, 4, run.stdout + run.stderr)
                self.assertIn('--share %s: not K/N' % share, run.stderr)
                self.assertEqual(self.ran(), [])

    def test_skipped_status_only_when_every_case_was_skipped(self):
        for share, env, status in (('1/1', {'SKIP': 'all'}, 77), ('2/2', {'SKIP': 'all'}, 77),
                                   ('1/1', {}, 0), ('1/1', {'FAIL': 'test_a'}, 1),
                                   ('1/1', {'SKIP': 'test_a'}, 0),
                                   ('2/6', {'SKIP': 'test_a', 'FAIL': 'test_b'}, 1)):
            with self.subTest(share=share, env=env):
                run = self.pytest('--share', share, '--skipped-status', '77', **env)
                self.assertEqual(run.returncode, status, run.stdout + run.stderr)
        # A run of no case at all is not a skipped one.
        run = self.pytest('-k', 'no_such_case', '--skipped-status', '77')
        self.assertEqual(run.returncode, 5, run.stdout + run.stderr)
        # A file that skips itself as it is imported, as one without a build does.
        with open(os.path.join(self.dir.name, 'sample_test.py'), 'w') as f:
            f.write('import unittest\nraise unittest.SkipTest("no build")\n')
        run = self.pytest('--skipped-status', '77')
        self.assertEqual(run.returncode, 77, run.stdout + run.stderr)
        self.assertIn('no build', run.stdout)

    def test_deadline_fails_a_run_that_hangs_with_where_it_waited(self):
        started = time.monotonic()
        run = self.pytest('--deadline', '3', HANG='1')
        self.assertLess(time.monotonic() - started, 30)
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        self.assertIn('FAILED: still running after 3 s (--deadline), in '
                      'sample_test.py::Hangs::test_waits', run.stderr)
        self.assertIn('waiting for sleep', run.stderr)
        self.assertRegex(run.stderr, r'sample_test.py", line \d+ in test_waits')
        self.assertEqual(self.ran(), NAMES)  # the cases before it ran
        with open(self.log + '.pid') as f:
            pid = int(f.read())
        for _ in range(500):
            try:
                with open('/proc/%d/stat' % pid) as f:
                    if f.read().rpartition(')')[2].split()[0] == 'Z':
                        break
            except FileNotFoundError:
                break
            time.sleep(0.01)
        else:
            self.fail('the sleep the run started is still running')
        # A run that ends in time is not failed later.
        run = self.pytest('--deadline', '20')
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)


class Builds(unittest.TestCase):
    """Which build locations.py gives the tests, in a source tree of its own."""

    def test_the_build_named_else_the_one_present_else_a_reason(self):
        for trees, named, want in (
                ((), None, 'None no build of the programs'),
                (('asan',), None, 'build/asan None'),
                (('asan', 'dev'), None, 'build/dev None'),
                (('asan', 'tsan'), None, 'None several builds under'),
                (('asan', 'tsan'), '/elsewhere/b', '/elsewhere/b None'),
                (('dev', 'empty'), None, 'build/dev None'),
                (('empty', 'tsan'), None, 'build/tsan None')):
            with self.subTest(trees=trees, named=named), \
                    tempfile.TemporaryDirectory() as source:
                os.makedirs(os.path.join(source, 'tests', 'python'))
                shutil.copy(os.path.join(os.path.dirname(CONFTEST), 'locations.py'),
                            os.path.join(source, 'tests', 'python'))
                for tree in trees:
                    os.makedirs(os.path.join(source, 'build', tree))
                    if tree != 'empty':
                        open(os.path.join(source, 'build', tree, 'meanslicer'), 'w').close()
                env = {k: v for k, v in os.environ.items() if k != 'FIELDTOOLS_BUILD_DIR'}
                if named:
                    env['FIELDTOOLS_BUILD_DIR'] = named
                run = subprocess.run(
                    [sys.executable, '-B', '-c', 'import locations; print(*locations.build_dir())'],
                    cwd=os.path.join(source, 'tests', 'python'), env=env, capture_output=True,
                    text=True, timeout=30)
                self.assertEqual(run.returncode, 0, run.stderr)
                got = run.stdout.replace(source + '/', '')
                self.assertTrue(got.startswith(want), got)


if __name__ == '__main__':
    unittest.main(verbosity=2)
