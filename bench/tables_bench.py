"""Table data over HTTP against the table engine, nginx and cp in the same run, on a large Parquet table written the
way runs leave it (the e2e tables fixture): the first 1,000 rows as a Parquet sample, the schema, and an aggregate
sample with SQL, each as a ratio to the same work done directly with the engine's C interface with the server's
engine settings (2 threads, 512 MiB): on an engine kept open (the strictest reference) and, for the first two, on
one opened for the statement and closed after it (what a program run through the engine's command line does); the
download's throughput against nginx sending the same file with sendfile (one stream each, both fetched by curl)
and against cp, with the CPU the server spent on it; and the server's resident memory at its peak during the
download, over its idle size. The server logs at info, as a production instance runs. Prints one line per measure,
and "figure download|sample-sql <ours> <anchor> <ratio>" lines; fails on nothing.

Run from the build folder after `ctest -R postgres.start` (or with a running test cluster), with absolute paths:
  QX_SERVER_BIN=$PWD/bin/qx-server QX_DBMANAGER_BIN=$PWD/bin/qx_dbmanager QX_TEST_PG_INFO=$PWD/testing/postgres.info \\
  QX_DUCKDB_LIB=<libduckdb.so> PYTHONPATH=../tests/e2e:../bench python3 -m unittest -v tables_bench
QX_BENCH_PART=objstore runs instead the same table's sample and schema on an S3 bucket of s3rver against the
same file local (see ObjectStoreSampleBench below).
QX_BENCH_ROWS sets the table's size (20 million rows, the default: about 1 GB; 5 million: about 256 MB);
QX_BENCH_SQL_TIMES how many times the aggregate runs on each side (15 by default, the shortest counts: the
engine's time for it swings by a third from run to run on a shared machine)."""
import atexit
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

import server_test
import tables_test
from ports import HeldPort
from server_test import Catalog

ROWS = int(os.environ.get("QX_BENCH_ROWS", "20000000"))
TIMES = 3
SQL_TIMES = int(os.environ.get("QX_BENCH_SQL_TIMES", "15"))
# The server's engine settings for a sample with a query.
SAMPLE_SETTINGS = "SET threads = 2; SET memory_limit = '512MiB'"
AGGREGATE = "SELECT count(*) AS n, sum(y) AS total, max(label) AS last FROM t1"
LOG_CONFIG = "profile: bench\nprofiles:\n  bench:\n    level: info\n    directives: []\n    output: stdout\n"


def setUpModule():
    server_test.CATALOG = Catalog()


def write_parquet(path, select):
    """The rows of the query written to a Parquet file at the path by the table engine, as a run writes its tables."""
    engine = tables_test.Engine()
    try:
        engine.run(f"COPY ({select}) TO '{path}' (FORMAT parquet)")
    finally:
        engine.close()


def best(work, times_run=TIMES):
    """The shortest of a few runs, in seconds."""
    times = []
    for _ in range(times_run):
        started = time.perf_counter()
        work()
        times.append(time.perf_counter() - started)
    return min(times)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def curl_seconds(url, headers=()):
    """The time of one download with curl, its bytes thrown away."""
    args = ["curl", "-s", "-S", "-f", "-o", "/dev/null", "-w", "%{time_total}", url]
    for header in headers:
        args[1:1] = ["-H", header]
    return float(subprocess.run(args, check=True, capture_output=True, text=True).stdout)


class Nginx:
    """nginx sending one folder's files with sendfile, on a loopback port of its own."""

    def __init__(self, folder, work):
        binary = shutil.which("nginx") or "/usr/sbin/nginx"
        # nginx cannot say which port it was given: one held until it stops.
        self.held = HeldPort()
        self.port = self.held.port
        os.makedirs(os.path.join(work, "logs"))
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            # Run as root, nginx's worker would read as nobody, who may not enter the test's folders.
            f.write("user root;\n" if os.geteuid() == 0 else "")
            f.write(f"worker_processes 1; daemon off; pid {work}/nginx.pid; error_log {work}/logs/error.log warn;\n"
                    f"events {{ worker_connections 64; }}\n"
                    f"http {{ access_log off; sendfile on; tcp_nopush on; default_type application/octet-stream;\n"
                    f"  server {{ listen 127.0.0.1:{self.port}; root {folder}; }} }}\n")
        self.proc = subprocess.Popen([binary, "-p", work, "-c", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.1).close()
                return
            except OSError:
                time.sleep(0.05)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.held.close()


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class TableBench(tables_test.Tables):
    def started(self, config=None, args=()):
        log_config = os.path.join(self.folder, "log.yaml")
        with open(log_config, "w") as f:
            f.write(LOG_CONFIG)
        return super().started(config, ("--log-config", log_config, *args))

    def setUp(self):
        super().setUp()
        # The committed data of t1, replaced by a large table: random doubles and texts, and the system column.
        path = self.f.data_file(self.storage, 0)
        os.remove(path)
        write_parquet(path, f"SELECT range AS x, random() AS y, md5(range::VARCHAR) AS label, range AS \"$qx.id\" "
                            f"FROM range({ROWS})")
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

            # The aggregate: as the server runs it (its engine's settings), and on the same view the server
            # builds (nothing skipped), which says what the view's form costs.
            aggregate_target = os.path.join(out, "aggregate.csv")
            for statement in SAMPLE_SETTINGS.split(";"):
                engine.run(statement)
            on_file = AGGREGATE.replace("FROM t1", f"FROM read_parquet('{self.data_path}')")
            aggregate_sql = f"COPY (SELECT * FROM ({on_file}) LIMIT 1000) TO '{aggregate_target}' (FORMAT csv, HEADER true)"
            engine.run(f"CREATE TEMPORARY VIEW t1 AS SELECT x, y, label FROM read_parquet('{self.data_path}')")
            view_sql = f"COPY (SELECT * FROM ({AGGREGATE}) LIMIT 1000) TO '{aggregate_target}' (FORMAT csv, HEADER true)"
            query = urllib.parse.urlencode({"len": 1000, "format": "csv", "sql": AGGREGATE})
            aggregate = best(lambda: self.fetch(f"{base}/sample?{query}"), SQL_TIMES)
            aggregate_direct = best(lambda: engine.run(aggregate_sql), SQL_TIMES)
            aggregate_view = best(lambda: engine.run(view_sql), SQL_TIMES)
            engine.run("DROP VIEW t1")
            engine.run("RESET threads")
            engine.run("RESET memory_limit")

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
            # One stream each, both fetched by curl, alternating: ours and nginx's sendfile of the same file.
            nginx = Nginx(os.path.dirname(self.data_path), os.path.join(out, "nginx"))
            url = f"http://127.0.0.1:{self.server.port}/api/v1{base}/download"
            served, sent, cpu = [], [], []
            try:
                for _ in range(5):
                    before = cpu_seconds(self.server.proc.pid)
                    served.append(curl_seconds(url, [f"Authorization: Bearer {self.token}"]))
                    cpu.append((cpu_seconds(self.server.proc.pid) - before) / served[-1])
                    sent.append(curl_seconds(f"http://127.0.0.1:{nginx.port}/{os.path.basename(self.data_path)}"))
            finally:
                nginx.stop()
        finally:
            done.set()
            watcher.join()
        copy_time = best(lambda: subprocess.run(["cp", self.data_path, os.path.join(out, "copy.parquet")], check=True))
        shutil.rmtree(out, True)
        ours, theirs = size / min(served) / 1e6, size / min(sent) / 1e6

        print(f"\ntable: {ROWS} rows, {size / 1e6:.0f} MB")
        for what, served, kept, opened in (("sample of 1000 rows", sample, sample_direct, sample_fresh),
                                           ("schema", schema, schema_direct, schema_fresh)):
            print(f"{what}: {served * 1e3:.1f} ms; engine kept open {kept * 1e3:.1f} ms, ratio {served / kept:.2f}; "
                  f"engine opened for it {opened * 1e3:.1f} ms, ratio {served / opened:.2f}")
        print(f"sample with SQL ({AGGREGATE}): {aggregate * 1e3:.1f} ms; engine kept open, the same settings "
              f"{aggregate_direct * 1e3:.1f} ms, ratio {aggregate / aggregate_direct:.2f}x; the engine over the "
              f"server's view {aggregate_view * 1e3:.1f} ms")
        print(f"figure sample-sql {aggregate * 1e3:.1f} {aggregate_direct * 1e3:.1f} {aggregate / aggregate_direct:.2f}")
        print(f"download (curl, best of 5): {ours:.0f} MB/s, nginx sendfile {theirs:.0f} MB/s, ratio {ours / theirs:.2f}; "
              f"the server used {sorted(cpu)[len(cpu) // 2]:.2f} cores while it sent")
        print(f"figure download {ours:.0f} {theirs:.0f} {ours / theirs:.2f}")
        print(f"download (urllib): {size / download_time / 1e6:.0f} MB/s, cp {size / copy_time / 1e6:.0f} MB/s, "
              f"ratio {copy_time / download_time:.2f} of cp")
        print(f"server resident memory: idle {idle / 1024:.0f} MiB, peak during downloads {peak[0] / 1024:.0f} MiB, "
              f"{(peak[0] - idle) / 1024:.0f} MiB over idle")


def peak_reset(pid):
    """Starts the process's peak resident size afresh from its present size."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


# Samples whose answers would be far larger than a sample may be by default (64 MiB): one value of 1 GB, and
# 1,000 rows of 1 MB; and one that is answered, a value of 60 MB.
HUGE_SAMPLES = (("one value of 1 GB", "SELECT repeat('x', 1000000000) AS s"),
                ("1000 rows of 1 MB", "SELECT repeat('x', 1000000) AS s FROM range(1000)"),
                ("one value of 60 MB", "SELECT repeat('x', 60000000) AS s"))


class SampleMemoryBench(tables_test.Tables):
    """The server's resident memory around large samples, as CSV, one and two at once: its size before, its peak
    while they run (the kernel's high-water mark, reset before each round) and the answers. QX_SERVER_BIN set to
    another build measures that one (the figure before a change)."""

    def started(self, config=None, args=()):
        log_config = os.path.join(self.folder, "log.yaml")
        with open(log_config, "w") as f:
            f.write(LOG_CONFIG)
        return super().started(config, ("--log-config", log_config, *args))

    def answer(self, sql):
        """Status, body size and seconds of one CSV sample; the body is read and thrown away."""
        query = urllib.parse.urlencode({"format": "csv", "len": 1000, "sql": sql})
        req = urllib.request.Request(f"http://127.0.0.1:{self.server.port}/api/v1{self.base}/collections/sales/"
                                     f"tables/t1/sample?{query}", headers={"Authorization": f"Bearer {self.token}"})
        started = time.perf_counter()
        size = 0
        try:
            with urllib.request.urlopen(req, timeout=600) as r:
                status = r.status
                while chunk := r.read(1 << 20):
                    size += len(chunk)
        except urllib.error.HTTPError as e:
            status, size = e.code, len(e.read())
        return status, size, time.perf_counter() - started

    def test_sample_memory(self):
        pid = self.server.proc.pid
        # A small sample first: the engine is loaded and the caches filled.
        self.assertEqual(self.answer("SELECT x FROM t1")[0], 200)
        print()
        for what, sql in HUGE_SAMPLES:
            for at_once in (1, 2):
                time.sleep(1)
                before = rss_kib(pid)
                peak_reset(pid)
                answers = [None] * at_once
                threads = [threading.Thread(target=lambda i=i: answers.__setitem__(i, self.answer(sql)))
                           for i in range(at_once)]
                for thread in threads:
                    thread.start()
                for thread in threads:
                    thread.join()
                peak = peak_kib(pid)
                time.sleep(1)
                after = rss_kib(pid)
                told = ", ".join(f"{status} of {size} bytes in {seconds:.1f} s" for status, size, seconds in answers)
                print(f"{what}, {at_once} at once: resident {before / 1024:.0f} MiB before, peak "
                      f"{peak / 1024:.0f} MiB ({(peak - before) / 1024:.0f} over), {after / 1024:.0f} MiB after; "
                      f"answers: {told}")
                print(f"figure sample-peak-mib {what.replace(' ', '-')} {at_once} {(peak - before) / 1024:.0f}")


def object_store_bench():
    """The object-store bench, its emulators started for it unless QX_TEST_OBJSTORE_INFO names running ones."""
    if "QX_TEST_OBJSTORE_INFO" not in os.environ:
        folder = tempfile.mkdtemp(prefix="qx-bench-objstore-")
        info = os.path.join(folder, "objstore.info")
        fixture = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support", "objstore-fixture")
        subprocess.run([sys.executable, fixture, "start", info], check=True)
        atexit.register(lambda: (subprocess.run([sys.executable, fixture, "stop", info]),
                                 shutil.rmtree(folder, True)))
        os.environ["QX_TEST_OBJSTORE_INFO"] = info
    import objstore_test

    class ObjectStoreSampleBench(objstore_test.S3Storage):
        """A table of about 200 MB (QX_BENCH_OBJSTORE_ROWS rows, 4 million by default) on an S3 bucket of s3rver
        and the same file on a local mount, each behind a server of its own, in turns: the first 1,000 rows as
        a Parquet sample (the row groups of those rows fetched), the schema (the file's metadata fetched), and
        the same rows through a query (every row group fetched: what a copy of the whole object costs), and a
        sample with an aggregate over the whole table. Prints the times and their ratios to the local file's, and
        "figure objstore-sample|objstore-sample-whole-object|objstore-schema|objstore-sample-sql <s3 ms>
        <local ms> <ratio>" lines."""

        def server_in(self, name, storage):
            folder = os.path.join(self.folder, name)
            os.makedirs(folder)
            log_config = os.path.join(folder, "log.yaml")
            with open(log_config, "w") as f:
                f.write(LOG_CONFIG)
            server = server_test.Server(folder, self.config(jwt={"secret": self.secret}, storage=storage),
                                        ("--log-config", log_config))
            self.addCleanup(server.kill)
            server.wait_ready()
            return server

        def fetch(self, server, path):
            req = urllib.request.Request(f"http://127.0.0.1:{server.port}/api/v1{path}",
                                         headers={"Authorization": f"Bearer {self.token}"})
            with urllib.request.urlopen(req, timeout=600) as r:
                while r.read(1 << 20):
                    pass

        def test_objstore_sample(self):
            rows = int(os.environ.get("QX_BENCH_OBJSTORE_ROWS", "4000000"))
            name_in_store = self.table("t1")
            local = os.path.join(self.storage, name_in_store)
            os.makedirs(os.path.dirname(local))
            write_parquet(local, f"SELECT range AS x, random() AS y, md5(range::VARCHAR) AS label, range AS \"$qx.id\" "
                                 f"FROM range({rows})")
            with open(local, "rb") as f:
                objstore_test.s3_put(f"{self.prefix}/{name_in_store}", f.read())
            size = os.path.getsize(local)
            on_s3 = self.server_in("s3", {"mounts": [self.mount(self.prefix)]})
            on_disk = self.server_in("local", {"url": f"file://{self.storage}/"})
            base = f"/projects/~{self.project}/collections/sales/tables/t1"
            aggregate = urllib.parse.urlencode({"format": "csv",
                                                "sql": "SELECT count(*) AS n, sum(x) AS total FROM t1"})
            # The first 1,000 rows again, through a query: the same answer, with every row group fetched.
            through_query = urllib.parse.urlencode({"len": 1000, "format": "parquet", "sql": "SELECT * FROM t1"})
            measures = (("sample", f"{base}/sample?len=1000&format=parquet", 7),
                        ("sample-whole-object", f"{base}/sample?{through_query}", 3),
                        ("schema", f"{base}/schema", 7),
                        ("sample-sql", f"{base}/sample?{aggregate}", 3))
            print(f"\ntable: {rows} rows, {size / 1e6:.0f} MB, on s3rver and on a local mount")
            for what, path, times_run in measures:
                # In turns, so that both see the same load of the machine; the shortest counts.
                times = {"s3": [], "local": []}
                for _ in range(times_run):
                    for side, server in (("s3", on_s3), ("local", on_disk)):
                        times[side].append(best(lambda: self.fetch(server, path), 1))
                ours, local_time = min(times["s3"]), min(times["local"])
                print(f"{what}: s3rver {ours * 1e3:.1f} ms, local {local_time * 1e3:.1f} ms, "
                      f"ratio {ours / local_time:.2f}")
                print(f"figure objstore-{what} {ours * 1e3:.1f} {local_time * 1e3:.1f} {ours / local_time:.2f}")

    return ObjectStoreSampleBench("test_objstore_sample")


def load_tests(loader, tests, pattern):
    """Only the benchmarks, not the tests of the fixture they borrow: QX_BENCH_PART=sample-memory for the memory
    of samples too large to answer alone (it needs no large table), QX_BENCH_PART=objstore for a table on an
    object store against the same file local (it starts the object-store emulators unless
    QX_TEST_OBJSTORE_INFO names running ones), the table benchmark otherwise."""
    if os.environ.get("QX_BENCH_PART") == "sample-memory":
        return unittest.TestSuite([SampleMemoryBench("test_sample_memory")])
    if os.environ.get("QX_BENCH_PART") == "objstore":
        return unittest.TestSuite([object_store_bench()])
    return unittest.TestSuite([TableBench("test_bench")])


if __name__ == "__main__":
    unittest.main()
