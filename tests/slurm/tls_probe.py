"""The client of a dask_cluster.sh job that checks the cluster instead of using it.

    tls_probe.py check   the job's certificate folder is the user's alone; the
                         scheduler takes the job's certificate and refuses a
                         client with none or with another; no listener of the
                         job's processes is on a wildcard address
    tls_probe.py wait    waits for the workers (a job whose workers must fail)

Each fault found is one line on standard error, and the status is 1.
"""

import asyncio
import ipaddress
import json
import os
import shutil
import socket
import ssl
import stat
import subprocess
import sys
import tempfile

from dask.distributed import Client
from distributed.security import Security

tls = os.environ["DASK_TLS_DIR"]
scheduler_file = os.environ["DASK_SCHEDULER_FILE"]
job = os.environ["SLURM_JOB_ID"]
faults = []


def security(folder):
    """The Security of a client that shows the certificate in folder."""
    return Security(tls_ca_file=f"{folder}/ca.pem", tls_client_cert=f"{folder}/cert.pem",
                    tls_client_key=f"{folder}/key.pem", require_encryption=True)


def job_listeners():
    """(address, port, pid) of each listening TCP socket of a process of this job,
    Slurm's own (srun and slurmstepd, whose ports it keeps) aside."""
    inodes = {}
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as rows:
            for row in list(rows)[1:]:
                field = row.split()
                if field[3] != "0A":  # LISTEN
                    continue
                address, port = field[1].split(":")
                raw = bytes.fromhex(address)
                # The kernel prints each 32-bit word in the host's byte order.
                words = b"".join(raw[k:k + 4][::-1] for k in range(0, len(raw), 4))
                inodes[field[9]] = (ipaddress.ip_address(words), int(port, 16))
    mine = {f"{name}={os.environ[name]}".encode() for name in ("SLURM_JOB_ID", "SLURM_CONF")
            if name in os.environ}
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as environ:
                variables = environ.read().split(b"\0")
            # The job of this cluster, when two test clusters both number a job 7.
            if not mine <= set(variables):
                continue
            with open(f"/proc/{pid}/comm") as comm:
                if comm.read().strip() in ("srun", "slurmstepd"):
                    continue
            for fd in os.listdir(f"/proc/{pid}/fd"):
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
                if target.startswith("socket:[") and target[8:-1] in inodes:
                    found.append((*inodes[target[8:-1]], int(pid)))
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            continue  # a process that ended meanwhile
    return found


def refused(connect, what):
    """connect() must fail: a client that the scheduler must not take."""
    try:
        connect()
    except (OSError, ssl.SSLError, TimeoutError, asyncio.TimeoutError):
        return
    faults.append(f"the scheduler took a client {what}")


def tls_connect(host, port, certificate):
    """A TLS connection that trusts the job's CA and shows certificate (a folder, or
    None): it fails unless the scheduler takes it and begins its handshake."""
    context = ssl.create_default_context(cafile=f"{tls}/ca.pem")
    context.check_hostname = False
    if certificate:
        context.load_cert_chain(f"{certificate}/cert.pem", f"{certificate}/key.pem")
    with socket.create_connection((host, port), timeout=10) as raw:
        with context.wrap_socket(raw) as conn:
            if conn.recv(1) == b"":
                raise ConnectionResetError("closed")


def check():
    mode = os.stat(tls)
    if stat.S_IMODE(mode.st_mode) != 0o700 or mode.st_uid != os.getuid():
        faults.append(f"{tls} has mode {stat.S_IMODE(mode.st_mode):o}, owner {mode.st_uid}")
    for name in sorted(os.listdir(tls)):
        if stat.S_IMODE(os.stat(f"{tls}/{name}").st_mode) & 0o077:
            faults.append(f"{tls}/{name} may be read by others")
    if sorted(os.listdir(tls)) != ["ca.pem", "cert.pem", "key.pem", "scheduler.json"]:
        faults.append(f"{tls} holds {sorted(os.listdir(tls))}")

    with Client(scheduler_file=scheduler_file, security=security(tls), timeout=30) as client:
        client.wait_for_workers(int(os.environ["SLURM_NTASKS"]), timeout=60)
        info = client.scheduler_info()
        address = json.load(open(scheduler_file))["address"]
        if not address.startswith("tls://"):
            faults.append(f"the scheduler is at {address}")
        host, port = address[len("tls://"):].rsplit(":", 1)
        host = host.strip("[]")

        # The job's certificate is taken; a certificate of another authority (made
        # here, by a client that trusts the job's), none, or no TLS, is refused.
        tls_connect(host, int(port), tls)
        with tempfile.TemporaryDirectory() as other:
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=other",
                            "-keyout", f"{other}/key.pem", "-out", f"{other}/cert.pem"],
                           check=True, capture_output=True)
            shutil.copy(f"{tls}/ca.pem", other)
            refused(lambda: tls_connect(host, int(port), other),
                    "with the certificate of another authority")
            refused(lambda: Client(address, security=security(other), timeout=5).close(),
                    "through dask with the certificate of another authority")
        refused(lambda: tls_connect(host, int(port), None), "with no certificate")
        refused(lambda: Client(f"tcp://{host}:{port}", timeout=5).close(), "without TLS")

        # The job's servers: the scheduler, its dashboard, each worker and its nanny.
        expected = {(host, int(port)), ("127.0.0.1", info["services"]["dashboard"])}
        for worker, about in info["workers"].items():
            for server in (worker, about["nanny"]):
                h, p = server.split("://")[1].rsplit(":", 1)
                expected.add((h.strip("[]"), int(p)))
        listening = job_listeners()
        seen = {(str(a), p) for a, p, _ in listening}
        for server in sorted(expected - seen):
            faults.append(f"no listener of the job at {server}")
        for a, p, pid in listening:
            if a.is_unspecified:
                faults.append(f"process {pid} of the job listens on {a}:{p}")
        print(f"tls_probe: {len(listening)} listeners of the job:",
              " ".join(sorted(f"{a}:{p}" for a, p, _ in listening)))
        client.shutdown()


if sys.argv[1] == "check":
    check()
else:
    with Client(scheduler_file=scheduler_file, security=security(tls), timeout=30) as client:
        client.wait_for_workers(int(os.environ["SLURM_NTASKS"]), timeout=120)
for fault in faults:
    print("tls_probe:", fault, file=sys.stderr)
sys.exit(1 if faults else 0)
