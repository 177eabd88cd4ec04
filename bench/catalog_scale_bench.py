"""What a request costs as the catalog grows: catalogs of 1,000, 10,000, 100,000 and 1,000,000 finished runs, seeded
by SQL in seconds (executions of a hundred functions over a year, each with its transaction, logical and physical
run, pointers, worker and table data versions, as a finished run leaves them), each served by the real qx-server.
Per size it prints the time of each request (median of a few, after one to warm the caches) and the statements
that took the most database time while they ran (from pg_stat_statements), then a table of every request per size
with its ratio to the smallest size, and a table of the aims of the catalog's growth, each per size against its
anchor measured in the same run (met or missed): the Done report of a run another run reads while the fan-out waits
against that of a run nobody reads, the reports' and wakes' reads against the smallest size, the metrics of a year of
weeks against 1 s and each metrics request's temporary files against 64 MiB, the list pages against the smallest
size, and the largest end-to-end fan-out's rate against the smallest one's.

Before the sizes, fan-outs of QX_BENCH_FANOUT_RATES runs (1,000 and 8,000 by default) run end to end, each on a
catalog of its own: their functions made as the fan-out below makes them (the catalog analysed after them, as at
rest), f0 executed over HTTP, every worker answered at once (Running, then Done without data) by threads of this
process, timed from the execute request to the last run committed.

The requests: the first page of executions (as listed and ordered by trigger time), of transactions, function runs and
workers; a page in the middle of the executions through its next cursor, and the page before it through the other; a
page of one function version's executions and that function's read, and of a table data version's executions; the
metrics of the year of runs (all projects by week, the project by month) and of its last quarter, each with its time
per run of the window and the temporary files one request made the database write (pg_stat_statements'
temp_blks_written, read before and after it); a function's execute over HTTP and its worker's reports (Running, then
Done) on one connection;
the newest data version of a table with the size's hundredth of versions, as a table's schema, sample and download look
it up (the statement's time); a seeded execution's read; an execution's read and its details for a fan-out of the
size's runs (up to QX_BENCH_FANOUT_MAX, 100,000 by default: f0 and f1 registered over HTTP, f1's registration copied by
SQL into a collection of its own, each copy a function reading t0, then f0 executed over HTTP, so that the plan, runs
and inputs are the server's; all wait on f0, which never runs); the scheduler's readiness query
on the wakes of a registration, an execute and a worker's reports while the fan-out waits (in the writer's turn, and
the read before it: of every waiting run, or after the registration of none, after the execute and the reports of the
execution's runs and the Done run's consumers alone), and those reports, and those of a run that another run reads
(with its commit's rounds and the wakes' reads after them); a hub whose Done report makes QX_BENCH_SPOKES
runs ready at once (200 by default, more than a tick takes) behind the waiting fan-out, timed until every one is
requested, with the reads of the ticks that take them; the read before the turn after a recover and
a cancel of a small execution and a replay (of the recovered execution's runs alone); and a registration in a
collection of thousands of functions (up to QX_BENCH_FUNCTIONS_MAX, 5,000 by default: copies of f1's registration, by
SQL).

It runs its own PostgreSQL cluster (the test fixture's, with pg_stat_statements loaded), so no running cluster is
needed. From the build folder, with absolute paths:
  QX_SERVER_BIN=$PWD/bin/qx-server QX_DBMANAGER_BIN=$PWD/bin/qx_dbmanager \\
  PYTHONPATH=../tests/e2e:../bench:../tools python3 -m unittest -v catalog_scale_bench
QX_BENCH_SIZES (comma-separated run counts) chooses the sizes; QX_BENCH_TIMES the repetitions of each request (5).
QX_SERVER_BIN=path (and QX_DBMANAGER_BIN) measures another build; QX_BENCH_SKIP leaves parts out (see SKIP),
QX_BENCH_KEEP leaves the cluster running with the last size's catalog; with QX_BENCH_ANSWERS=file, the pages of a set of
lists (each with filters, orders and both cursors) are appended to the file as the server answered them, so that two
builds' answers on the same seeded catalog compare byte for byte (a size's seed is the same on every run: ids and
times come from the row's number, and the project's, group's and collections' random ids are written as names).
Fails on nothing: a request the build measured refuses, or does not answer in time, shows no time."""
import contextlib
import http.client
import importlib.machinery
import importlib.util
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
os.environ.setdefault("QX_TEST_PG_INFO", "")  # replaced by the bench's own cluster below

import handlers_test  # noqa: E402
import scheduler_bench  # noqa: E402
import scheduler_test  # noqa: E402
import server_test  # noqa: E402
import supervisor  # noqa: E402
import worker  # noqa: E402
from handlers_test import ADMIN, sql  # noqa: E402
from scheduler_test import stored  # noqa: E402
from server_test import Catalog  # noqa: E402

SIZES = [int(s) for s in os.environ.get("QX_BENCH_SIZES", "1000,10000,100000,1000000").split(",") if s]
TIMES = int(os.environ.get("QX_BENCH_TIMES", "5"))
FANOUT_MAX = int(os.environ.get("QX_BENCH_FANOUT_MAX", "100000"))
FUNCTIONS_MAX = int(os.environ.get("QX_BENCH_FUNCTIONS_MAX", "5000"))
SPOKES = int(os.environ.get("QX_BENCH_SPOKES", "200"))
FANOUT_RATES = [int(s) for s in os.environ.get("QX_BENCH_FANOUT_RATES", "1000,8000").split(",") if s]
ANSWERS = os.environ.get("QX_BENCH_ANSWERS")
# Parts of the run left out, for a quicker look at one: "rates" (the end-to-end fan-outs before the sizes), "sweep"
# (every filter, like filter and order of the run listings), "after" (what follows the lists and metrics at a size).
SKIP = {s for s in os.environ.get("QX_BENCH_SKIP", "").split(",") if s}
# A folder for profiles of the server (perf record, with call graphs) while it executes and reads the fan-out.
PERF = os.environ.get("QX_BENCH_PERF")
# The listings whose rows grow with the runs: each filter, like filter and order its record offers is timed, the first
# call included, against the same at the smallest size (within 2x, or within SWEEP_FLOOR_MS).
SWEPT_LISTS = ["/executions", "/transactions", "/projects/{project}/kelvane", "/function-runs", "/workers",
               "/function-versions/{function_version_id}/executions",
               "/projects/{project}/collections/{collection}/tables/{table}/data-versions"]
SWEEP_FLOOR_MS = 50.0
# Filters with an order on a field of another table, against a catalog whose values are skewed: a plan kept for any
# value (or estimated through the row-level policy) may loop over one table for each row of the other. The first had
# taken 53 s at 1,000 runs; it has an aim of its own at the smallest size.
COMBINED = [("/function-runs", {"filter": "physical_status:eq:D", "order_by": "name"}),
            ("/function-runs", {"filter": "status:eq:C", "order_by": "started_on-"}),
            ("/transactions", {"filter": "status:eq:C", "order_by": "ended_on-"}),
            ("/executions", {"filter": "status:eq:F", "order_by": "function"}),
            ("/executions", {"filter": "trigger_type:eq:CT", "order_by": "status-"}),
            ("/workers", {"filter": "status:eq:D", "order_by": "function"})]
SKEWED = "after the fan-out: "
QUADRATIC = SKEWED + "/function-runs filter=physical_status:eq:D order_by=name"
QUADRATIC_BOUND_MS = 100.0
SWEEP_LABELS = []  # the sweep's rows, in the order they ran
# The executes and reports whose wakes' reads a row averages: those reads take 10-30 us each, and a mean of the few of
# two reports moved by half between two runs of one build.
WAKE_REPORTS = 6
FUNCTIONS = 100
LOG_CONFIG = "profile: bench\nprofiles:\n  bench:\n    level: info\n    directives: []\n    output: stdout\n"

CLUSTER = {}
UNITS = {}  # the unit of each row's figures, ms where not said
NEWEST_PLANS = "  its plans per call"
# The table reads timed, enough for a statement planned once per connection of the read pool to show it.
TABLE_READS = 20
FAN_EXECUTE = "the execute of a fan-out's function over HTTP"
FAN_READ_PER_RUN = "GET /executions/{id} of a fan-out, per run"
EXECUTE = "an execute of a function over HTTP"
EXECUTE_BESIDE_FAN = "  the same, a fan-out waiting"
METRICS_FIRST = "GET /metrics of a year of weeks, first after every bucket changed"
NEWEST = "the statement finding a table's newest data version"
DONE_UNREAD = "  a worker's Done report of a run nobody reads, meanwhile"
DONE_READ = "  a worker's Done report of a run another run reads, meanwhile"
DONE_READ_ROUNDS = "    its commit's rounds (the statements)"
DONE_READ_TURN = "    the readiness query in the writer's turn after them"
DONE_READ_SCOPED = "    the reads of their runs before the turn"
ID = re.compile(r"^[0-9a-v]{25}[048cgkos]$")
LOGIC_ID = re.compile(r"^[a-z]+\d{8}-\d{10}$")


def load_fixture():
    path = os.path.join(ROOT, "tests", "support", "pg-fixture")
    loader = importlib.machinery.SourceFileLoader("pg_fixture", path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("pg_fixture", loader))
    loader.exec_module(module)
    return module


def superuser_sql(statement, database=None, script=None):
    """A statement (or a script, on standard input) as the cluster's superuser; its output."""
    info = CLUSTER["info"]
    command = ["-c", statement] if statement is not None else []
    r = subprocess.run(["psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", info["host"], "-p",
                        info["port"], "-U", info["superuser"], "-d", database or info["database"], *command],
                       input=script, capture_output=True, text=True, timeout=3600)
    if r.returncode != 0:
        raise RuntimeError(f"psql failed: {r.stderr}")
    return r.stdout


def setUpModule():
    """A cluster of the bench's own with pg_stat_statements loaded, and the catalog module pointed at it."""
    fixture = load_fixture()
    folder = tempfile.mkdtemp(prefix="qx-scale-")
    info_path = os.path.join(folder, "postgres.info")
    fixture.start(info_path)
    CLUSTER.update(fixture=fixture, folder=folder, info_path=info_path)
    try:
        prepare_cluster(fixture, info_path)
    except BaseException:
        tearDownModule()
        raise


def prepare_cluster(fixture, info_path):
    with open(info_path) as f:
        CLUSTER["info"] = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    info = CLUSTER["info"]
    superuser_sql("ALTER SYSTEM SET shared_preload_libraries = 'pg_stat_statements'")
    user = fixture.server_user()
    data = os.path.join(info["folder"], "data")
    fixture.as_server_user(user, [f"{fixture.PG_BIN}/pg_ctl", "restart", "-D", data, "-w", "-s", "-m", "fast", "-l",
                                  os.path.join(info["folder"], "postgres.log")], stdout=subprocess.DEVNULL)
    superuser_sql("CREATE EXTENSION IF NOT EXISTS pg_stat_statements")
    # Statements' times count their planning: a plan made again on every call is part of their cost.
    superuser_sql("ALTER SYSTEM SET pg_stat_statements.track_planning = on")
    superuser_sql("SELECT pg_reload_conf()")
    server_test.PG_INFO = info_path
    server_test.CATALOG = Catalog()


def tearDownModule():
    if CLUSTER and os.environ.get("QX_BENCH_KEEP"):
        # Left running for a look at the last size's catalog (psql on the socket folder); stopped by the fixture.
        print(f"cluster kept: {CLUSTER['info_path']} ({CLUSTER['info']['host']}); schema {server_test.CATALOG.schema}")
        return
    if CLUSTER:
        CLUSTER["fixture"].stop(CLUSTER["info_path"])
        shutil.rmtree(CLUSTER["folder"], True)


def machine_load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


# After rows written without the triggers that count what changes the metrics answers kept for closed buckets (with
# the session replica role): every bucket counts a change, so that none of them is answered from what was kept before.
EVERY_BUCKET_CHANGED = """
INSERT INTO metrics_bucket_changes VALUES (-1, 0, 1)
  ON CONFLICT (grain, bucket_ms) DO UPDATE SET changes = metrics_bucket_changes.changes + 1;
"""

# The finished runs of a catalog, by SQL: n executions of the hundred functions, one an hour or so over the year
# before 2026-06-01, each with a transaction, a Committed logical run bound to its Done attempt, the attempt's
# worker, and the table data version it wrote (logical, physical, pointers). Ids and times come from the row's
# number, so that a size's catalog is the same on every run.
SEED = """
SET search_path TO {schema};
-- Without the row triggers (foreign keys, current tables) for the bulk: the current pointers are written after.
SET session_replication_role = replica;
CREATE TEMP TABLE seed AS
  SELECT i, fv.version, fv.function_id, fv.collection_id, fv.table_id, fv.table_version_id,
         timestamptz '2025-06-01 00:00:00+00' + (i::float8 * 31536000 / {n}) * interval '1 second' AS at,
         lpad(i::text, 10, '0') AS k
  FROM generate_series(1, {n}) AS i
  JOIN bench_functions AS fv ON fv.n = i % {functions};
INSERT INTO executions (id, project_id, name, collection_id, function_version_id, triggered_on, triggered_by_id,
                        function_id, trigger_type)
  SELECT 'ep20250601-' || k, '{project}', CASE WHEN i % 3 = 0 THEN 'run ' || i END, collection_id, version, at,
         '{admin}', function_id, CASE WHEN i % 4 = 0 THEN 'CT' ELSE 'M' END FROM seed;
-- Grouped by function, as the server groups them: a transaction's key is its function's version.
INSERT INTO transactions
  SELECT 'tx20250601-' || k, '{project}', collection_id, 'ep20250601-' || k, 'F', version, at, '{admin}', '{group}'
  FROM seed;
INSERT INTO logical_function_runs (id, project_id, collection_id, execution_id, transaction_id, function_id,
                                   function_version_id, trigger, triggered_on, triggered_by_id, status, group_id)
  SELECT 'fr20250601-' || k, '{project}', collection_id, 'ep20250601-' || k, 'tx20250601-' || k, function_id,
         version, 'M', at, '{admin}', 'C', '{group}' FROM seed;
INSERT INTO physical_function_runs (id, project_id, collection_id, function_version_id, execution_id, transaction_id,
                                    triggered_on, triggered_by_id, trigger, dispatched_on, started_on, ended_on,
                                    function_id, status, ended_on_hour_ms, ended_on_day_ms, ended_on_week_ms,
                                    ended_on_month_ms, metric_table_versions, metric_rows, metric_data_bytes)
  SELECT 'pfr20250601-' || k, '{project}', collection_id, version, 'ep20250601-' || k, 'tx20250601-' || k,
         at + interval '1 second', '{admin}', 'M', at + interval '1 second', at + interval '2 seconds',
         at + interval '9 seconds', function_id, 'D',
         (extract(epoch FROM date_trunc('hour', at + interval '9 seconds')) * 1000)::bigint,
         (extract(epoch FROM date_trunc('day', at + interval '9 seconds')) * 1000)::bigint,
         (extract(epoch FROM date_trunc('week', at + interval '9 seconds')) * 1000)::bigint,
         (extract(epoch FROM date_trunc('month', at + interval '9 seconds')) * 1000)::bigint, 1, 100 + i % 50, 314
  FROM seed;
INSERT INTO logical_function_run_pointers
  SELECT '0' || lpad((2 * i)::text, 24, '0') || '0', '{project}', 'fr20250601-' || k, 'P', NULL, at, '{admin}', 'IM'
  FROM seed
  UNION ALL
  SELECT '0' || lpad((2 * i + 1)::text, 24, '0') || '0', '{project}', 'fr20250601-' || k, 'B', 'pfr20250601-' || k,
         at + interval '1 second', '{admin}', 'ID' FROM seed;
INSERT INTO workers (id, project_id, collection_id, execution_id, transaction_id, function_version_id,
                     physical_function_run_id, message_status, started_on, ended_on, status, worker_type,
                     worker_enabled)
  SELECT 'wkr20250601-' || k, '{project}', collection_id, 'ep20250601-' || k, 'tx20250601-' || k, version,
         'pfr20250601-' || k, 'U', at + interval '2 seconds', at + interval '9 seconds', 'D', 'F', true FROM seed;
INSERT INTO logical_table_data_versions
  SELECT 'dv20250601-' || k, '{project}', collection_id, 'ep20250601-' || k, 'tx20250601-' || k, table_id,
         'fr20250601-' || k, 0, false, at, '{admin}', '{group}' FROM seed;
INSERT INTO physical_table_data_versions (id, project_id, collection_id, table_id, name, table_version_id,
                                          function_version_id, has_data, schema_changed, column_count, row_count,
                                          data_bytes, schema_hash, execution_id, transaction_id,
                                          physical_function_run_id, function_param_pos, triggered_on, base_path)
  SELECT 'pdv20250601-' || k, '{project}', collection_id, table_id, 't', table_version_id, version, true, false, 2,
         100 + i % 50, 314, 'h', 'ep20250601-' || k, 'tx20250601-' || k, 'pfr20250601-' || k, 0,
         at + interval '1 second', '/data' FROM seed;
INSERT INTO logical_table_data_version_pointers
  SELECT '1' || lpad((2 * i)::text, 24, '0') || '0', '{project}', 'dv20250601-' || k, 'P', NULL, at, '{admin}', 'IM'
  FROM seed
  UNION ALL
  SELECT '1' || lpad((2 * i + 1)::text, 24, '0') || '0', '{project}', 'dv20250601-' || k, 'B', 'pdv20250601-' || k,
         at + interval '1 second', '{admin}', 'ID' FROM seed;
INSERT INTO logical_function_run_pointers_current
  SELECT * FROM logical_function_run_pointers WHERE reason = 'ID';
INSERT INTO logical_table_data_version_pointers_current
  SELECT * FROM logical_table_data_version_pointers WHERE reason = 'ID';
RESET session_replication_role;
-- What the catalog keeps of its runs, which the triggers left out keep as runs end, where the build keeps it.
DO $$ BEGIN IF to_regproc('run_summaries_fill') IS NOT NULL THEN PERFORM run_summaries_fill(); END IF; END $$;
DROP TABLE bench_functions;
""" + EVERY_BUCKET_CHANGED + """
ANALYZE;
"""

# The hundred functions of the finished runs, each a version with one table, in four collections.
FUNCTIONS_SQL = """
SELECT set_config('app.bypass_rls', 'on', false);
CREATE TABLE bench_functions AS
  SELECT n, 'fv20250101-' || lpad((1000 + n)::text, 10, '0') AS version,
         '0' || lpad((5000000 + n)::text, 24, '0') || '0' AS function_id,
         '0' || lpad((6000000 + n)::text, 24, '0') || '0' AS table_id,
         '0' || lpad((7000000 + n)::text, 24, '0') || '0' AS table_version_id,
         (ARRAY['{c0}', '{c1}', '{c2}', '{c3}'])[1 + n % 4] AS collection_id
  FROM generate_series(0, {functions} - 1) AS n;
INSERT INTO functions (id, project_id, collection_id, name, description, decorator, runtime_values, function_id,
                       stage_id, stage_base_path, storage_version, bundle_id, snippet, defined_on, defined_by_id,
                       status, enabled)
  SELECT version, '{project}', collection_id, 'fn' || n, '', 'P', '{{}}', function_id,
         '0' || lpad((8000000 + n)::text, 24, '0') || '0', '/', 'V1', '0' || lpad((9000000 + n)::text, 24, '0') || '0',
         'x', timestamptz '2025-01-01 00:00:00+00', '{admin}', 'A', true
  FROM bench_functions;
INSERT INTO tables (id, project_id, collection_id, table_id, name, function_id, function_version_id,
                    function_param_pos, private, partitioned, defined_on, defined_by_id, status)
  SELECT table_version_id, '{project}', collection_id, table_id, 'out' || n, function_id, version, 0, false, false,
         timestamptz '2025-01-01 00:00:00+00', '{admin}', 'A'
  FROM bench_functions;
"""


class Timer:
    """Requests over one kept-alive connection, timed."""

    def __init__(self, port, token):
        self.port, self.token = port, token
        self.connection = http.client.HTTPConnection("127.0.0.1", port, timeout=600)

    def get(self, path):
        try:
            return self.send(path)
        except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
            # The server closed the kept-alive connection while the bench did other work: a new one.
            self.connection.close()
            self.connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
            return self.send(path)

    def send(self, path):
        self.connection.request("GET", f"/api/v1{path}", headers={"Authorization": f"Bearer {self.token}"})
        response = self.connection.getresponse()
        body = response.read()
        return response.status, body

    def timed(self, path, times=TIMES):
        """The median milliseconds of the request, after one that warms the caches; and its last answer."""
        status, body = self.get(path)
        spans = []
        for _ in range(times):
            started = time.perf_counter()
            status, body = self.get(path)
            spans.append((time.perf_counter() - started) * 1000)
        if status != 200:
            # A refusal or a time-out is a figure too (the build measured may not hold): no time.
            print(f"  GET {path}: {status} {body[:200]}", flush=True)
            return float("nan"), body
        return statistics.median(spans), body

    def timed_cold(self, path, times=2):
        """The request's milliseconds with its first call counted: the larger of the first call's time and the
        median of `times` calls after it; and its last answer (no time for a refusal)."""
        spans = []
        for _ in range(times + 1):
            started = time.perf_counter()
            status, body = self.get(path)
            spans.append((time.perf_counter() - started) * 1000)
            if status != 200:
                print(f"  GET {path}: {status} {body[:200]}", flush=True)
                return float("nan"), body
        return max(spans[0], statistics.median(spans[1:])), body


def list_capabilities():
    """Per swept listing, the words of each field of its record (filter, filter_like, order_by), as the public API
    document of the build measured says them: every filter and order a listing offers is swept."""
    tool = os.path.join(os.path.dirname(server_test.SERVER), "qx-api-documents")
    with tempfile.TemporaryDirectory(prefix="qx-scale-api-") as folder:
        subprocess.run([tool, folder, "rbac"], check=True, capture_output=True, timeout=300)
        with open(os.path.join(folder, "public.json")) as f:
            document = json.load(f)
    schemas = document["components"]["schemas"]

    def resolved(schema):
        while "$ref" in schema:
            schema = schemas[schema["$ref"].rsplit("/", 1)[1]]
        return schema

    def words(prop):
        for part in [prop, *prop.get("oneOf", [])]:
            if "description" in part:
                return [w.strip() for w in part["description"].split(",")]
        return []

    out = {}
    for route in SWEPT_LISTS:
        answer = document["paths"][f"/api/v1{route}"]["get"]["responses"]["200"]["content"]["application/json"]
        items = resolved(resolved(resolved(answer["schema"])["properties"]["data"])["properties"]["data"]["items"])
        out[route] = {name: {w for w in words(prop) if w in ("filter", "filter_like", "order_by", "pagination_by")}
                      for name, prop in items["properties"].items()}
    return out


def filter_text(value):
    """A JSON value as a filter takes it; None for one no filter names (an object or a list)."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float, str)):
        return str(value)
    return None


def report_sweep(results, sizes, known):
    """The table of the list sweep: each request per size against the larger of twice its time at the smallest size
    and SWEEP_FLOOR_MS; its verdicts, as the aims' table gives them."""
    verdicts = []
    if not SWEEP_LABELS:
        return verdicts
    print(f"\nthe run listings, every filter, like filter and order, a page of 50 with its first call (ms) "
          f"against max(2x the smallest size, {SWEEP_FLOOR_MS:g} ms)")
    print("| request | " + " | ".join(f"{n:,} runs" for n in sizes) + " | bound | met |")
    print("|---|" + "---|" * len(sizes) + "---|---|")
    for label in SWEEP_LABELS:
        base = results[sizes[0]].get(label)
        bound = max(2 * base, SWEEP_FLOOR_MS) if known(base) else None
        cells, met = [], "met"
        for n in sizes:
            ours = results[n].get(label)
            cells.append(figure(ours) if known(ours) else "-")
            if not known(ours) or bound is None:
                met = "not measured"
            elif ours > bound and met == "met":
                met = "missed"
        for n in sizes[1:]:
            ours = results[n].get(label)
            if not known(ours) or bound is None:
                verdicts.append((label, n, "not measured", None))
            else:
                verdicts.append((label, n, "met" if ours <= bound else "missed", ours / bound))
        print(f"| {label} | " + " | ".join(cells) + f" | {figure(bound) if bound else '-'} | {met} |")
    return verdicts


def figure(value):
    """A figure with the digits that tell: a statement's mean of 0.02 ms is not 0.0."""
    return f"{value:.1f}" if abs(value) >= 1 or value == 0 or value != value else f"{value:.3f}"


def list_path(route, **params):
    query = urllib.parse.urlencode([(k, v) for k, vs in params.items() for v in (vs if isinstance(vs, list) else [vs])])
    return f"{route}?{query}" if query else route


class ScaleBench(scheduler_test.Scheduling):
    test_an_executed_function_runs_through_the_queue_to_a_committed_transaction = None
    test_a_failing_worker_fails_its_run_and_a_replay_runs_again = None

    def started(self, config=None, args=()):
        log_config = os.path.join(self.folder, "log.yaml")
        with open(log_config, "w") as f:
            f.write(LOG_CONFIG)
        for entry in (config or {}).get("database", {}).values():
            entry.pop("pool", None)
        return super().started(config, ("--log-config", log_config, *args))

    def afresh(self, drop=False):
        """A new catalog and a new server for the next size; with `drop`, the catalog before is dropped, so that
        its pages leave the database's cache."""
        self.server.kill()
        if drop:
            sql(f"DROP SCHEMA {server_test.CATALOG.schema} CASCADE")
        server_test.CATALOG = Catalog()
        handlers_test.RouteCase.setUp(self)
        self.base = f"/projects/~{self.project}/collections"

    def statements_reset(self):
        superuser_sql("SELECT pg_stat_statements_reset()")

    def top_statements(self, count=8):
        """The statements of the catalog's roles that took the most time since the reset."""
        out = superuser_sql(
            "SELECT round((total_plan_time + total_exec_time)::numeric, 1), calls, "
            "round(((total_plan_time + total_exec_time) / NULLIF(calls, 0))::numeric, 2), "
            "regexp_replace(left(query, 160), '\\s+', ' ', 'g') FROM pg_stat_statements "
            f"WHERE userid <> (SELECT oid FROM pg_roles WHERE rolname = '{CLUSTER['info']['superuser']}') "
            f"ORDER BY total_plan_time + total_exec_time DESC LIMIT {count}")
        return [line.split("|", 3) for line in out.splitlines() if line]

    def seed(self, n):
        """The catalog's finished runs; seconds it took."""
        started = time.perf_counter()
        collections = [self.collection] + [handlers_test.new_id() for _ in range(3)]
        self.collections = collections
        self.cloned = 9000000000  # the last fresh value of the rows copied into this catalog
        sql("".join(f"""INSERT INTO collections (id, project_id, name, description, created_on, created_by_id,
                                                 modified_on, modified_by_id, group_id, collection_type)
                        VALUES ('{c}', '{self.project}', 'c{i}', '', now(), '{ADMIN}', now(), '{ADMIN}',
                                '{self.group}', 'F');""" for i, c in enumerate(collections[1:], 1)))
        values = dict(project=self.project, group=self.group, admin=ADMIN, functions=FUNCTIONS, n=n,
                      **{f"c{i}": c for i, c in enumerate(collections)})
        sql(FUNCTIONS_SQL.format(**values))
        superuser_sql(SEED.format(schema=server_test.CATALOG.schema, **values))
        self.table_id = "0" + str(6000000).rjust(24, "0") + "0"  # the table of function fn0, in "sales"
        self.end_ms = 1780272000000  # 2026-06-01, the end of the seeded year
        self.middle_ms = 1764417600000  # 2025-11-29 12:00, its middle
        return time.perf_counter() - started

    def owner_rows_json(self, statement):
        """The rows of a query as the catalog's owner, each a dict."""
        out = sql(f"SELECT row_to_json(r) FROM ({statement}) AS r")
        return [json.loads(line) for line in out.splitlines() if line.startswith("{")]

    def clone_rows(self, queries, own, count, columns=None, then=""):
        """`count` copies of the rows the queries select (table, SELECT of its rows), each copy with the values of
        `own` replaced by fresh ones of the same form, and the columns of `columns` set to the values given. Written
        by COPY as the cluster's superuser (COPY does not take row-level security), with the tables' triggers,
        which write the current rows, and the statements of `then` after them, all in one transaction: no reader
        (the scheduler's ticks) sees a copy before its every row is there. Fresh values are never given twice in a
        catalog: each call goes on from the last one's."""
        rows = {t: self.owner_rows_json(q) for t, q in queries}
        columns = columns or {}

        def fresh(v):
            self.cloned += 1
            if ID.match(v):
                return "0" + str(self.cloned).rjust(24, "0") + "0"
            return f"{v.rsplit('-', 1)[0]}-{self.cloned:010d}"

        mappings = [{v: fresh(v) for v in own} for _ in range(count)]
        script = [f"SET search_path TO {server_test.CATALOG.schema};", "BEGIN;"]
        for t, _ in queries:
            if not rows[t]:
                continue
            names = list(rows[t][0])
            lines = []
            for mapping in mappings:
                for row in rows[t]:
                    cells = []
                    for c in names:
                        v = columns.get(c, row[c])
                        if v is None:
                            cells.append("")
                        elif isinstance(v, bool):
                            cells.append("t" if v else "f")
                        else:
                            v = mapping.get(v, v) if isinstance(v, str) and c not in columns else v
                            text = json.dumps(v) if isinstance(v, (dict, list)) else str(v)
                            cells.append('"' + text.replace('"', '""') + '"')
                    lines.append(",".join(cells))
            script.append(f"COPY {t} ({', '.join(names)}) FROM STDIN WITH (FORMAT csv);")
            script.append("\n".join(lines) + "\n\\.")
        script += [then, "COMMIT;", "ANALYZE;"]
        superuser_sql(None, script="\n".join(script) + "\n")

    def registration_rows(self, template_name):
        """The rows of a function's registration (its version, tables, dependencies and triggers) as queries for
        clone_rows, and the values of them that are the function's own (ids, not those it shares with f0, the
        project, group, collection, user and bundle)."""
        template = self.owner_rows_json(f"SELECT * FROM functions WHERE name = '{template_name}'")[0]
        tables = ("functions", "tables", "dependencies", "triggers")
        queries = [(t, f"SELECT * FROM {t} WHERE function_id = '{template['function_id']}'") for t in tables]
        f0_id = self.owner_rows_json("SELECT function_id FROM functions WHERE name = 'f0'")[0]["function_id"]
        shared = {v for t in tables for row in self.owner_rows_json(f"SELECT * FROM {t} WHERE function_id = '{f0_id}'")
                  for v in row.values() if isinstance(v, str)}
        shared |= {self.project, self.group, self.collection, ADMIN, template["bundle_id"]}
        values = {v for _, q in queries for row in self.owner_rows_json(q) for v in row.values() if isinstance(v, str)}
        own = {v for v in values - shared if ID.match(v) or LOGIC_ID.match(v)}
        return template, queries, own

    def renamed(self, template, collection):
        """The statements that give the copies of the template's registration in the collection names of their
        own (a function's name and a table's are unique within their collection)."""
        schema = server_test.CATALOG.schema
        name = template["name"]
        tables = self.owner_rows_json(f"SELECT name FROM tables WHERE function_id = '{template['function_id']}'")
        out = []
        for relation in ("functions", "functions_current"):
            # A function's name is a word of letters and digits (its version's id has a dash): the dispatcher
            # writes it into the worker's message.
            out.append(f"UPDATE {schema}.{relation} AS f SET name = 'g' || replace(f.id, '-', '') "
                       f"WHERE f.collection_id = '{collection}' "
                       f"AND f.name = '{name}' AND f.function_id <> '{template['function_id']}';")
        for relation in ("tables", "tables_current"):
            for table in tables:
                out.append(f"UPDATE {schema}.{relation} AS t SET name = 'u' || t.id WHERE t.collection_id = "
                           f"'{collection}' AND t.name = '{table['name']}' AND t.function_id <> "
                           f"'{template['function_id']}';")
        return "\n".join(out)

    def fan_out(self, n):
        """An execution of n runs, n - 1 of them waiting on its first: f0 writes t0, which f1 reads, registered
        over HTTP; f1's registration copied n - 2 times by SQL into a collection of its own (each copy a function
        that reads t0 and writes a table of its own, as each function of a fan-out does); then f0 executed over
        HTTP, so that the execution's plan, runs, inputs and versions are the server's own. f0's run is requested
        and never runs. The execution's id."""
        self.fan_out_functions(n)
        self.statements_reset()
        started = time.perf_counter()
        with self.profiled(f"execute-{n}"):
            execution = self.executed("f0")
        self.fan_execute_ms = (time.perf_counter() - started) * 1000
        print("  top statements of the fan-out's execute:")
        for total, calls, mean, text in self.top_statements(10):
            print(f"    {total:>10} {calls:>6} {mean:>9}  {text}")
        runs = int(sql(f"SELECT count(*) FROM logical_function_runs WHERE execution_id = '{stored(execution)}'")
                   .split()[-1])
        if runs != n:
            raise AssertionError(f"the fan-out's execution has {runs} runs, not {n}")
        # The statistics of a catalog at rest, as the autovacuum leaves them sooner or later: one version read by
        # every run of the fan-out.
        superuser_sql("ANALYZE")
        return execution

    def fan_out_functions(self, n):
        """The n functions of a fan-out: f0, and f1 and its n - 2 copies reading f0's table."""
        self.register("f0", tables=["t0"])
        self.register("f1", tables=["t1"], dependencies=["t0"])
        if n > 2:
            fan = handlers_test.new_id()
            sql(f"""INSERT INTO collections (id, project_id, name, description, created_on, created_by_id,
                                             modified_on, modified_by_id, group_id, collection_type)
                    VALUES ('{fan}', '{self.project}', 'fan', '', now(), '{ADMIN}', now(), '{ADMIN}',
                            '{self.group}', 'F');""")
            template, queries, own = self.registration_rows("f1")
            self.clone_rows(queries, own, n - 2, columns={"collection_id": fan}, then=self.renamed(template, fan))

    def executed(self, function):
        """The function executed over HTTP, with a time-out of its own (the execute of a large fan-out takes
        longer than a request's usual one); the execution's id."""
        connection = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=3600)
        connection.request("POST", f"/api/v1{self.base}/sales/functions/{function}/execute", body=b"{}",
                           headers={"Authorization": f"Bearer {self.token}", "Content-Type": "application/json"})
        response = connection.getresponse()
        text = response.read().decode()
        connection.close()
        if response.status != 201:
            raise AssertionError(f"the execute of {function}: {response.status} {text[:300]}")
        return json.loads(text)["data"]["id"]

    def fan_out_rate(self, n):
        """Runs per second of an n-run fan-out end to end: its functions made as fan_out makes them, f0 executed
        over HTTP, every run's worker answering at once (Running, then Done without data) as soon as its message
        is handed over; from the execute request to the last run committed. On a catalog of no seed."""
        self.cloned = 9000000000
        self.fan_out_functions(n)
        answerer = scheduler_bench.Answerer(os.path.join(self.folder, "msg"))
        try:
            started = time.perf_counter()
            execution = self.executed("f0")
            committed = f"SELECT count(*) FROM logical_function_runs WHERE execution_id = '{stored(execution)}' " \
                        "AND status = 'C'"
            last, moved = 0, time.monotonic()
            while (done := int(sql(committed).split()[-1])) < n:
                if answerer.failures:
                    raise AssertionError(f"reports refused: {answerer.failures[:3]}")
                if done > last:
                    last, moved = done, time.monotonic()
                elif time.monotonic() - moved > 120:
                    raise AssertionError(f"{done} of the fan-out's {n} runs committed, none for two minutes")
                time.sleep(0.05)
            return n / (time.perf_counter() - started)
        finally:
            answerer.stop()

    def add_functions(self, count):
        """`count` functions more in the collection, copies of f1's registration (its version, table, dependency
        and trigger rows) under names and ids of their own."""
        template, queries, own = self.registration_rows("f1")
        self.clone_rows(queries, own, count, then=self.renamed(template, self.collection))

    def executed_worker(self, function):
        """The function executed over HTTP: the milliseconds of the execute request, and the start message of
        the worker the scheduler made for its run."""
        planned = os.path.join(self.folder, "msg", "planned")
        seen = set(supervisor.committed_messages(planned))
        started = time.perf_counter()
        self.execute(function)
        execute_ms = (time.perf_counter() - started) * 1000
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            for path in supervisor.committed_messages(planned):
                if path in seen:
                    continue
                seen.add(path)
                m = supervisor.read_message(path)
                # Its own run's, not one that another run's end made ready meanwhile.
                info = (m.get("context") or {}).get("info") or {}
                if m.get("worker") == "function" and m.get("action") == "start" and info.get("function") == function:
                    return execute_ms, m
            time.sleep(0.02)
        raise AssertionError("no worker message came")

    @staticmethod
    def worker_report(message, status, start):
        """The worker's report of the status (Running, or Done without data for its tables); its milliseconds."""
        tables = [entry["name"] for entry in (message.get("context") or {}).get("output") or []]
        context = None if status == "Running" else {"Function": {"output": [{"NoData": {"table": t}} for t in tables]}}
        body = {"action": "start", "start": start, "end": None if status == "Running" else worker.now_ms(),
                "status": status, "error_message": None, "exit_status": 0, "context": context}
        started = time.perf_counter()
        code, text = supervisor.call(message["callback"], body)
        if code != 200:
            raise AssertionError(f"{status} report: {code} {text[:300]}")
        return (time.perf_counter() - started) * 1000

    def callbacks(self, times=3, read=False):
        """A function executed over HTTP and its worker's reports (Running, then Done) sent on one connection,
        `times` times: the median milliseconds of the execute request, the Running report and the Done report.
        With `read`, another function reads the function's table, and its run waits in the execution for the
        Done report: the report's commit looks for the readers of what the run wrote, and finds one."""
        executes, running, done = [], [], []
        for i in range(times):
            self.solos = getattr(self, "solos", 0) + 1
            self.register(f"solo{self.solos}", tables=[f"s{self.solos}"])
            if read:
                self.register(f"reader{self.solos}", tables=[f"r{self.solos}"], dependencies=[f"s{self.solos}"])
            execute_ms, message = self.executed_worker(f"solo{self.solos}")
            executes.append(execute_ms)
            start = worker.now_ms()
            running.append(self.worker_report(message, "Running", start))
            done.append(self.worker_report(message, "Done", start))
        return statistics.median(executes), statistics.median(running), statistics.median(done)

    def spokes_requested(self, spokes):
        """A hub that `spokes` functions read, executed, and its worker's Done report: the milliseconds from the
        report until the scheduler has requested every spoke's run (several ticks' worth, behind the runs that
        wait)."""
        self.register("hub", tables=["hub"])
        for i in range(spokes):
            self.register(f"spoke{i}", tables=[f"spoke{i}"], dependencies=["hub"])
        _, message = self.executed_worker("hub")
        start = worker.now_ms()
        self.worker_report(message, "Running", start)
        started = time.perf_counter()
        self.worker_report(message, "Done", start)
        deadline = time.monotonic() + 600
        count = "SELECT count(*) FROM logical_function_runs AS l JOIN functions AS f ON f.id = l.function_version_id " \
                "WHERE f.name LIKE 'spoke%' AND l.status NOT IN ('S', 'RS')"
        while int(sql(count).split()[-1]) < spokes:
            if time.monotonic() > deadline:
                raise AssertionError("the spokes' runs were not requested")
            time.sleep(0.005)
        return (time.perf_counter() - started) * 1000

    def statement_mean(self, fragment, without=()):
        """The mean milliseconds and calls of the statements holding the text (and none of the texts of
        `without`), since the reset."""
        unless = "".join(f" AND query NOT LIKE '%{text}%'" for text in without)
        out = superuser_sql("SELECT COALESCE(sum(total_plan_time + total_exec_time) / NULLIF(sum(calls), 0), 0), "
                            "COALESCE(sum(calls), 0) "
                            f"FROM pg_stat_statements WHERE query LIKE '%{fragment}%'{unless}")
        mean, calls = out.strip().split("|")
        return float(mean), int(calls)

    @contextlib.contextmanager
    def profiled(self, name):
        """With QX_BENCH_PERF, the server's profile while the block runs, in PERF/<name>.data."""
        if not PERF:
            yield
            return
        os.makedirs(PERF, exist_ok=True)
        perf = subprocess.Popen(["perf", "record", "-F", "499", "-g", "-p", str(self.server.proc.pid), "-o",
                                 os.path.join(PERF, f"{name}.data")], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            yield
        finally:
            perf.send_signal(signal.SIGINT)
            perf.wait(timeout=120)

    def statement_plans(self, fragment):
        """The plans made and the calls of the statements holding the text, since the reset."""
        out = superuser_sql("SELECT COALESCE(sum(plans), 0), COALESCE(sum(calls), 0) FROM pg_stat_statements "
                            f"WHERE query LIKE '%{fragment}%'")
        plans, calls = out.strip().split("|")
        return int(plans), int(calls)

    def test_bench(self):
        print(f"\nmachine load at the start: {machine_load()}", flush=True)
        # The fan-outs end to end first, each on a catalog of its own that is dropped after it.
        rates, used = {}, False
        for runs in FANOUT_RATES if "rates" not in SKIP else []:
            if used:
                self.afresh(drop=True)
            used = True
            rates[runs] = self.fan_out_rate(runs)
            print(f"\n== a fan-out of {runs:,} runs end to end: {rates[runs]:.0f} runs/s (load {machine_load()})",
                  flush=True)
        results = {}
        for n in SIZES:
            if used:
                self.afresh(drop=bool(rates) and not results)
            used = True
            seconds = self.seed(n)
            print(f"\n== {n:,} finished runs (seeded in {seconds:.1f} s; load {machine_load()})", flush=True)
            results[n] = self.measure(n)
        self.report(results, rates)

    def write_answers(self, n, timer):
        """Every list page of a set of lists (each list with filters, orders and both cursors: three pages
        forwards, then back), as the server answered it, appended to QX_BENCH_ANSWERS with the catalog's random
        ids (project, group, collections) written as names, so that two builds' files compare byte for byte."""
        cases = {
            "/executions": [{}, {"order_by": "triggered_on-"}, {"order_by": "collection"}, {"order_by": "status-"},
                            {"filter": "status:eq:F"}, {"filter": "collection:lk:c*", "order_by": "triggered_on"},
                            {"filter": ["trigger_type:eq:CT", "name:is:not_null"]}],
            "/transactions": [{}, {"order_by": "triggered_on-"}, {"order_by": "ended_on"}, {"filter": "status:eq:C"},
                              {"filter": f"collection_id:eq:{self.collection}", "order_by": "collection-"}],
            "/function-runs": [{}, {"order_by": "triggered_on-"}, {"order_by": "started_on"},
                               {"filter": "name:lk:fn1*"}, {"filter": "physical_status:eq:D", "order_by": "name"}],
            "/workers": [{}, {"order_by": "started_on-"}, {"order_by": "function"}, {"filter": "status:eq:D"}],
            "/function-versions/fv20250101-0000001000/executions": [
                {}, {"order_by": "id-"}, {"order_by": "triggered_on-"}, {"order_by": "status"},
                {"filter": "trigger_type:eq:CT"}, {"filter": "collection:lk:c*", "order_by": "triggered_on"}],
        }
        names = {self.project: "<project>", self.group: "<group>", f"p_{self.project[:8]}": "<project name>"}
        names.update({c: f"<c{i}>" for i, c in enumerate(self.collections)})

        def normal(body):
            text = body.decode()
            for value, name in names.items():
                text = text.replace(value, name)
            return text

        with open(ANSWERS, "a") as f:
            for route, queries in cases.items():
                for query in queries:
                    params = {"len": 20, **query}
                    if "filter" in params and isinstance(params["filter"], str):
                        params["filter"] = [params["filter"]]
                    page = None
                    for direction in ("next", "previous"):
                        for _ in range(3):
                            at = dict(params)
                            if page is not None:
                                if not page.get(direction):
                                    break
                                at[direction] = page[direction]
                                at["pagination_id"] = page[f"{direction}_pagination_id"]
                            path = list_path(route, **at)
                            status, body = timer.get(path)
                            f.write(f"== {n} {normal(path.encode())}\n{status}\n{normal(body)}\n")
                            if status != 200:
                                break
                            page = json.loads(body)["data"]

    def sweep_lists(self, out, timer, prefix=""):
        """Every filter (on the value of a row half way through the listing's first page, or no value), like filter
        (on the first two thirds of that value) and order (both ways) that a run listing offers, each a page of 50
        timed with its first call; then filters with orders on fields of other tables. Each row's label starts
        with `prefix`."""
        if "capabilities" not in CLUSTER:
            CLUSTER["capabilities"] = list_capabilities()
        values = {"project": f"~{self.project}", "collection": f"~{self.collection}", "table": f"~{self.table_id}",
                  "function_version_id": "fv20250101-0000001000"}
        for template in SWEPT_LISTS:
            route = template.format(**values)
            short = template.replace("/projects/{project}/collections/{collection}/tables/{table}", "/tables/{t}")
            short = short.replace("/projects/{project}", "/projects/{p}").replace("{function_version_id}", "{v}")
            status, body = timer.get(list_path(route, len=50))
            rows = json.loads(body)["data"]["data"] if status == 200 else []
            if not rows:
                print(f"  {short}: no rows to take filter values from ({status})")
                continue
            row = rows[min(25, len(rows) - 1)]
            requests = []
            for field, words in CLUSTER["capabilities"][template].items():
                text = filter_text(row.get(field))
                if "filter" in words:
                    condition = f"{field}:is:null" if row.get(field) is None else f"{field}:eq:{text}"
                    if row.get(field) is None or text is not None:
                        requests.append((f"filter {condition.split(':', 2)[1]}", {"filter": condition}, field))
                if "filter_like" in words and text:
                    requests.append(("like", {"filter": f"{field}:lk:{text[:max(1, len(text) * 2 // 3)]}*"}, field))
                if "order_by" in words or "pagination_by" in words:
                    requests.append(("order_by", {"order_by": field}, field))
                    requests.append(("order_by", {"order_by": f"{field}-"}, f"{field}-"))
            for kind, params, field in requests:
                ms, _ = timer.timed_cold(list_path(route, len=50, **params))
                label = f"{prefix}{short} {kind} {field}"
                self.show(out, label, ms)
                if label not in SWEEP_LABELS:
                    SWEEP_LABELS.append(label)
        for route, params in COMBINED:
            ms, _ = timer.timed_cold(list_path(route, len=50, **params))
            label = f"{prefix}{route} filter={params['filter']} order_by={params['order_by']}"
            self.show(out, label, ms)
            if label not in SWEEP_LABELS:
                SWEEP_LABELS.append(label)

    def timed_post(self, register, times=3):
        """The median milliseconds of `times` calls of `register` (given its number)."""
        spans = []
        for i in range(times):
            started = time.perf_counter()
            register(i)
            spans.append((time.perf_counter() - started) * 1000)
        return statistics.median(spans)

    def per_window_run(self, ms, body):
        """The runs whose attempt ended in the window of a metrics answer, and the answer's time per run."""
        try:
            window = json.loads(body)["data"]
        except (ValueError, KeyError, TypeError):
            return ""
        runs = int(superuser_sql(f"SELECT count(*) FROM {server_test.CATALOG.schema}.physical_function_runs "
                                 f"WHERE ended_on >= to_timestamp({window['start_ms']} / 1000.0) "
                                 f"AND ended_on < to_timestamp({window['end_ms']} / 1000.0)").strip() or 0)
        return f" ({runs:,} runs, {ms * 1000 / runs:.1f} us per run)" if runs else ""

    def show(self, out, label, value, note="", unit="ms"):
        out[label] = value
        UNITS[label] = unit
        print(f"  {label:<62} {figure(value):>9} {unit}{note}", flush=True)

    def temp_bytes(self):
        """The bytes of temporary files the catalog's roles' statements wrote since the last reset."""
        out = superuser_sql(
            "SELECT COALESCE(sum(temp_blks_written), 0) * current_setting('block_size')::bigint "
            "FROM pg_stat_statements "
            f"WHERE userid <> (SELECT oid FROM pg_roles WHERE rolname = '{CLUSTER['info']['superuser']}')")
        return int(out.strip())

    def measure(self, n):
        timer = Timer(self.server.port, self.token)
        out = {}
        self.statements_reset()
        for label, path in (("GET /executions?len=50", list_path("/executions", len=50)),
                            ("GET /executions?len=50&order_by=triggered_on-",
                             list_path("/executions", len=50, order_by="triggered_on-")),
                            ("GET /transactions?len=50", list_path("/transactions", len=50)),
                            ("GET /function-runs?len=50", list_path("/function-runs", len=50)),
                            ("GET /workers?len=50", list_path("/workers", len=50))):
            ms, body = timer.timed(path)
            self.show(out, label, ms)
            if label.startswith("GET /executions?len=50&"):
                # The page after the middle one, and the page before that: a cursor deep in the list.
                middle = json.loads(timer.get(list_path("/executions", len=50, order_by="triggered_on-",
                                                        filter=f"triggered_on:le:{self.middle_ms}"))[1])["data"]
                nxt = list_path("/executions", len=50, order_by="triggered_on-", next=middle["next"],
                                pagination_id=middle["next_pagination_id"])
                ms, body = timer.timed(nxt)
                self.show(out, "  a next page in the middle of the list", ms)
                page = json.loads(body)["data"]
                prv = list_path("/executions", len=50, order_by="triggered_on-", previous=page["previous"],
                                pagination_id=page["previous_pagination_id"])
                ms, _ = timer.timed(prv)
                self.show(out, "  and the page before it", ms)
        # One function of the hundred: a page of its version's executions, and its read (which looks up the
        # version's workers).
        ms, _ = timer.timed(list_path("/function-versions/fv20250101-0000001000/executions", len=50))
        self.show(out, "GET /function-versions/{v}/executions?len=50", ms, f" ({n // FUNCTIONS:,} runs of the version)")
        # A page that is full at every size (at 1,000 runs the version has 10 executions), and one deep in the
        # list: the same rows to read and send, so what grows with the catalog shows.
        ms, body = timer.timed(list_path("/function-versions/fv20250101-0000001000/executions", len=10))
        self.show(out, "  len=10, a full page at every size", ms)
        page = json.loads(body)["data"]
        if page.get("next"):
            for _ in range(n // FUNCTIONS // 20):
                page = json.loads(timer.get(list_path("/function-versions/fv20250101-0000001000/executions", len=10,
                                                      next=page["next"],
                                                      pagination_id=page["next_pagination_id"]))[1])["data"]
            ms, _ = timer.timed(list_path("/function-versions/fv20250101-0000001000/executions", len=10,
                                          next=page["next"], pagination_id=page["next_pagination_id"]))
            self.show(out, "  len=10, the page half way through the version's executions", ms)
        ms, _ = timer.timed(f"/projects/~{self.project}/collections/~{self.collection}/functions/fn0")
        self.show(out, "GET /projects/{p}/collections/{c}/functions/{f}", ms)
        # A finished execution of the seed, read as a client reads one (its plan of one function).
        ms, _ = timer.timed("/executions/ep20250601-0000000001")
        self.show(out, "GET /executions/{id} of a finished run", ms)
        # The executions that read a table data version (none read the seed's: the page walks to its end).
        ms, _ = timer.timed(list_path("/table-data-versions/pdv20250601-0000000001/executions", len=50))
        self.show(out, "GET /table-data-versions/{v}/executions?len=50", ms)
        if "sweep" not in SKIP:
            self.sweep_lists(out, timer)
        # A year of metrics read first after a change of what every bucket was read from (a collection's row
        # removed): nothing kept holds, and the keeper has not passed since.
        sql(EVERY_BUCKET_CHANGED)
        started = time.perf_counter()
        status, body = timer.get(list_path("/metrics", unit="week", span=52, **{"from": self.end_ms}))
        ms = (time.perf_counter() - started) * 1000 if status == 200 else float("nan")
        self.show(out, METRICS_FIRST, ms, self.per_window_run(ms, body))
        # The metrics read every run that ended in the window: their cost is per run of the window.
        for label, route, unit, span in (("GET /metrics of a year of weeks", "/metrics", "week", 52),
                                         ("GET /metrics of a quarter of weeks", "/metrics", "week", 13),
                                         ("GET /projects/{p}/metrics of a year of months",
                                          f"/projects/~{self.project}/metrics", "month", 12)):
            path = list_path(route, unit=unit, span=span, **{"from": self.end_ms})
            ms, body = timer.timed(path)
            self.show(out, label, ms, self.per_window_run(ms, body))
            # The temporary files one request makes the database write: its statements' blocks, read around it.
            before = self.temp_bytes()
            timer.get(path)
            self.show(out, f"  {label}: temporary files of one request", (self.temp_bytes() - before) / 2**20,
                      unit="MiB")
        if ANSWERS:
            self.write_answers(n, timer)
        print("  top statements of the lists and metrics (total ms, calls, mean ms, statement):")
        for total, calls, mean, text in self.top_statements():
            print(f"    {total:>10} {calls:>6} {mean:>9}  {text}")

        if "after" in SKIP:
            timer.connection.close()
            return out

        # Reports of a worker on the catalog of finished runs, each on one connection.
        self.statements_reset()
        executes, running, done = self.callbacks()
        self.show(out, EXECUTE, executes)
        self.show(out, "a worker's Running report", running)
        self.show(out, "a worker's Done report", done)
        print("  top statements of the reports:")
        for total, calls, mean, text in self.top_statements(5):
            print(f"    {total:>10} {calls:>6} {mean:>9}  {text}")

        # A table of the seeded ones: its newest data version, as its schema, sample and download find it.
        self.statements_reset()
        table = f"/projects/~{self.project}/collections/~{self.collection}/tables/~{self.table_id}/schema"
        for _ in range(TABLE_READS):
            timer.get(table)
        mean, calls = self.statement_mean('lp_inner')
        self.show(out, NEWEST, mean,
                  f" (the statement, planning counted; {n // FUNCTIONS:,} versions; {calls} calls)")
        plans, calls = self.statement_plans('lp_inner')
        self.show(out, NEWEST_PLANS, plans / calls if calls else float("nan"), f" ({plans} plans, {calls} calls)",
                  unit="")

        # A fan-out's execution: its read and its details, linear in its runs.
        fan = min(n, FANOUT_MAX)
        started = time.perf_counter()
        execution = self.fan_out(fan)
        print(f"  (a fan-out of {fan:,} waiting runs made in {time.perf_counter() - started:.1f} s)")
        self.show(out, FAN_EXECUTE, self.fan_execute_ms, f" ({fan:,} runs)")
        self.statements_reset()
        with self.profiled(f"read-{fan}"):
            ms, _ = timer.timed(f"/executions/{execution}", 3)
        self.show(out, "GET /executions/{id} of a fan-out", ms, f" ({fan:,} runs, {ms * 1000 / fan:.1f} us per run)")
        self.show(out, FAN_READ_PER_RUN, ms * 1000 / fan, unit="us")
        ms, _ = timer.timed(f"/executions/{execution}/details", 3)
        self.show(out, "GET /executions/{id}/details of a fan-out", ms,
                  f" ({fan:,} runs, {ms * 1000 / fan:.1f} us per run)")
        print("  top statements of the execution's reads:")
        for total, calls, mean, text in self.top_statements(5):
            print(f"    {total:>10} {calls:>6} {mean:>9}  {text}")

        # The scheduler's readiness query on the wakes of a registration, an execute and a worker's reports,
        # the fan-out's runs waiting on its first run (which never runs): the tick holds its candidates in
        # the writer's turn, read before it on the read-only pool. After the registration the read looks at
        # no run (a change to functions makes none ready), after the execute and the reports only at the
        # execution's runs and the consumers of the run ended Done; it walks every waiting run on the
        # other wakes, and once ten lengths of its last full read have passed.
        self.statements_reset()
        executes, running, done = self.callbacks(WAKE_REPORTS)
        self.show(out, EXECUTE_BESIDE_FAN, executes, f" ({fan:,} runs waiting)")
        print("  top statements of the executes and reports, a fan-out waiting:")
        for total, calls, mean, text in self.top_statements(8):
            print(f"    {total:>10} {calls:>6} {mean:>9}  {text}")
        held = 'FOR NO KEY UPDATE OF "logical_function_runs" SKIP LOCKED'
        ordered = 'ORDER BY "logical_function_runs"."triggered_on" ASC'
        # The ready runs among some ids: each id read on its own, then put in trigger order.
        among = 'AS "ready" ORDER BY "ready"."triggered_on" ASC'
        walked_on = '"logical_function_runs"."triggered_on" >= '
        full = (held, among, walked_on)
        mean, calls = self.statement_mean(held)
        self.show(out, "the scheduler's readiness query in the writer's turn", mean,
                  f" ({fan:,} runs waiting, {calls} ticks)")
        mean, calls = self.statement_mean(ordered, without=full)
        self.show(out, "  the ready runs read before the turn, every waiting run", mean, f" ({calls} wakes)")
        mean, calls = self.statement_mean('AS "scoped" LIMIT')
        self.show(out, "  after executes and reports: their runs", mean, f" ({calls} reads)")
        mean, calls = self.statement_mean(among, without=(held,))
        self.show(out, "  after executes and reports: the ready runs among them", mean, f" ({calls} reads)")
        self.show(out, DONE_UNREAD, done)
        # The same, of a run that another run of its execution reads: the report's commit looks up the readers of
        # the versions the run wrote, among inputs whose statistics the fan-out's one version read by all skews.
        self.statements_reset()
        _, _, done = self.callbacks(WAKE_REPORTS, read=True)
        self.show(out, DONE_READ, done)
        mean, calls = self.statement_mean('"consumers" AS (')
        self.show(out, DONE_READ_ROUNDS, mean, f" ({calls} rounds)")
        mean, calls = self.statement_mean(held)
        self.show(out, DONE_READ_TURN, mean, f" ({calls} ticks)")
        mean, calls = self.statement_mean('AS "scoped" LIMIT')
        self.show(out, DONE_READ_SCOPED, mean, f" ({calls} reads)")

        # A hub's Done report makes SPOKES runs ready at once, more than a tick takes, behind the fan-out's
        # waiting runs: the reads of the ticks that take them, until the last one is requested.
        self.statements_reset()
        ms = self.spokes_requested(SPOKES)
        self.show(out, f"{SPOKES} runs made ready by one report, all requested", ms, f" ({fan:,} runs waiting before them)")
        mean, calls = self.statement_mean(ordered, without=full)
        self.show(out, "  the reads of every waiting run meanwhile", mean, f" ({calls} reads)")
        mean, calls = self.statement_mean(among, without=(held,))
        self.show(out, "  the reads of the ready runs among their ids", mean, f" ({calls} reads)")

        # A recover and a cancel of a new execution whose run was requested, and a replay of a committed run:
        # a recover can have made ready only its execution's runs, a cancel and a replay none.
        self.solos += 1
        self.register(f"solo{self.solos}", tables=[f"s{self.solos}"])
        requested = self.execute(f"solo{self.solos}")["id"]
        time.sleep(0.5)  # its run requested by a tick
        replayed = self.owner_rows_json(
            "SELECT r.id FROM logical_function_runs r JOIN functions f ON f.function_id = r.function_id "
            "WHERE f.name LIKE 'solo%' AND r.status = 'C' ORDER BY r.triggered_on DESC LIMIT 1")[0]["id"]
        self.statements_reset()
        self.data("POST", f"/executions/{requested}/recover", 200)
        time.sleep(0.3)
        self.data("POST", f"/executions/{requested}/cancel", 200)
        got, text = self.post(f"/logical-function-runs/{replayed}/replay", {})
        if got != 201:
            raise AssertionError(f"replay: {got} {text[:300]}")
        time.sleep(0.5)  # the wakes' reads
        mean, calls = self.statement_mean(ordered, without=full)
        self.show(out, "after a recover, a cancel and a replay: every waiting run", mean, f" ({calls} wakes)")
        mean, calls = self.statement_mean('AS "scoped" LIMIT')
        self.show(out, "  after them: the recovered execution's runs", mean, f" ({calls} reads)")

        # A registration in a collection of thousands of functions.
        functions = min(n, FUNCTIONS_MAX)
        self.add_functions(functions)
        self.statements_reset()
        ms = self.timed_post(lambda i: self.register(f"late{i}", tables=[f"late{i}"], dependencies=["t0"]))
        self.show(out, "a registration in a collection of many functions", ms, f" ({functions:,} functions)")
        print("  top statements of the registrations:")
        for total, calls, mean, text in self.top_statements(6):
            print(f"    {total:>10} {calls:>6} {mean:>9}  {text}")
        # The lists again on the catalog the fan-out and the rest left, analysed: one execution holds most waiting
        # runs, and the statistics say so.
        if "sweep" not in SKIP:
            superuser_sql("ANALYZE")
            self.sweep_lists(out, timer, SKEWED)
        timer.connection.close()
        return out

    def report(self, results, rates):
        sizes = list(results)
        # Every size's rows, in the order they ran: some (a page half way through a version's executions) have
        # nothing to measure at the smallest size.
        labels = list(dict.fromkeys(label for n in sizes for label in results[n]))
        width = max(len(label) for label in labels) + 2
        print(f"\n{'request':<{width}}" + "".join(f"{n:>14,}" for n in sizes) + "   ratio to the smallest")
        for label in labels:
            unit = UNITS.get(label, "ms")
            cells = "".join(f"{figure(results[n].get(label, float('nan'))):>10} {unit:<3}" for n in sizes)
            base = next((results[n][label] for n in sizes if results[n].get(label)), None)
            ratios = " ".join(f"{results[n].get(label, float('nan')) / base:.2f}" for n in sizes) if base else ""
            print(f"{label:<{width}}{cells}   {ratios}")
        self.report_aims(results, rates)
        print(f"machine load at the end: {machine_load()}")

    @staticmethod
    def report_aims(results, rates):
        """The aims of the catalog's growth, each against its anchor measured in the same run: per size, the
        figure, the anchor's, their ratio and whether the aim is met; then the aims met and missed."""
        sizes = list(results)
        lists = ["GET /executions?len=50", "GET /executions?len=50&order_by=triggered_on-",
                 "  a next page in the middle of the list", "  and the page before it", "GET /transactions?len=50",
                 "GET /function-runs?len=50", "GET /workers?len=50", "  len=10, a full page at every size",
                 "  len=10, the page half way through the version's executions",
                 "GET /table-data-versions/{v}/executions?len=50", "GET /executions/{id} of a finished run",
                 "GET /projects/{p}/collections/{c}/functions/{f}"]
        bounded = ["the scheduler's readiness query in the writer's turn", "  after executes and reports: their runs",
                   "  after executes and reports: the ready runs among them", DONE_UNREAD, DONE_READ,
                   DONE_READ_ROUNDS, DONE_READ_TURN, DONE_READ_SCOPED, "  the reads of the ready runs among their ids",
                   "  after them: the recovered execution's runs"]
        # The reads of every waiting run (after the wakes that may have made any of them ready) grow with them.
        walks = ["  the ready runs read before the turn, every waiting run",
                 f"{SPOKES} runs made ready by one report, all requested", "  the reads of every waiting run meanwhile",
                 "after a recover, a cancel and a replay: every waiting run"]
        metrics = ["GET /metrics of a year of weeks", "GET /metrics of a quarter of weeks",
                   "GET /projects/{p}/metrics of a year of months"]

        def known(value):
            return value is not None and value == value  # NaN: the request was refused or timed out

        def smallest(label):
            """The smallest size that measured the row."""
            return next((n for n in sizes if known(results[n].get(label)) and results[n][label]), sizes[0])

        def against_smallest(label):
            return lambda n: (results[n].get(label), results[smallest(label)].get(label))

        # (measure, anchor, the figure and the anchor's at a size, the aim's sign and bound of their ratio[, the
        # aim as it reads])
        aims = [(DONE_READ.strip(), "the Done report of a run nobody reads, same size",
                 lambda n: (results[n].get(DONE_READ), results[n].get(DONE_UNREAD)), "<=", 2.0)]
        aims += [(label.strip(), f"the same at {smallest(label):,} runs", against_smallest(label), "<=", 2.0)
                 for label in bounded]
        aims += [(label.strip(), f"the same at {smallest(label):,} runs (it reads every waiting run)",
                  against_smallest(label), None, None) for label in walks]
        aims.append((metrics[0], "1 s", lambda n: (results[n].get(metrics[0]), 1000.0), "<=", 1.0,
                     "<= 1 s at 1,000,000 runs"))
        aims += [(f"{label}: temporary files of one request", "64 MiB",
                  lambda n, label=label: (results[n].get(f"  {label}: temporary files of one request"), 64.0),
                  "<=", 1.0, "<= 64 MiB") for label in metrics]
        aims += [(label.strip(), f"the same at {smallest(label):,} runs", against_smallest(label), "<=", 2.0)
                 for label in lists]
        aims.append((METRICS_FIRST, "1 s", lambda n: (results[n].get(METRICS_FIRST), 1000.0), "<=", 1.0, "<= 1 s"))
        aims.append((FAN_EXECUTE, "10 s", lambda n: (results[n].get(FAN_EXECUTE), 10000.0), "<=", 1.0, "<= 10 s"))
        aims.append((FAN_READ_PER_RUN, f"the same at {smallest(FAN_READ_PER_RUN):,} runs",
                     against_smallest(FAN_READ_PER_RUN), "<=", 2.0))
        aims.append((EXECUTE_BESIDE_FAN.strip(), "the same with no fan-out, same size",
                     lambda n: (results[n].get(EXECUTE_BESIDE_FAN), results[n].get(EXECUTE)), "<=", 2.0))
        aims.append((NEWEST_PLANS.strip(), "1 plan a call", lambda n: (results[n].get(NEWEST_PLANS), 1.0), "<=", 0.25,
                     "<= 0.25 (planned once per connection)"))
        aims.append((QUADRATIC, "100 ms", lambda n: (results[n].get(QUADRATIC), QUADRATIC_BOUND_MS), "<=", 1.0,
                     "<= 100 ms"))

        def unit_of(label):
            return next((u for k, u in UNITS.items() if k.strip() == label), "ms")

        print("\naims of the growth, per size: the figure / its anchor = their ratio, and whether the aim is met")
        print("| measure | anchor | " + " | ".join(f"{n:,} runs" for n in sizes) + " | aim |")
        print("|---|---|" + "---|" * len(sizes) + "---|")
        verdicts = []
        for label, anchor, figures, sign, bound, *reads in aims:
            unit, cells = unit_of(label), []
            for n in sizes:
                ours, theirs = figures(n)
                # A statement's mean of 0 ms is one that never ran; temporary files of 0 bytes are a figure.
                if not known(ours) or not known(theirs) or not theirs or (not ours and unit == "ms"):
                    cells.append("-")
                    if sign:
                        verdicts.append((label, n, "not measured", None))
                    continue
                ratio = ours / theirs
                met = ""
                if sign:
                    met = "met" if (ratio <= bound if sign == "<=" else ratio >= bound) else "missed"
                    verdicts.append((label, n, met, ratio))
                cells.append(f"{figure(ours)} / {figure(theirs)} {unit} = {ratio:.2f} {met}".rstrip())
            aim = reads[0] if reads else f"{sign} {bound:g}x" if sign else "-"
            print(f"| {label} | {anchor} | " + " | ".join(cells) + f" | {aim} |")
        if len(rates) >= 2:
            (small, small_rate), (large, large_rate) = min(rates.items()), max(rates.items())
            ratio = large_rate / small_rate
            met = "met" if ratio >= 0.9 else "missed"
            verdicts.append((f"a fan-out of {large:,} runs end to end", None, met, ratio))
            print(f"| a fan-out of {large:,} runs end to end, on an analysed catalog of its own (once, before the "
                  f"sizes) | the same of {small:,} runs | {large_rate:.0f} / {small_rate:.0f} runs/s = {ratio:.2f} {met} |"
                  + " |" * (len(sizes) - 1) + " >= 0.9x |")
        verdicts += report_sweep(results, sizes, known)
        for state in ("met", "missed", "not measured"):
            chosen = [v for v in verdicts if v[2] == state]
            print(f"aims {state}: {len(chosen)} of {len(verdicts)}")
            if state != "met":
                for label, n, _, ratio in chosen:
                    print(f"  {label}" + (f" at {n:,} runs" if n else "") + (f": {ratio:.2f}" if ratio else ""))
