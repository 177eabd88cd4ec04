"""A 1,000-run fan-out executed end to end through the real qx-server: one function whose table triggers 1,000
others, executed over HTTP, with workers that answer at once (Running, then Done) as soon as the dispatch tick
hands their message over. Prints the runs completed per second, and as its reference the same 1,000 runs'
callbacks sent straight to the internal API in the same run, the messages held until all were handed over:
their ratio and the share of the end-to-end time that is not callback work (the request and dispatch ticks,
the queue, the wake-ups). Also the request and dispatch tick durations (p50, p99), timed from the server's debug
events (from the wake to the dispatch tick's last step, or to the wake the request tick's commit sends). The server
logs at info, as a production instance runs, with only those two targets at debug (a handful of lines per tick;
at its built-in debug level it wrote several long lines per callback, and the reference swung with the disk), and
its pools have their default sizes and time-outs. The answering workers send a report again after a server error,
as the workers do (the count is printed). The reference runs first, and the end-to-end fan-out after it on a new
catalog and a new server: each callback's statements grow with the runs already in the catalog, so a phase that
followed the other on the same catalog was slowed by it (the reference, taken after the fan-out, came out at 0.6-1.2
of it). Prints "figure fanout-e2e <runs/s> <reference runs/s> <ratio>". During the end-to-end phase the catalog's
writer connection is sampled (WriterStates): the shares of the time it ran statements, waited inside a transaction
for the server, and sat between transactions, and the statements it waited after most; "figure
fanout-writer-running <percent> - -". Fails on nothing.
QX_SERVER_BIN=path measures another build of the server; QX_BENCH_SERVER_LOG=path keeps the server's log of the
end-to-end phase there.

With QX_BENCH_SUPERVISOR_RUNS=N, a second test runs an N-run fan-out end to end through the real stand-in
supervisor (tools/supervisor.py, one worker process per run, each writing its tables' Parquet files with the table
engine, QX_DUCKDB_LIB) and prints "figure fanout-supervisor <runs/s>".

Run from the build folder after `ctest -R postgres.start` (or with a running test cluster):
  QX_SERVER_BIN=bin/qx-server QX_DBMANAGER_BIN=bin/qx_dbmanager QX_TEST_PG_INFO=<pg info file> \\
  QX_BENCH_RUNS=1000 python3 -m unittest -v scheduler_bench
with PYTHONPATH holding tests/e2e, bench and tools. The answering workers run in this process (threads over
the message folder, as the stand-in supervisor reads it); they report no data for their tables, so the figures
hold the scheduler and the callbacks, not the writing of files."""
import collections
import concurrent.futures
import datetime
import os
import re
import statistics
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import handlers_test  # noqa: E402
import scheduler_test  # noqa: E402
import server_test  # noqa: E402
import supervisor  # noqa: E402
import worker  # noqa: E402
from scheduler_test import rows, stored  # noqa: E402
from server_test import Catalog  # noqa: E402

RUNS = int(os.environ.get("QX_BENCH_RUNS", "1000"))
SUPERVISOR_RUNS = int(os.environ.get("QX_BENCH_SUPERVISOR_RUNS", "0"))
ANSWERING_THREADS = 16
LOG_CONFIG = """profile: bench
profiles:
  bench:
    level: info
    directives: ["qx_apiserver::scheduler=debug", "qx_services::scheduler::layers::dispatch=debug"]
    output: stdout
    format: compact
"""  # compact: its lines carry their time, which times the ticks


def setUpModule():
    server_test.CATALOG = Catalog()


class Answerer:
    """Takes every committed message of the folder and answers each function message at once: Running, then Done
    with no data for each of its tables. While `holding`, the messages of any function but the root are kept for a
    later `release`."""

    def __init__(self, msg_folder):
        self.planned = os.path.join(msg_folder, "planned")
        self.taken = os.path.join(msg_folder, "taken")
        os.makedirs(self.taken, mode=0o700, exist_ok=True)
        self.pool = concurrent.futures.ThreadPoolExecutor(ANSWERING_THREADS)
        self.holding = False
        self.held = []
        self.failures = []
        self.retries = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def watch(self):
        while not self.stopping.is_set():
            for path in supervisor.committed_messages(self.planned):
                target = os.path.join(self.taken, os.path.basename(path))
                try:
                    os.replace(path, target)
                except FileNotFoundError:
                    continue
                message = supervisor.read_message(target)
                if message.get("worker") != "function" or message.get("action") != "start":
                    continue
                info = (message.get("context") or {}).get("info") or {}
                if self.holding and info.get("function") != "f0":
                    self.held.append(message)
                else:
                    self.pool.submit(self.answer, message)
            time.sleep(0.01)

    def answer(self, message):
        callback = message["callback"]
        tables = [entry["name"] for entry in (message.get("context") or {}).get("output") or []]
        start = worker.now_ms()
        for status, context in (("Running", None),
                                ("Done", {"Function": {"output": [{"NoData": {"table": t}} for t in tables]}})):
            body = {"action": "start", "start": start, "end": None if status == "Running" else worker.now_ms(),
                    "status": status, "error_message": None, "exit_status": 0, "context": context}
            # A report the server did not answer (a server error: the writer's queue outlasted its time-out)
            # is sent again, as the workers do; each such try is counted.
            tries = 0
            while True:
                code, text = worker.call(callback, body)
                tries += 1
                if supervisor.answered(code) or tries >= 10:
                    break
                self.retries += 1
                time.sleep(supervisor.back_off(tries))
            if code != 200:
                self.failures.append(f"{status}: {code} {text[:200]}")

    def release(self):
        held, self.held = self.held, []
        list(self.pool.map(self.answer, held))

    def stop(self):
        self.stopping.set()
        self.thread.join()
        self.pool.shutdown()


TICK_WAKE = re.compile(r"(Request|Dispatch) scheduler: tick \((?:notify|timer)\)")
# The end of each tick: the dispatch tick's summary (its commit left out), and for the request tick the
# wake of the dispatcher that its commit queues (its commit included): a tick is timed from its wake.
TICK_DONE = {"Request": "Dispatch scheduler: tick (notify)",
             "Dispatch": "scheduler.dispatch_tick: end"}
STAMP = re.compile(r"(\d{4}-\d\d-\d\d[T ]\d\d:\d\d:\d\d(?:\.\d+)?)")


def stamp_of(line):
    found = STAMP.search(line)
    return datetime.datetime.fromisoformat(found.group(1).replace(" ", "T")) if found else None


def tick_durations(log):
    """Milliseconds of each request and dispatch tick: from its wake event to its last step's event."""
    started, out = {}, {"Request": [], "Dispatch": []}
    for line in log.splitlines():
        for loop, text in TICK_DONE.items():
            if text in line and started.get(loop) is not None and stamp_of(line) is not None:
                out[loop].append((stamp_of(line) - started.pop(loop)).total_seconds() * 1000)
        wake = TICK_WAKE.search(line)
        if wake:
            started[wake.group(1)] = stamp_of(line)
    return out


class WriterStates:
    """What the catalog's writer connection does while the fan-out runs, sampled every 4 ms from
    pg_stat_activity by one psql session of the cluster's superuser: running a statement, waiting inside an
    open transaction for the server's next statement (the time the server spends between the statements of a
    turn: its own work, the wake-ups, the round trips), or idle between transactions. The writer is the
    server's backend that ran the most writes among the samples. A writer that runs statements most of the
    time bounds the fan-out by the database's work; its waits inside transactions are the server's."""

    QUERY = ("SELECT clock_timestamp(), pid, state, left(regexp_replace(query, '\\s+', ' ', 'g'), 60) "
             "FROM pg_stat_activity WHERE datname = current_database() AND usename <> current_user "
             "AND backend_type = 'client backend' UNION ALL SELECT clock_timestamp(), 0, '--', '';\n")

    def __init__(self):
        info = server_test.read_pg_info()
        self.psql = subprocess.Popen(["psql", "-X", "-q", "-A", "-t", "-F", "|", "-h", info["host"], "-p",
                                      info["port"], "-U", info["superuser"], "-d", info["database"]],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
        self.lines = []
        self.stopping = threading.Event()
        self.reader = threading.Thread(target=lambda: self.lines.extend(self.psql.stdout), daemon=True)
        self.reader.start()
        self.writer = threading.Thread(target=self.ask, daemon=True)
        self.writer.start()

    def ask(self):
        try:
            while not self.stopping.is_set():
                self.psql.stdin.write(self.QUERY)
                self.psql.stdin.flush()
                time.sleep(0.004)
        except (BrokenPipeError, OSError):
            pass
        finally:
            try:
                self.psql.stdin.close()
            except OSError:
                pass

    def stop(self):
        """The shares of the writer's states over the samples, and the statements after which it waited most."""
        self.stopping.set()
        self.writer.join()
        self.psql.wait(timeout=60)
        self.reader.join(timeout=60)
        self.psql.stdout.close()
        samples, current = [], []
        for line in self.lines:
            fields = line.rstrip("\n").split("|", 3)
            if len(fields) < 4:
                continue
            if fields[2] == "--":
                samples.append(current)
                current = []
            else:
                current.append(fields)
        written = ("INSERT", "UPDATE", "SAVEPOINT", "RELEASE")
        writes = collections.Counter(f[1] for sample in samples for f in sample
                                     if f[2] != "idle" and f[3].startswith(written))
        if not samples or not writes:
            return None
        writer = writes.most_common(1)[0][0]
        states, waited_after = collections.Counter(), collections.Counter()
        for sample in samples:
            mine = [f for f in sample if f[1] == writer]
            state = mine[0][2] if mine else "idle"
            kind = {"active": "running", "idle": "between"}.get(state, "waiting")
            states[kind] += 1
            if kind == "waiting":
                waited_after[mine[0][3][:40]] += 1
        share = {k: states[k] / len(samples) for k in ("running", "waiting", "between")}
        return len(samples), share, [(text, n / len(samples)) for text, n in waited_after.most_common(3)]


def percentile(values, p):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


class SchedulerBench(scheduler_test.Scheduling):
    test_an_executed_function_runs_through_the_queue_to_a_committed_transaction = None
    test_a_failing_worker_fails_its_run_and_a_replay_runs_again = None

    def setUp(self):
        handlers_test.Routes.setUp(self)
        self.base = f"/projects/~{self.project}/collections"

    def started(self, config=None, args=()):
        # The loops' wake events and the dispatch tick's last step (debug) time the ticks; only their two
        # targets log at debug, so that the server's logging does not weigh on what is measured.
        log_config = os.path.join(self.folder, "log.yaml")
        with open(log_config, "w") as f:
            f.write(LOG_CONFIG)
        # The pools at the server's defaults, not the tests' small ones (4 connections, a 5 s time-out that
        # a fan-out's queue of callbacks outlasts on a busy machine).
        for entry in (config or {}).get("database", {}).values():
            entry.pop("pool", None)
        return super().started(config, ("--log-config", log_config, *args))

    def committed_runs(self, execution):
        return int(rows(f"SELECT count(*) FROM logical_function_runs WHERE execution_id = '{stored(execution)}' "
                        f"AND status = 'C'")[0][0])

    def wait_committed(self, execution, count, timeout=600, answerer=None):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.committed_runs(execution) >= count:
                return
            if answerer is not None and answerer.failures:
                self.fail(f"{execution}: reports refused: {answerer.failures[:3]}")
            time.sleep(0.02)
        self.fail(f"{execution}: {self.committed_runs(execution)} of {count} runs committed")

    def fan_out(self):
        """The fan-out's functions registered; an answerer on the server's message folder."""
        self.register("f0", tables=["t0"])
        for i in range(1, RUNS + 1):
            self.register(f"f{i}", tables=[f"t{i}"], dependencies=["t0"])
        answerer = Answerer(os.path.join(self.folder, "msg"))
        self.addCleanup(answerer.stop)
        return answerer

    def afresh(self):
        """A new catalog and a new server: each phase starts from the same state (the callbacks' statements
        grow with the runs already in the catalog, so a phase run after another would be slowed by it). The
        phase before's catalog is dropped, so that its pages leave the database's cache: an 8,000-run catalog
        is larger than the test cluster's shared buffers, and the two together slowed every statement of the
        second phase by a tenth or more."""
        self.server.kill()
        handlers_test.sql(f"DROP SCHEMA {server_test.CATALOG.schema} CASCADE")
        server_test.CATALOG = Catalog()
        self.setUp()

    def test_bench(self):
        # The reference first: the fan-out's messages held until all are handed over, then answered as fast.
        answerer = self.fan_out()
        answerer.holding = True
        execution = self.execute("f0")["id"]
        deadline = time.monotonic() + 600
        while len(answerer.held) < RUNS and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual(len(answerer.held), RUNS)
        answerer.holding = False
        started = time.perf_counter()
        answerer.release()
        self.wait_committed(execution, RUNS + 1, answerer=answerer)
        callbacks = time.perf_counter() - started
        self.assertEqual(answerer.failures, [])
        retries = answerer.retries
        answerer.stop()

        # End to end, on a catalog and server of its own: from the execute request to the last run committed.
        self.afresh()
        answerer = self.fan_out()
        log_start = len(self.server.log())
        writer = WriterStates()
        started = time.perf_counter()
        execution = self.execute("f0")["id"]
        self.wait_committed(execution, RUNS + 1, answerer=answerer)
        end_to_end = time.perf_counter() - started
        writer_states = writer.stop()
        ticks = tick_durations(self.server.log()[log_start:])
        retries += answerer.retries
        if os.environ.get("QX_BENCH_SERVER_LOG"):
            with open(os.environ["QX_BENCH_SERVER_LOG"], "w", encoding="utf-8") as kept:
                kept.write(self.server.log()[log_start:])

        end_to_end_rate = (RUNS + 1) / end_to_end
        callback_rate = RUNS / callbacks
        print(f"\nfan-out of {RUNS} runs end to end: {end_to_end:.2f} s, {end_to_end_rate:.0f} runs/s")
        print(f"the same callbacks straight to the internal API: {callbacks:.2f} s, {callback_rate:.0f} runs/s")
        print(f"figure fanout-e2e {end_to_end_rate:.1f} {callback_rate:.1f} {end_to_end_rate / callback_rate:.2f}")
        print(f"ratio end to end / callbacks alone (per run): {callback_rate / end_to_end_rate:.2f}")
        print(f"scheduler's share of the end-to-end time: {max(0.0, 1 - (callbacks * (RUNS + 1) / RUNS) / end_to_end):.0%}")
        print(f"reports sent again after a server error: {retries}")
        for loop, values in ticks.items():
            print(f"{loop.lower()} ticks: {len(values)}, p50 {percentile(values, 50):.1f} ms, "
                  f"p99 {percentile(values, 99):.1f} ms, max {max(values, default=float('nan')):.1f} ms")
        if writer_states:
            count, share, waits = writer_states
            print(f"the writer's connection over {count} samples: running statements {share['running']:.0%}, "
                  f"waiting for the server inside a transaction {share['waiting']:.0%}, between transactions "
                  f"{share['between']:.0%}")
            print("  waiting most after: " + "; ".join(f"{text} ({part:.1%})" for text, part in waits))
            print(f"figure fanout-writer-running {share['running'] * 100:.0f} - -")


class SupervisorBench(SchedulerBench):
    test_bench = None

    @unittest.skipUnless(SUPERVISOR_RUNS, "QX_BENCH_SUPERVISOR_RUNS not set")
    def test_bench_supervisor(self):
        self.register("f0", tables=["t0"])
        for i in range(1, SUPERVISOR_RUNS + 1):
            self.register(f"f{i}", tables=[f"t{i}"], dependencies=["t0"])
        self.supervise()
        started = time.perf_counter()
        execution = self.execute("f0")["id"]
        self.wait_committed(execution, SUPERVISOR_RUNS + 1)
        rate = (SUPERVISOR_RUNS + 1) / (time.perf_counter() - started)
        print(f"\nfan-out of {SUPERVISOR_RUNS} runs through tools/supervisor.py: {rate:.1f} runs/s")
        print(f"figure fanout-supervisor {rate:.1f} - -")


if __name__ == "__main__":
    import unittest
    unittest.main()
