"""Table data over HTTP against the table engine and cp in the same run, on a large Parquet table written the way
runs leave it (the e2e tables fixture): the first 1,000 rows as a Parquet sample, the schema, and the download,
each as a ratio to the same work done directly with the engine's C interface: on an engine kept open (the
strictest reference) and on one opened for the statement and closed after it (what a program run through the
engine's command line does); the download's throughput against cp; and the server's resident memory at its peak
during the download, over its idle size. Prints one line per measure; fails on nothing.

Run from the build folder after `ctest -R postgres.start` (or with a running test cluster), with absolute paths:
  QX_SERVER_BIN=$PWD/bin/qx-server QX_DBMANAGER_BIN=$PWD/bin/qx_dbmanager QX_TEST_PG_INFO=$PWD/testing/postgres.info \\
  QX_DUCKDB_LIB=<libduckdb.so> PYTHONPATH=../tests/e2e:../bench python3 -m unittest -v tables_bench
QX_BENCH_ROWS sets the table's size (20 million rows, the default: about 1 GB)."""
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request

import server_test
import tables_test
from server_test import Catalog

ROWS = int(os.environ.get("QX_BENCH_ROWS", "20000000"))
TIMES = 3


def setUpModule():
    server_test.CATALOG = Catalog()


def best(work, times_run=TIMES):
    """The shortest of a few runs, in seconds."""
    times = []
    for _ in range(times_run):
        started = time.perf_counter()
        work()
        times.append(time.perf_counter() - started)
    return min(times)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class TableBench(tables_test.Tables):
    def setUp(self):
        super().setUp()
        # The committed data of t1, replaced by a large table: random doubles and texts, and the system column.
        path = self.f.data_file(self.storage, 0)
        engine = tables_test.Engine()
        try:
            os.remove(path)
            engine.run(f"COPY (SELECT range AS x, random() AS y, md5(range::VARCHAR) AS label, range AS \"$qx.id\" "
                       f"FROM range({ROWS})) TO '{path}' (FORMAT parquet)")
        finally:
            engine.close()
        self.data_path = path

    def fetch(self, path, sink=None):
        req = urllib.request.Request(f"http://127.0.0.1:{self.server.port}/api/v1{path}",
                                     headers={"Authorization": f"Bearer {self.token}"})
        with urllib.request.urlopen(req, timeout=600) as r:
            while True:
                chunk = r.read(1 << 20)
                if not chunk:
                    return
                if sink:
                    sink.write(chunk)

    def test_bench(self):
        size = os.path.getsize(self.data_path)
        base = f"{self.base}/collections/sales/tables/t1"
        out = tempfile.mkdtemp(prefix="qx-bench-")
        engine = tables_test.Engine()
        try:
            target = os.path.join(out, "direct.parquet")

            sample_sql = (f"COPY (SELECT x, y, label FROM read_parquet('{self.data_path}') LIMIT 1000) "
                          f"TO '{target}' (FORMAT parquet)")
            schema_sql = f"DESCRIBE SELECT * FROM read_parquet('{self.data_path}')"

            def direct_sample(on):
                on.run(sample_sql)
                os.remove(target)

            def fresh(work):
                once = tables_test.Engine()
                try:
                    work(once)
                finally:
                    once.close()

            sample = best(lambda: self.fetch(f"{base}/sample?len=1000&format=parquet"), 7)
            sample_direct = best(lambda: direct_sample(engine), 7)
            sample_fresh = best(lambda: fresh(direct_sample), 7)
            schema = best(lambda: self.fetch(f"{base}/schema"), 7)
            schema_direct = best(lambda: engine.run(schema_sql), 7)
            schema_fresh = best(lambda: fresh(lambda on: on.run(schema_sql)), 7)
        finally:
            engine.close()

        idle = rss_kib(self.server.proc.pid)
        peak = [idle]
        done = threading.Event()

        def watch():
            while not done.is_set():
                peak[0] = max(peak[0], rss_kib(self.server.proc.pid))
                time.sleep(0.005)

        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            def download():
                with open(os.path.join(out, "download.parquet"), "wb") as f:
                    self.fetch(f"{base}/download", f)

            download_time = best(download)
        finally:
            done.set()
            watcher.join()
        copy_time = best(lambda: subprocess.run(["cp", self.data_path, os.path.join(out, "copy.parquet")], check=True))
        shutil.rmtree(out, True)

        print(f"\ntable: {ROWS} rows, {size / 1e6:.0f} MB")
        for what, served, kept, opened in (("sample of 1000 rows", sample, sample_direct, sample_fresh),
                                           ("schema", schema, schema_direct, schema_fresh)):
            print(f"{what}: {served * 1e3:.1f} ms; engine kept open {kept * 1e3:.1f} ms, ratio {served / kept:.2f}; "
                  f"engine opened for it {opened * 1e3:.1f} ms, ratio {served / opened:.2f}")
        print(f"download: {size / download_time / 1e6:.0f} MB/s, cp {size / copy_time / 1e6:.0f} MB/s, "
              f"ratio {copy_time / download_time:.2f} of cp")
        print(f"server resident memory: idle {idle / 1024:.0f} MiB, peak during downloads {peak[0] / 1024:.0f} MiB, "
              f"{(peak[0] - idle) / 1024:.0f} MiB over idle")


def load_tests(loader, tests, pattern):
    """Only the benchmark: not the tests of the fixture it borrows."""
    return unittest.TestSuite([TableBench("test_bench")])


if __name__ == "__main__":
    unittest.main()
