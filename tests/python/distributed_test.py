"""series_stats and a time mean on a real dask.distributed cluster.

    python3 -m pytest tests/python/distributed_test.py

Starts a cluster of two worker processes on 127.0.0.1, opens a vort.dat
written here through the engine with one record a chunk, and computes there
the statistics of each record and the mean over time. The results must be
numpy's on the raw file (min, max, cells and times bit for bit, mean and rms
within the bound series_stats states, the time mean within R eps of numpy's),
the tasks must have run in the workers' processes, and the Dataset sent to them
must be small: a file's name, identity and offsets, never its values; a file
renamed over it afterwards is found out by the workers.
"""

import os
import pickle
import sys
import tempfile
import time
import unittest
from unittest import mock

import numpy as np

import dask
import distributed

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from locations import SHARE  # noqa: E402
import fieldtools  # noqa: E402
from coded_fields import bits  # noqa: E402
from stats_reference import mean_rms_close, reference  # noqa: E402

N = 1024 * 1024
RECORDS = 6
DBL_MAX = 1.7976931348623157e308


def record(r):
    """Record r: value n is r * 2**24 + n, with extremes at cells that tell r."""
    x = r * float(2**24) + np.arange(N, dtype=np.float64)
    x[r] = -DBL_MAX if r % 2 else DBL_MAX  # the sums overflow but for the scaling
    x[100 + r] = np.nan if r == 3 else -0.0
    x[200] = np.inf if r == 4 else 5e-324
    return x


# The workers are processes started afresh: they find the package through the
# environment they inherit, which the other tests of a session keep as it was.
@mock.patch.dict(os.environ, {"PYTHONPATH": os.pathsep.join(
    [SHARE] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])})
class Distributed(unittest.TestCase):
    def test_stats_and_time_mean_on_two_worker_processes(self):
        started = time.monotonic()
        with tempfile.TemporaryDirectory(prefix="distributed_test_") as tmp:
            path = os.path.join(tmp, "vort.dat")
            times = np.array([0.5, 1.0, 1.0, 0.25, -0.0, 2.0])  # a restarted run
            with open(path, "wb") as f:
                for r in range(RECORDS):
                    f.write(np.array([times[r]], "<f8").tobytes() + record(r + 1).tobytes())
            raw = np.fromfile(path, "<f8").reshape(RECORDS, 1 + N)

            with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                          host="127.0.0.1", dashboard_address=None,
                                          worker_dashboard_address=None) as cluster, \
                    distributed.Client(cluster) as client:
                ds = fieldtools.open_series(path, chunks={"time": 1})
                self.assertEqual(ds.vorticity.data.numblocks, (RECORDS, 1, 1))
                # What goes to the workers: the file's name and offsets.
                sent = len(pickle.dumps(ds))
                self.assertLess(sent, 65536, sent)  # the values: 48 MiB
                stats = fieldtools.series_stats(ds)
                mean = ds.vorticity.mean("time")
                graph = len(pickle.dumps(dict(stats.__dask_graph__())))
                self.assertLess(graph, 16384 * RECORDS, graph)
                with distributed.get_task_stream(client) as stream:
                    stats, mean = dask.compute(stats, mean)
                workers = set(client.scheduler_info()["workers"])
                pids = client.run(os.getpid)
                # A file of the same length renamed over the name: the workers, which
                # open it by its name, find another file and say so.
                replaced = path + ".new"
                with open(replaced, "wb") as f:
                    f.write(raw.tobytes())
                os.replace(replaced, path)
                with self.assertRaisesRegex(fieldtools.FieldFileError,
                                            "another file has its name since it was opened"):
                    ds.vorticity.sum().compute()
                ran = [task["worker"] for task in stream.data]
                print(f"distributed: {len(ran)} tasks on the workers "
                      f"{sorted(ran.count(w) for w in workers)}, the Dataset {sent} bytes "
                      f"pickled, the graph of the statistics {graph}")
            self.assertEqual(len(workers), 2)
            self.assertNotIn(os.getpid(), pids.values())
            self.assertTrue(ran and set(ran) <= workers, ran)
            self.assertGreaterEqual(len(ran), RECORDS)
            self.assertEqual(set(ran), workers)  # both took records

            self.assertTrue(np.array_equal(bits(stats.time.values), bits(raw[:, 0])))
            for r in range(RECORDS):
                expected = reference(raw[r, 1:])
                low, high, peak = expected[:3]
                self.assertEqual(bits(stats["min"].values[r]), bits(low), r)
                self.assertEqual(bits(stats["max"].values[r]), bits(high), r)
                self.assertEqual((int(stats.i[r]), int(stats.j[r])),
                                 (peak % 1024 + 1, peak // 1024 + 1), r)
                self.assertTrue(mean_rms_close(float(stats["mean"][r]), float(stats["rms"][r]),
                                               expected), r)
            # The time mean skips NaN, as xarray's mean does; the sums of a cell
            # are taken in dask's order, within R eps of its mean |value|.
            with np.errstate(all="ignore"):
                want = np.nanmean(raw[:, 1:], axis=0).reshape(1024, 1024)
                scale = np.nanmean(np.abs(raw[:, 1:]), axis=0).reshape(1024, 1024)
            got = mean.values
            finite = np.isfinite(want)
            self.assertTrue(np.array_equal(np.isfinite(got), finite))
            self.assertTrue(np.array_equal(got[~finite], want[~finite], equal_nan=True))
            with np.errstate(invalid="ignore"):  # inf - inf where not finite
                error = np.abs(got - want)
            self.assertTrue(np.all(error[finite] <= RECORDS * 2.0**-52 * scale[finite]))
            print(f"distributed: passed in {time.monotonic() - started:.1f} s")


if __name__ == "__main__":
    unittest.main()
