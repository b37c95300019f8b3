"""The statistics of each record of vort.dat, computed on the dask cluster of
dask_cluster.sh, one task a record, and written to stats.nc:

    sbatch dask_cluster.sh python3 stats.py

Each worker reads its records from the file itself: what it is sent is the
file's name and offsets, never the values."""

import os

from dask.distributed import Client
from distributed.security import Security

import fieldtools

tls = os.environ["DASK_TLS_DIR"]
security = Security(tls_ca_file=f"{tls}/ca.pem", tls_client_cert=f"{tls}/cert.pem",
                    tls_client_key=f"{tls}/key.pem", require_encryption=True)
with Client(scheduler_file=os.environ["DASK_SCHEDULER_FILE"], security=security) as client:
    client.wait_for_workers(int(os.environ["SLURM_NTASKS"]), timeout=120)
    ds = fieldtools.open_series("vort.dat", chunks={})
    fieldtools.series_stats(ds).compute().to_netcdf("stats.nc")
    client.shutdown()  # the scheduler and the workers end, and their steps with them
