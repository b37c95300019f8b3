"""pytest's options for the Python tests: --share K/N, so that a long file is several
CTest tests that run side by side, --skipped-status, CTest's code for a test whose
every case was skipped, and --deadline, so that a run that hangs fails with its
reason before CTest's timeout ends it without one.

Each file finds the package and the built programs through locations.py. Nothing is
written into the source tree: no bytecode (pyproject.toml turns pytest's cache off).
"""

import collections
import faulthandler
import os
import signal
import sys
import threading

sys.dont_write_bytecode = True

import pytest  # noqa: E402

# Run by tests/install_test.cmake in an installed prefix, with that install's arguments.
collect_ignore = ["installed_test.py"]

# The outcomes of this session's cases and files, for --skipped-status.
outcomes = collections.Counter()
# The case running, for --deadline.
running = ["no case yet"]


def pytest_addoption(parser):
    group = parser.getgroup("fieldtools")
    group.addoption("--share", metavar="K/N",
                    help="run only the cases whose place in the collection, counted from 0, "
                    "is K-1 modulo N: the shares 1/N to N/N run each case once")
    group.addoption("--skipped-status", type=int, metavar="STATUS",
                    help="exit with STATUS when no case passed or failed and one was skipped")
    group.addoption("--deadline", type=float, metavar="SECONDS",
                    help="fail the run SECONDS after it started, with the case running, "
                    "its output so far and the stack of each thread")


def share(config):
    """The share (K, N) that --share asks for, or None."""
    text = config.getoption("share", None)
    if text is None:
        return None
    k, _, n = text.partition("/")
    if not (k.isdigit() and n.isdigit() and 1 <= int(k) <= int(n)):
        raise pytest.UsageError(f"--share {text}: not K/N with 1 <= K <= N")
    return int(k), int(n)


def pytest_collection_modifyitems(config, items):
    asked = share(config)
    if asked is None:
        return
    k, n = asked
    mine = [item for i, item in enumerate(items) if i % n == k - 1]
    others = [item for i, item in enumerate(items) if i % n != k - 1]
    if others:
        config.hook.pytest_deselected(items=others)
    items[:] = mine


def pytest_report_collectionfinish(config, items):
    asked = share(config)
    if asked is not None:
        return f"share {asked[0]} of {asked[1]}: {len(items)} cases"
    return None


def overdue(config, seconds):
    """Ends the run that --deadline gave seconds, saying where it was."""
    capture = config.pluginmanager.getplugin("capturemanager")
    out, err = "", ""
    if capture is not None:
        capture.suspend_global_capture(in_=True)
        out, err = capture.read_global_capture()
    sys.stderr.write(f"\nFAILED: still running after {seconds:g} s (--deadline), in "
                     f"{running[0]}\n--- its standard output so far:\n{out[-4000:]}\n"
                     f"--- its standard error so far:\n{err[-4000:]}\n"
                     "--- the stack of each thread:\n")
    sys.stderr.flush()
    faulthandler.dump_traceback(file=sys.stderr, all_threads=True)
    # The processes the run started go with it (and the group of one that leads its own).
    for pid in children():
        for end in (lambda: os.killpg(pid, signal.SIGKILL) if os.getpgid(pid) == pid else None,
                    lambda: os.kill(pid, signal.SIGKILL)):
            try:
                end()
            except OSError:
                pass
    os._exit(1)


def children():
    """The processes whose parent is this one."""
    found = []
    for name in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rpartition(")")[2].split()
        except (OSError, ValueError):
            continue
        if fields and int(fields[1]) == os.getpid():
            found.append(int(name))
    return found


def pytest_sessionstart(session):
    seconds = session.config.getoption("deadline", None)
    if seconds:
        timer = threading.Timer(seconds, overdue, (session.config, seconds))
        timer.daemon = True
        timer.start()


def pytest_runtest_logstart(nodeid):
    running[0] = nodeid


def pytest_collectreport(report):
    if report.outcome != "passed":
        outcomes[report.outcome] += 1


def pytest_runtest_logreport(report):
    if report.outcome != "passed":
        outcomes[report.outcome] += 1
    elif report.when == "call":
        outcomes["passed"] += 1


def pytest_sessionfinish(session, exitstatus):
    status = session.config.getoption("skipped_status", None)
    ended = (pytest.ExitCode.OK, pytest.ExitCode.NO_TESTS_COLLECTED)
    if (status is not None and exitstatus in ended
            and outcomes["skipped"] and not outcomes["passed"]):
        session.exitstatus = status
