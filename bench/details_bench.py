"""An execution's details, builds alternated on one catalog: the finished runs of catalog_scale_bench (100,000 by
default, QX_BENCH_SIZES' first) and a fan-out of QX_BENCH_FANOUT_MAX runs (100,000), seeded once; after one round of
every build that is not counted (the first reads of the seeded rows set their hint bits), round after round
(QX_BENCH_ROUNDS, 4) each build in turn serves GET /executions/{id} and GET /executions/{id}/details of the fan-out
and the details of an execution of the finished runs (median of QX_BENCH_TIMES, 5, after one to warm the caches).
Each build's turn starts from the catalog its own upgrade gives: the indexes named in QX_BENCH_NEW_INDEXES
(comma-separated, those a newer build adds) are dropped, then the build's qx_dbmanager upgrades the catalog, so a
build that knows them creates them again. Every answer of a build is written to <QX_BENCH_ANSWERS>.<build> (default
/tmp/details_answers), so that the builds' answers compare byte for byte (cmp). It prints per build and request the
median of its rounds, the ratio to the first build, the load, and the top statements of the last round. With
QX_BENCH_HOLD=seconds the cluster stays up that long at the end, for a look by hand.

QX_BENCH_BUILDS lists the builds, `name=folder` comma-separated (each folder holds qx-server and qx_dbmanager).
From the build folder, with absolute paths:
  QX_SERVER_BIN=$PWD/bin/qx-server QX_DBMANAGER_BIN=$PWD/bin/qx_dbmanager \\
  QX_BENCH_BUILDS=base=/tmp/base,new=$PWD/bin QX_BENCH_NEW_INDEXES=some___idx \\
  PYTHONPATH=../tests/e2e:../bench:../tools python3 -m unittest -v details_bench"""
import os
import statistics
import subprocess
import time

import catalog_scale_bench
import server_test
from catalog_scale_bench import Timer, machine_load, superuser_sql, setUpModule, tearDownModule  # noqa: F401

BUILDS = [tuple(b.split("=", 1)) for b in os.environ.get("QX_BENCH_BUILDS", "").split(",") if b]
ROUNDS = int(os.environ.get("QX_BENCH_ROUNDS", "4"))
NEW_INDEXES = [i for i in os.environ.get("QX_BENCH_NEW_INDEXES", "").split(",") if i]
ANSWERS = os.environ.get("QX_BENCH_ANSWERS") or "/tmp/details_answers"
HOLD = int(os.environ.get("QX_BENCH_HOLD", "0"))


class DetailsBench(catalog_scale_bench.ScaleBench):
    def upgrade_with(self, folder):
        """The catalog as the build's own upgrade leaves it, from one without the newer build's indexes."""
        catalog = server_test.CATALOG
        schema = catalog.schema
        for index in NEW_INDEXES:
            superuser_sql(f"DROP INDEX IF EXISTS {schema}.{index}")
        env = dict(os.environ, QX_DB_OWNER_PASSWORD=catalog.owner_password)
        r = subprocess.run([os.path.join(folder, "qx_dbmanager"), "db", "upgrade", "--host", catalog.pg["host"],
                            "--port", catalog.pg["port"], "--dbname", catalog.pg["database"], "--schema", schema,
                            "--app-role", catalog.app_role], env=env, capture_output=True, text=True, timeout=600)
        if r.returncode != 0:
            raise RuntimeError(f"upgrade failed: {r.stdout}{r.stderr}")
        superuser_sql(f"ANALYZE {schema}.logical_function_runs")
        return superuser_sql(f"SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes "
                             f"WHERE schemaname = '{schema}' AND indexname = ANY('{{{','.join(NEW_INDEXES)}}}')")

    def serve_with(self, folder):
        self.server.kill()
        server_test.SERVER = os.path.join(folder, "qx-server")
        self.server = self.started(self.config(jwt={"secret": self.secret}))
        # The server's first tick reads the waiting runs of the fan-out: the requests are timed after it.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and superuser_sql(
                "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND pid <> pg_backend_pid() "
                f"AND usename = '{server_test.CATALOG.schema}'").strip() != "0":
            time.sleep(0.2)
        return Timer(self.server.port, self.token)

    def test_bench(self):
        n = catalog_scale_bench.SIZES[0]
        fan = min(n, catalog_scale_bench.FANOUT_MAX)
        print(f"\nmachine load at the start: {machine_load()}", flush=True)
        print(f"  (seeded {n:,} finished runs in {self.seed(n):.1f} s)", flush=True)
        fan_out = self.fan_out(fan)
        finished = "ep20250601-" + str(n // 2).rjust(10, "0")
        requests = [(f"GET /executions/{{id}}/details of a fan-out of {fan:,}", f"/executions/{fan_out}/details"),
                    (f"GET /executions/{{id}} of a fan-out of {fan:,}", f"/executions/{fan_out}"),
                    ("GET /executions/{id}/details of a finished run", f"/executions/{finished}/details")]
        figures = {(b, label): [] for b, _ in BUILDS for label, _ in requests}
        for name, _ in BUILDS:
            open(f"{ANSWERS}.{name}", "w").close()
        # One round unrecorded first: the first reads of the seeded rows set their hint bits.
        for name, folder in BUILDS:
            self.upgrade_with(folder)
            timer = self.serve_with(folder)
            for _, path in requests:
                timer.get(path)
            timer.connection.close()
        for round_ in range(ROUNDS):
            for name, folder in BUILDS:
                indexes = self.upgrade_with(folder).strip()
                timer = self.serve_with(folder)
                self.statements_reset()
                with open(f"{ANSWERS}.{name}", "a") as f:
                    for label, path in requests:
                        ms, body = timer.timed(path)
                        figures[(name, label)].append(ms)
                        f.write(f"== {label}\n")
                        f.write(body.decode() + "\n")
                timer.connection.close()
                print(f"  round {round_ + 1} {name:<6} (indexes: {indexes or '-'}; load {machine_load()}): " +
                      ", ".join(f"{figures[(name, label)][-1]:.1f}" for label, _ in requests) + " ms", flush=True)
                if round_ == ROUNDS - 1:
                    for total, calls, mean, text in self.top_statements(4):
                        print(f"      {total:>10} {calls:>6} {mean:>9}  {text}")
        first = BUILDS[0][0]
        print(f"\n{'request':<58}" + "".join(f"{b:>12}" for b, _ in BUILDS) + "   ratio to " + first)
        for label, _ in requests:
            medians = [statistics.median(figures[(b, label)]) for b, _ in BUILDS]
            print(f"{label:<58}" + "".join(f"{m:>9.1f} ms" for m in medians) + "   " +
                  " ".join(f"{m / medians[0]:.2f}" for m in medians[1:]) +
                  f"   ({medians[-1] * 1000 / fan:.2f} us per run)" * ("fan-out" in label))
        print(f"machine load at the end: {machine_load()}")
        if HOLD:
            # The cluster stays up a while for a look by hand (psql as its superuser, the catalog's schema).
            info = catalog_scale_bench.CLUSTER["info"]
            print(f"holding {HOLD} s: psql -h {info['host']} -p {info['port']} -U {info['superuser']} "
                  f"-d {info['database']} (schema {server_test.CATALOG.schema}, app role "
                  f"{server_test.CATALOG.app_role}, fan-out {fan_out}, server port {self.server.port})", flush=True)
            time.sleep(HOLD)
