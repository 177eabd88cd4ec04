"""The memory that table samples building a huge value inside their query cost the real qx-server: 1, 2 and 3 samples
at once of `SELECT length(repeat('x', 1000000000)) AS n` over a small table (written the way runs leave it, the e2e
tables fixture). Prints, per build and per number of samples, each answer's status and time, the peak resident size
of the server process itself (VmHWM, reset before each round) and the peak of the server with every process it
started for the samples (their resident sizes summed, polled every 20 ms), in MB, and whether the server lived
through it. With QX_BENCH_OTHER_BIN=path a second build (an older one, say) is measured in the same run, after the
first, on a server of its own; fails on nothing.

Run from the build folder after `ctest -R postgres.start` (or with a running test cluster), with absolute paths:
  QX_SERVER_BIN=$PWD/bin/qx-server QX_DBMANAGER_BIN=$PWD/bin/qx_dbmanager QX_TEST_PG_INFO=$PWD/testing/postgres.info \\
  QX_DUCKDB_LIB=<libduckdb.so> PYTHONPATH=../tests/e2e python3 ../bench/sample_memory_bench.py
The probe that found it saw about 2 GB resident per such sample on a build without a bound, and the third at once
abort the server: the machine needs some 8 GB free for the older build."""
import concurrent.futures
import json
import os
import secrets
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

import server_test
import tables_test
from handlers_test import ADMIN, access_token, new_id, sql
from header_bomb_bench import bench_server, each_build
from server_test import Catalog
from tables_bench import write_parquet

HUGE = "SELECT length(repeat('x', 1000000000)) AS n"


def status_kib(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError):
        pass
    return 0


def children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError):
            continue
        if int(fields[1]) == pid:
            out.append(int(entry))
    return out


class TreePeak:
    """The largest sum of the resident sizes of the process and its children, polled until stopped."""

    def __init__(self, pid):
        self.pid, self.peak, self.stop = pid, 0, threading.Event()
        self.thread = threading.Thread(target=self.poll, daemon=True)
        self.thread.start()

    def poll(self):
        while not self.stop.wait(0.02):
            total = status_kib(self.pid, "VmRSS") + sum(status_kib(c, "VmRSS") for c in children(self.pid))
            self.peak = max(self.peak, total)

    def end(self):
        self.stop.set()
        self.thread.join()
        return self.peak


def measure(binary, label, fixture):
    secret, token_id = secrets.token_hex(16), new_id()
    sql(f"INSERT INTO sessions VALUES ('{token_id}', '{new_id()}', '{ADMIN}', now(), now() + interval '1 hour', "
        f"now(), 'a');")
    token = access_token(secret, token_id)
    with bench_server(binary, "qx-bench-samples-", secret, ("--request-timeout", "120")) as (server, storage):
        path = fixture.data_file(storage, 0)
        os.makedirs(os.path.dirname(path))
        write_parquet(path, "SELECT range::INTEGER AS x, 'r' || range AS label FROM range(20)")
        url = (f"http://127.0.0.1:{server.port}/api/v1/projects/~{fixture.project}/collections/sales/tables/t1/"
               f"sample?" + urllib.parse.urlencode({"format": "csv", "sql": HUGE}))

        def sample(_):
            started = time.monotonic()
            req = urllib.request.Request(url, headers={"Authorization": f"Bearer {token}"})
            try:
                with urllib.request.urlopen(req, timeout=180) as r:
                    status, body = r.status, r.read()
            except urllib.error.HTTPError as e:
                status, body = e.code, e.read()
            except OSError as e:
                status, body = 0, str(e).encode()
            text = body.decode(errors="replace").strip()
            if status >= 400:
                try:
                    text = json.loads(text)["error_description"]
                except ValueError:
                    pass
            return status, time.monotonic() - started, text[:80]

        for n in (1, 2, 3):
            if server.proc.poll() is not None:
                print(f"{label}: {n} at once: not run, the server ended with {server.proc.returncode}", flush=True)
                continue
            with open(f"/proc/{server.proc.pid}/clear_refs", "w") as f:
                f.write("5")  # resets the peak resident size
            idle = status_kib(server.proc.pid, "VmRSS")
            tree = TreePeak(server.proc.pid)
            with concurrent.futures.ThreadPoolExecutor(n) as pool:
                answers = list(pool.map(sample, range(n)))
            peak = status_kib(server.proc.pid, "VmHWM")
            tree_peak = tree.end()
            alive = server.proc.poll() is None
            print(f"{label}: {n} at once: server {idle // 1024} MB idle, peak {peak // 1024} MB; with its sample "
                  f"processes peak {tree_peak // 1024} MB; "
                  f"{'alive' if alive else f'ended with {server.proc.returncode}'}; answers: "
                  + "; ".join(f"{s} in {t:.1f} s {text!r}" for s, t, text in answers), flush=True)
            time.sleep(1)


def main():
    server_test.CATALOG = Catalog()
    fixture = tables_test.Fixture()
    each_build(lambda binary, label: measure(binary, label, fixture))


if __name__ == "__main__":
    sys.exit(main())
