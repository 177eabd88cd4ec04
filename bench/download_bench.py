"""A table's download over plain HTTP/1.1 against nginx sending the same file (sendfile on), in the same run: the
throughput of one stream (curl writing to /dev/null) and the CPU the server spends per GB, medians of the runs, with
the machine's load before and after. QX_BASE_SERVER_BIN names another build of the server, measured in the same
runs; each run goes through the servers in turn, the first one changing from run to run.

Run from the build folder after `ctest -R postgres.start` (or with a running test cluster), with absolute paths:
  QX_SERVER_BIN=$PWD/bin/qx-server QX_DBMANAGER_BIN=$PWD/bin/qx_dbmanager QX_TEST_PG_INFO=$PWD/testing/postgres.info \\
  QX_DUCKDB_LIB=<libduckdb.so> PYTHONPATH=../tests/e2e:../bench python3 -m unittest -v download_bench
QX_BENCH_MB sets the file's size in MB (972 by default); QX_BENCH_RUNS the runs (3)."""
import json
import os
import shutil
import statistics
import subprocess
import tempfile
import time
import unittest

import server_test
import tables_test
from server_test import Catalog

MB = int(os.environ.get("QX_BENCH_MB", "972"))
RUNS = int(os.environ.get("QX_BENCH_RUNS", "3"))


def setUpModule():
    server_test.CATALOG = Catalog()


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def cpu_seconds(pids):
    """User and system CPU time of the processes so far."""
    ticks = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks += int(fields[11]) + int(fields[12])
        except FileNotFoundError:
            pass
    return ticks / os.sysconf("SC_CLK_TCK")


def children(pid):
    out = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split()
    return [int(p) for p in out]


class DownloadBench(tables_test.Tables):
    def setUp(self):
        super().setUp()
        path = self.f.data_file(self.storage, 0)
        block = os.urandom(1 << 20)  # random bytes, repeated: nothing to gain from compression
        with open(path, "wb") as f:
            for _ in range(MB):
                f.write(block)
        self.size = os.path.getsize(path)
        self.servers = {"ours": self.server}
        base = os.environ.get("QX_BASE_SERVER_BIN")
        if base:
            folder = tempfile.mkdtemp(prefix="qx-bench-base-")
            self.addCleanup(shutil.rmtree, folder, True)
            with open(os.path.join(self.folder, "config.yaml")) as f:
                config = f.read()
            saved, server_test.SERVER = server_test.SERVER, base
            try:
                with open(os.path.join(folder, "config.yaml"), "w") as f:
                    f.write(config)
                other = server_test.Server(folder, json.loads(config))
            finally:
                server_test.SERVER = saved
            self.addCleanup(other.kill)
            other.wait_ready()
            self.servers["base"] = other
        # nginx serving the same file with sendfile, as a static file server does.
        self.nginx_dir = tempfile.mkdtemp(prefix="qx-bench-nginx-")
        self.addCleanup(shutil.rmtree, self.nginx_dir, True)
        os.makedirs(os.path.join(self.nginx_dir, "logs"))
        self.nginx_port = server_test.held_port(self)  # nginx cannot say which port it was given
        with open(os.path.join(self.nginx_dir, "nginx.conf"), "w") as f:
            # The workers read the file where the test folder lies, which only its owner may enter.
            user = "user root;" if os.getuid() == 0 else ""
            f.write(f"""worker_processes 1;
{user}
daemon off;
pid {self.nginx_dir}/nginx.pid;
error_log {self.nginx_dir}/logs/error.log warn;
events {{ worker_connections 64; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  server {{ listen 127.0.0.1:{self.nginx_port}; location = /file {{ alias {path}; }} }}
}}
""")
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        self.nginx = subprocess.Popen([nginx, "-p", self.nginx_dir, "-c", os.path.join(self.nginx_dir, "nginx.conf")])
        self.addCleanup(self.nginx.wait)
        self.addCleanup(self.nginx.terminate)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-I",
                                f"http://127.0.0.1:{self.nginx_port}/file"], capture_output=True, text=True)
            if r.stdout == "200":
                break
            time.sleep(0.1)

    def download(self, url, pids, headers=()):
        """Seconds and server CPU seconds of one download to /dev/null."""
        args = ["curl", "-s", "-S", "-o", "/dev/null", "-w", "%{size_download} %{time_total}", url]
        for h in headers:
            args += ["-H", h]
        before = cpu_seconds(pids)
        out = subprocess.run(args, capture_output=True, text=True, check=True).stdout.split()
        cpu = cpu_seconds(pids) - before
        self.assertEqual(int(out[0]), self.size, url)
        return float(out[1]), cpu

    def test_bench(self):
        target = f"/api/v1{self.base}/collections/sales/tables/t1/download"
        auth = [f"Authorization: Bearer {self.token}"]
        sides = {name: (f"http://127.0.0.1:{s.port}{target}", [s.proc.pid], auth) for name, s in self.servers.items()}
        sides["nginx"] = (f"http://127.0.0.1:{self.nginx_port}/file", [self.nginx.pid] + children(self.nginx.pid), ())
        print(f"\nload before: {load()}")
        # The file comes from the page cache in every run.
        self.download(*sides["nginx"])
        figures = {name: [] for name in sides}
        for run in range(RUNS):
            names = list(sides)
            names = names[run % len(names):] + names[:run % len(names)]
            for name in names:
                figures[name].append(self.download(*sides[name]))
        gb = self.size / 1e9
        print(f"table download, {self.size / 1e6:.0f} MB, one stream, median of {RUNS} runs")
        nginx_time = statistics.median(t for t, _ in figures["nginx"])
        nginx_cpu = statistics.median(c for _, c in figures["nginx"])
        for name in sides:
            times = [t for t, _ in figures[name]]
            cpus = [c for _, c in figures[name]]
            ratios = [n / t for (n, _), t in zip(figures["nginx"], times)]
            print(f"{name:5s}: {self.size / statistics.median(times) / 1e6:6.0f} MB/s, "
                  f"server CPU {statistics.median(cpus) / gb:.2f} s/GB; "
                  f"throughput ratio to nginx {statistics.median(ratios):.2f} [{' '.join(f'{r:.2f}' for r in ratios)}]")
        print(f"nginx: {self.size / nginx_time / 1e6:.0f} MB/s, CPU {nginx_cpu / gb:.2f} s/GB")
        print(f"load after: {load()}")


def load_tests(loader, tests, pattern):
    """Only the benchmark: not the tests of the fixture it borrows."""
    return unittest.TestSuite([DownloadBench("test_bench")])


if __name__ == "__main__":
    unittest.main()
