"""What the metrics of a window cost, two builds back to back on one seeded catalog: catalogs of 100,000 and 1,000,000
finished runs (catalog_scale_bench's seed), each served in turn by the build before a change and the build after it,
alternated over a few rounds, so that both meet the same catalog, caches and machine load. Per request (a year, a quarter
and a month of weeks of every project, a year of months of the project) it prints the median milliseconds (and those of
each build's first request, made with nothing kept: it reads every closed bucket of its window and keeps it), the
temporary files the database wrote for it (the temporary blocks pg_stat_statements counts for its statements) and whether both builds
answered the same bytes. A month of weeks is a window narrow enough to be looked up run by run. For each request and size
it prints "figure metrics-<request>-<runs>-ms <ms> 1000 <ratio>" and "figure metrics-<request>-<runs>-temp-mib <MiB> 64
<ratio>" of the build measured last (QX_SERVER_BIN): a second and 64 MiB of temporary files are what a request aims at.
A build that keeps every project's closed buckets as it starts is first started on the catalog with nothing kept: the
bench prints how long its pass took (from the pass's own line) and each window's first request after it, what a user
meets on a catalog that a server has kept.

From the build folder, with absolute paths:
  QX_SERVER_BIN=$PWD/bin/qx-server QX_BENCH_BEFORE_BIN=/path/to/the/other/qx-server \\
  QX_DBMANAGER_BIN=$PWD/bin/qx_dbmanager PYTHONPATH=../tests/e2e:../bench:../tools \\
  python3 -m unittest -v metrics_window_bench
With QX_BENCH_READS=1 every run of an even number reads the version the run before it wrote (of another collection):
half the runs are then fed from another collection and half the versions are read, so that the edges between
collections are measured too (the figures' names end in "-reads"). QX_BENCH_SIZES (comma-separated run counts) chooses
the sizes, QX_BENCH_ROUNDS the rounds (3) and QX_BENCH_TIMES the requests of a build in a round (3, after one that
warms the caches). Without QX_BENCH_BEFORE_BIN only QX_SERVER_BIN is measured. Fails on nothing."""
import hashlib
import os
import re
import statistics
import time

import catalog_scale_bench as scale
import server_test
from catalog_scale_bench import Timer, list_path, machine_load, superuser_sql

SIZES = [int(s) for s in os.environ.get("QX_BENCH_SIZES", "100000,1000000").split(",") if s]
ROUNDS = int(os.environ.get("QX_BENCH_ROUNDS", "3"))
TIMES = int(os.environ.get("QX_BENCH_TIMES", "3"))
READS = os.environ.get("QX_BENCH_READS") == "1"
BUILDS = [(name, path) for name, path in (("before", os.environ.get("QX_BENCH_BEFORE_BIN")),
                                          ("after", server_test.SERVER)) if path]


def setUpModule():
    scale.setUpModule()


def tearDownModule():
    scale.tearDownModule()


def temp_bytes():
    """The temporary files the catalog's statements wrote since the last reset of pg_stat_statements, which counts
    them as each statement ends (pg_stat_database's counts reach the view seconds after a backend goes idle)."""
    return int(superuser_sql("SELECT COALESCE(sum(temp_blks_written), 0) * current_setting('block_size')::bigint "
                             "FROM pg_stat_statements WHERE dbid = (SELECT oid FROM pg_database "
                             "WHERE datname = current_database())").strip())


# Run 2k reads the version run 2k - 1 wrote, at its first input: written without the row triggers, as the seed's
# rows are.
READS_SQL = """
SET search_path TO {schema};
SET session_replication_role = replica;
INSERT INTO logical_function_run_inputs (id, project_id, collection_id, execution_id, transaction_id,
                                         logical_function_run_id, requirement_logical_table_data_version_id,
                                         requirement_input_idx, requirement_dependency_pos, requirement_version_pos)
  SELECT '2' || lpad(i::text, 24, '0') || '0', r.project_id, r.collection_id, r.execution_id, r.transaction_id, r.id,
         'dv20250601-' || lpad((i - 1)::text, 10, '0'), 0, 0, 0
  FROM generate_series(2, {n}, 2) AS i
  JOIN logical_function_runs AS r ON r.id = 'fr20250601-' || lpad(i::text, 10, '0');
RESET session_replication_role;
""" + scale.EVERY_BUCKET_CHANGED + """
ANALYZE;
"""


# The answers kept for closed buckets, forgotten.
FORGET_KEPT = "SET search_path TO {schema}; TRUNCATE metrics_bucket_rows, metrics_bucket_answers"


# The line a build that keeps the closed buckets in the background logs at the end of its first pass and of every
# pass that kept some.
KEEPER_DONE = "Metrics keeper pass done"


def has_keeper(binary):
    with open(binary, "rb") as f:
        return KEEPER_DONE.encode() in f.read()


# The figure names of the requests.
FIGURE_KEYS = {"GET /metrics of a year of weeks": "year-of-weeks",
               "GET /metrics of a quarter of weeks": "quarter-of-weeks",
               "GET /metrics of a month of weeks": "month-of-weeks",
               "GET /projects/{p}/metrics of a year of months": "project-year-of-months"}


# The scale bench's class, out of this module's namespace: unittest would run its own test too.
class MetricsWindowBench(scale.ScaleBench):
    test_bench = None

    def serve(self, binary):
        """The catalog served by the given build alone; a build that keeps the closed buckets as it starts once its
        first pass is done, so that no request measured meets it."""
        self.server.kill()
        server_test.SERVER = binary
        self.server = self.started(self.config(jwt={"secret": self.secret}))
        if has_keeper(binary):
            deadline = time.monotonic() + 1800
            while KEEPER_DONE not in self.server.log() and time.monotonic() < deadline:
                time.sleep(0.2)

    def requests(self):
        return (("GET /metrics of a year of weeks", list_path("/metrics", unit="week", span=52, **{"from": self.end_ms})),
                ("GET /metrics of a quarter of weeks",
                 list_path("/metrics", unit="week", span=13, **{"from": self.end_ms})),
                ("GET /metrics of a month of weeks", list_path("/metrics", unit="week", span=4, **{"from": self.end_ms})),
                ("GET /projects/{p}/metrics of a year of months",
                 list_path(f"/projects/~{self.project}/metrics", unit="month", span=12, **{"from": self.end_ms})))

    def measure_build(self, spans, temps, answers, name, firsts):
        timer = Timer(self.server.port, self.token)
        for label, path in self.requests():
            # The first request of a build in a round warms the caches; in the first round it is made with nothing
            # kept (whatever a request or a build before it kept is forgotten), so that it reads every closed bucket
            # of its window and keeps it: each build's first request costs what a catalog's first costs.
            if (label, name) not in firsts:
                superuser_sql(FORGET_KEPT.format(schema=server_test.CATALOG.schema))
            self.statements_reset()
            started = time.perf_counter()
            timer.get(path)
            firsts.setdefault((label, name), []).append(((time.perf_counter() - started) * 1000, temp_bytes()))
            for _ in range(TIMES):
                self.statements_reset()
                started = time.perf_counter()
                status, body = timer.get(path)
                spans.setdefault((label, name), []).append((time.perf_counter() - started) * 1000)
                temps.setdefault((label, name), []).append(temp_bytes())
                answers.setdefault(label, {})[name] = (status, hashlib.sha256(body).hexdigest())
        timer.connection.close()

    def after_the_keepers_pass(self, name, binary):
        """A build that keeps every project's closed buckets as it starts: its pass over a catalog with nothing kept
        (seconds, from the pass's own line), then the first request of each window after it."""
        if not has_keeper(binary):
            return
        superuser_sql(FORGET_KEPT.format(schema=server_test.CATALOG.schema))
        self.serve(binary)
        done = re.search(KEEPER_DONE + r" buckets=(\d+) elapsed_ms=(\d+)", self.server.log())
        if not done:
            print(f"  {name}: the keeper's pass did not end within 30 minutes", flush=True)
            return
        print(f"  {name}: the keeper's pass after a start with nothing kept: {int(done.group(2)) / 1000:.1f} s, "
              f"{int(done.group(1)):,} buckets (load {machine_load()})", flush=True)
        timer = Timer(self.server.port, self.token)
        for label, path in self.requests():
            self.statements_reset()
            started = time.perf_counter()
            timer.get(path)
            ms = (time.perf_counter() - started) * 1000
            print(f"    {label + ': its first request after it':<76} {ms:9.1f} ms {temp_bytes() / 2**20:8.1f} MiB",
                  flush=True)
        timer.connection.close()

    def test_metrics_windows(self):
        print(f"\nmachine load at the start: {machine_load()}", flush=True)
        for index, n in enumerate(SIZES):
            if index > 0:
                self.afresh()
            seconds = self.seed(n)
            if READS:
                superuser_sql(READS_SQL.format(schema=server_test.CATALOG.schema, n=n))
            print(f"\n== {n:,} finished runs{', half of them reading' if READS else ''} (seeded in {seconds:.1f} s)",
                  flush=True)
            for name, binary in BUILDS:
                self.after_the_keepers_pass(name, binary)
            spans, temps, answers, firsts = {}, {}, {}, {}
            for round_ in range(ROUNDS):
                for name, binary in BUILDS if round_ % 2 == 0 else reversed(BUILDS):
                    self.serve(binary)
                    self.measure_build(spans, temps, answers, name, firsts)
                print(f"  round {round_ + 1} done (load {machine_load()})", flush=True)
            for label, _ in self.requests():
                cells = []
                for name, _ in BUILDS:
                    ms = statistics.median(spans[(label, name)])
                    mib = max(temps[(label, name)]) / 2**20
                    cells.append(f"{name} {ms:9.1f} ms {mib:8.1f} MiB")
                same = len({answer for answer in answers[label].values()}) == 1
                print(f"  {label:<48} {'   '.join(cells)}   {'same answer' if same else 'ANSWERS DIFFER'}",
                      flush=True)
                first = [f"{name} {firsts[(label, name)][0][0]:9.1f} ms {firsts[(label, name)][0][1] / 2**20:8.1f} MiB"
                         for name, _ in BUILDS]
                print(f"  {'  its first request, nothing kept':<48} {'   '.join(first)}", flush=True)
            for label, _ in self.requests():
                ours = BUILDS[-1][0]
                key = FIGURE_KEYS[label]
                ms = statistics.median(spans[(label, ours)])
                mib = max(temps[(label, ours)]) / 2**20
                key += "-reads" if READS else ""
                print(f"figure metrics-{key}-{n}-ms {ms:.1f} 1000 {ms / 1000:.2f}")
                print(f"figure metrics-{key}-{n}-temp-mib {mib:.1f} 64 {mib / 64:.2f}", flush=True)
        print(f"machine load at the end: {machine_load()}")
