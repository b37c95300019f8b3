"""pytest's options for the Python tests: --share K/N, so that a long file is several
CTest tests that run side by side, and --skipped-status, CTest's code for a test
whose every case was skipped.

Each file finds the package and the built programs through locations.py. Nothing is
written into the source tree: no bytecode (pyproject.toml turns pytest's cache off).
"""

import sys

sys.dont_write_bytecode = True

import pytest  # noqa: E402

# Run by tests/install_test.cmake in an installed prefix, with that install's arguments.
collect_ignore = ["installed_test.py"]

# The outcomes of this session's cases and files, for --skipped-status.
outcomes = {"passed": 0, "failed": 0, "skipped": 0}


def pytest_addoption(parser):
    group = parser.getgroup("fieldtools")
    group.addoption("--share", metavar="K/N",
                    help="run only the cases whose place in the collection, counted from 0, "
                    "is K-1 modulo N: the shares 1/N to N/N run each case once")
    group.addoption("--skipped-status", type=int, metavar="STATUS",
                    help="exit with STATUS when no case passed or failed and one was skipped")


def share(config):
    """The share (K, N) that --share asks for, or None."""
    text = config.getoption("share", None)
    if text is None:
        return None
    k, slash, n = text.partition("/")
    if not (slash and k.isdigit() and n.isdigit() and 1 <= int(k) <= int(n)):
        raise pytest.UsageError(f"--share {text}: not K/N with 1 <= K <= N")
    return int(k), int(n)


def pytest_configure(config):
    share(config)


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
    if (status is not None and exitstatus in (pytest.ExitCode.OK, pytest.ExitCode.NO_TESTS_COLLECTED)
            and outcomes["skipped"] and not outcomes["passed"] and not outcomes["failed"]):
        session.exitstatus = status
