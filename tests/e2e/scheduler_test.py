"""The scheduler end to end: the real qx-server with the stand-in supervisor beside it. A function
registered and executed over HTTP runs through the request tick (attempt, worker, locked message),
the dispatch tick (message handed over) and a stand-in worker's callbacks, and its execution ends
committed with its table written."""
import glob
import json
import os
import queue
import re
import signal
import subprocess
import sys
import threading
import time
import urllib.parse

import bundles
import handlers_test
import server_test
from handlers_test import sql
from server_test import Catalog

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")


def setUpModule():
    server_test.CATALOG = Catalog()


def rows(statement):
    return [line.split("|") for line in sql(statement).splitlines()[1:] if line]


def stored(logic_id):
    head, counter = logic_id.rsplit("-", 1)
    return f"{head}-{int(counter):010d}"


class Scheduling(handlers_test.RouteCase):
    def setUp(self):
        os.environ["SPDLOG_LEVEL"] = "debug"
        try:
            super().setUp()
        finally:
            del os.environ["SPDLOG_LEVEL"]
        self.base = f"/projects/~{self.project}/collections"

    def supervise(self, *knobs):
        """The stand-in supervisor on the server's message folder, as `scripts/run` starts it."""
        proc = subprocess.Popen([sys.executable, os.path.join(TOOLS, "supervisor.py"), "--msg",
                                 os.path.join(self.folder, "msg"), "--workspace", os.path.join(self.folder, "workspace"),
                                 "--poll", "0.05", *knobs], env=dict(os.environ), stderr=subprocess.PIPE, text=True)

        def stop():
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                proc.wait(timeout=30)
        self.addCleanup(proc.stderr.close)
        self.addCleanup(stop)
        self.supervisors = [*getattr(self, "supervisors", []), stop]
        self.supervisors_procs = [*getattr(self, "supervisors_procs", []), proc]
        return proc

    def supervise_stop_all(self):
        """Stops every supervisor started so far, waiting for each to end."""
        for stop in getattr(self, "supervisors", []):
            stop()

    def post(self, path, body):
        return self.request("POST", path, json.dumps(body).encode(), {"Content-Type": "application/json"})

    def register(self, name, code=None, **fields):
        """Registers a function whose bundle is `code`, by default one writing two rows to each of its tables."""
        code = code or bundles.two_rows(name, outputs=len(fields.get("tables") or []))
        bundle = self.data("POST", f"{self.base}/sales/function-bundle-upload", 201, body=code,
                           headers={"Content-Type": "application/octet-stream"})["id"]
        body = {"name": name, "description": "d", "bundle_id": bundle, "snippet": "def f(): pass", "decorator": "T",
                "reuse_frozen_tables": False, **fields}
        got, text = self.post(f"{self.base}/sales/functions", body)
        self.assertEqual(got, 201, text)
        return json.loads(text)["data"]

    def execute(self, function, body=None):
        got, text = self.post(f"{self.base}/sales/functions/{function}/execute", body or {})
        self.assertEqual(got, 201, text)
        return json.loads(text)["data"]

    def transactions(self, execution):
        query = urllib.parse.urlencode([("filter", f"execution_id:eq:{execution}")])
        return self.data("GET", f"/transactions?{query}", 200)["data"]

    def wait_for_transactions(self, execution, wanted, timeout=60):
        deadline = time.monotonic() + timeout
        found = []
        while time.monotonic() < deadline:
            found = self.transactions(execution)
            if found and all(t["status"] in wanted for t in found):
                return found
            time.sleep(0.2)
        self.fail(f"transactions of {execution} did not reach {wanted}: {found}\n{self.server.log()[-6000:]}")

    def test_an_executed_function_runs_through_the_queue_to_a_committed_transaction(self):
        self.supervise()
        a = self.register("a", tables=["t1"])
        b = self.register("b", tables=["t2"], dependencies=["t1"])
        plan = self.execute("a", {"name": "first"})
        execution = plan["id"]
        committed = self.wait_for_transactions(execution, {"C"})
        self.assertEqual(len(committed), 1)

        # Both runs went through one attempt each, handed over once and reported Done.
        runs = rows(f"""SELECT f.name, r.status, p.status, p.dispatched_on IS NOT NULL, w.status, w.message_status,
                               w.worker_type
                        FROM logical_function_runs r JOIN functions f ON f.id = r.function_version_id
                        JOIN physical_function_runs p ON p.execution_id = r.execution_id AND p.function_id = r.function_id
                        JOIN workers w ON w.physical_function_run_id = p.id
                        WHERE r.execution_id = '{stored(execution)}' ORDER BY f.name""")
        self.assertEqual(runs, [["a", "C", "D", "t", "D", "U", "F"], ["b", "C", "D", "t", "D", "U", "F"]])

        # Each table's new data version holds the worker's Parquet file where its message said.
        written = rows(f"""SELECT v.name, v.has_data, v.row_count FROM physical_table_data_versions v
                           WHERE v.execution_id = '{stored(execution)}' AND v.name IN ('t1', 't2') ORDER BY v.name""")
        self.assertEqual(written, [["t1", "t", "2"], ["t2", "t", "2"]])
        parquet = []
        for folder, _, files in os.walk(self.storage):
            parquet += [os.path.join(folder, f) for f in files if f.endswith(".t")]
        self.assertGreaterEqual(len(parquet), 2, parquet)
        for path in parquet:
            with open(path, "rb") as f:
                self.assertEqual(f.read(4), b"PAR1", path)

        # The queue is empty: every lock file was committed and taken.
        self.assertEqual(os.listdir(os.path.join(self.folder, "msg", "planned")), [])
        log = self.server.log()
        self.assertIn("dispatch: function_runner dispatched", log)
        self.assertNotIn("Error executing", log)
        self.assertIn(b["id"], json.dumps(plan["triggered_functions"]))
        self.assertIn(a["id"], json.dumps(plan["triggered_functions"]))

    def test_a_failing_worker_fails_its_run_and_a_replay_runs_again(self):
        proc = self.supervise("--fail")
        self.register("a", tables=["t1"])
        execution = self.execute("a", {"function_only": True})["id"]
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and rows(f"SELECT status FROM logical_function_runs "
                                                   f"WHERE execution_id = '{stored(execution)}'") != [["F"]]:
            time.sleep(0.2)
        self.assertEqual(rows(f"SELECT status FROM logical_function_runs WHERE execution_id = '{stored(execution)}'"),
                         [["F"]])
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=30)

        # A replay mints an attempt without a worker; the request tick gives it one and it runs.
        self.supervise()
        run = rows(f"SELECT id FROM logical_function_runs WHERE execution_id = '{stored(execution)}'")[0][0]
        got, text = self.post(f"/logical-function-runs/{run}/replay", {})
        self.assertEqual(got, 201, text)
        self.wait_for_transactions(execution, {"C"})
        self.assertEqual(rows(f"""SELECT p.status, count(w.id) FROM physical_function_runs p
                                  LEFT JOIN workers w ON w.physical_function_run_id = p.id
                                  WHERE p.execution_id = '{stored(execution)}' GROUP BY 1 ORDER BY 1"""),
                         [["D", "1"], ["F", "1"]])


class SupervisorOutput:
    """The stand-in supervisor's error output, read as it comes, so that a test can wait for a line."""

    def __init__(self, proc):
        self.lines = queue.Queue()
        self.seen = []

        def read():
            for line in proc.stderr:
                self.lines.put(line)
        threading.Thread(target=read, daemon=True).start()

    def wait_for(self, pattern, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            for line in self.seen:
                match = re.search(pattern, line)
                if match:
                    return match
            try:
                self.seen.append(self.lines.get(timeout=max(0.0, deadline - time.monotonic())))
            except queue.Empty:
                raise AssertionError(f"the supervisor never said {pattern!r}: {self.seen}")


class KilledWorkers(Scheduling):
    """Workers whose process ends without their last report, with the recovery loop ticking every second and
    an attempt counting as stuck after ten seconds in Dispatched: long enough for a worker on a loaded machine
    to report Running, so that only the attempts the tests leave silent are given up."""
    test_an_executed_function_runs_through_the_queue_to_a_committed_transaction = None
    test_a_failing_worker_fails_its_run_and_a_replay_runs_again = None

    def config(self, **overrides):
        return super().config(**{"check_frequency": 1, "stuck_requested_timeout": 10, **overrides})

    def watched(self, *knobs):
        return SupervisorOutput(self.supervise(*knobs))

    def attempts(self, execution):
        return rows(f"""SELECT p.status, p.started_on IS NOT NULL, p.ended_on IS NOT NULL, w.status
                        FROM physical_function_runs p JOIN workers w ON w.physical_function_run_id = p.id
                        WHERE p.execution_id = '{stored(execution)}' ORDER BY p.triggered_on, p.id""")

    def run_statuses(self, execution):
        return rows(f"SELECT status FROM logical_function_runs WHERE execution_id = '{stored(execution)}' "
                    f"ORDER BY triggered_on")

    def test_a_worker_that_ends_without_a_callback_is_given_up_and_its_run_runs_again(self):
        # This worker ends with status 0 and never calls back: its attempt stays Dispatched and nothing
        # reports it, so only the time-based sweep of the recovery loop can give it up.
        first = self.watched("--never-call-back")
        self.register("a", tables=["t1"])
        execution = self.execute("a", {"function_only": True})["id"]
        pid = first.wait_for(r"started function \S+ cast \d+ \(pid (\d+)\)").group(1)
        first.wait_for(rf"\(pid {pid}\) ended with status 0")
        self.supervise_stop_all()

        # The recovery loop gives the attempt up and reschedules its Requested run; the request tick gives
        # the run a new attempt, which a well-behaved worker runs to the end.
        self.supervise()
        self.wait_for_transactions(execution, {"C"})
        self.assertEqual(self.run_statuses(execution), [["C"]])
        attempts = self.attempts(execution)
        self.assertEqual(sorted(a[0] + a[2] for a in attempts), ["Dt", "Ft"], attempts)
        # Only its own worker reported; the silent one never reported anything.
        self.assertEqual([a[1:] for a in attempts if a[0] == "F"], [["f", "t", "RR"]], attempts)
        self.assertEqual([a[3] for a in attempts if a[0] == "D"], ["D"])
        # The second attempt wrote the table; the given-up one's version holds nothing.
        written = rows(f"""SELECT coalesce(v.has_data::text, '-') FROM physical_table_data_versions v
                           WHERE v.execution_id = '{stored(execution)}' AND v.name = 't1' ORDER BY 1""")
        self.assertEqual(written, [["-"], ["true"]])
        log = self.server.log()
        self.assertIn("stale Dispatched PFR(s) past timeout", log)
        self.assertNotIn("Error executing worker recovery", log)

    def test_a_killed_worker_is_reported_failed_and_a_recovered_transaction_commits(self):
        # Killed while Dispatched (before its Running) or after its Running: either way the supervisor
        # reports the attempt Failed for it, so the run fails at once instead of waiting for a sweep that
        # judges only Dispatched attempts.
        cases = [
            ("before_running", ("--never-call-back", "--delay", "60"), True, ["F", "f", "t", "F"]),
            ("after_running", ("--die-mid-run",), False, ["F", "t", "t", "F"]),
        ]
        for name, knobs, kill, attempt in cases:
            with self.subTest(name):
                watched = self.watched(*knobs)
                self.register(name, tables=[f"t_{name}"])
                execution = self.execute(name, {"function_only": True})["id"]
                pid = int(watched.wait_for(r"started function \S+ cast \d+ \(pid (\d+)\)").group(1))
                if kill:
                    os.kill(pid, signal.SIGKILL)
                watched.wait_for(r"reported function \S+ Failed: 200")
                self.assertEqual(self.attempts(execution), [attempt])
                self.assertEqual(self.run_statuses(execution), [["F"]])
                # Its transaction is stalled: open, with one failed run, nothing committed.
                transactions = self.transactions(execution)
                self.assertEqual([(t["status"], t["function_run_status_count"]["F"]) for t in transactions],
                                 [("L", 1)], transactions)
                # Time passes: the failed run stays failed, the sweep has nothing to give up.
                time.sleep(3)
                self.assertEqual(self.attempts(execution), [attempt])
                self.assertEqual(self.run_statuses(execution), [["F"]])
                self.supervise_stop_all()

                # Recovered by hand, the run is rescheduled and a well-behaved worker commits it.
                self.supervise()
                self.assertIsNone(self.data("POST", f"/transactions/{transactions[0]['id']}/recover", 200))
                self.wait_for_transactions(execution, {"C"})
                self.assertEqual(self.run_statuses(execution), [["C"]])
                self.assertEqual(sorted(a[0] for a in self.attempts(execution)), ["D", "F"])
                self.supervise_stop_all()
        self.assertNotIn("Error executing worker recovery", self.server.log())

    def test_a_supervisor_killed_with_its_worker_reports_it_failed_when_it_comes_back(self):
        # The machine went down mid-run: the supervisor and its worker are killed; the attempt stays Running.
        watched = self.watched("--delay", "60")
        proc = self.supervisors_procs[-1]
        self.register("a", tables=["t1"])
        execution = self.execute("a", {"function_only": True})["id"]
        pid = int(watched.wait_for(r"started function \S+ cast \d+ \(pid (\d+)\)").group(1))
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and self.attempts(execution) != [["R", "t", "f", "R"]]:
            time.sleep(0.1)
        self.assertEqual(self.attempts(execution), [["R", "t", "f", "R"]])
        proc.kill()
        proc.wait(timeout=30)
        os.kill(pid, signal.SIGKILL)

        # The supervisor started again knows the worker it lost and reports it Failed.
        again = self.watched()
        again.wait_for(r"reported function \S+ Failed: 200")
        self.assertEqual(self.attempts(execution), [["F", "t", "t", "F"]])
        self.assertEqual(self.run_statuses(execution), [["F"]])
        # Recovered, the run is rescheduled and committed.
        [transaction] = self.transactions(execution)
        self.assertIsNone(self.data("POST", f"/transactions/{transaction['id']}/recover", 200))
        self.wait_for_transactions(execution, {"C"})
        self.assertEqual(self.run_statuses(execution), [["C"]])
        self.assertEqual(sorted(a[0] for a in self.attempts(execution)), ["D", "F"])

    def restart_server(self, internal):
        """The server again on the same folder, catalog and internal address: the one in the messages."""
        self.server.kill()
        os.replace(self.server.log_path, self.server.log_path + f".{time.monotonic_ns()}")
        self.server = self.started(self.config(jwt={"secret": self.secret}), ("--internal-address", internal))

    def test_reports_that_wait_longer_than_the_writer_acquire_time_out_are_sent_again_and_their_runs_commit(self):
        entry = server_test.CATALOG.entry()
        entry["pool"]["acquire_timeout"] = 1
        self.server.kill()
        os.replace(self.server.log_path, self.server.log_path + f".{time.monotonic_ns()}")
        self.server = self.started(self.config(jwt={"secret": self.secret},
                                               database=server_test.CATALOG.database(apiserver=entry)))
        self.watched("--delay", "3")
        executions = []
        for name in ("first", "second"):
            self.register(name, tables=[f"t_{name}"])
            executions.append(self.execute(name, {"function_only": True})["id"])
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and any(self.attempts(e) != [["R", "t", "f", "R"]] for e in executions):
            time.sleep(0.1)
        self.assertEqual([self.attempts(e) for e in executions], [[["R", "t", "f", "R"]]] * 2)
        # Both executions' status locks held from outside: the first Done report holds the writer while
        # it waits for its lock, and the other waits for the writer longer than the pool lets it.
        catalog = server_test.CATALOG
        holder = subprocess.Popen(["psql", "-X", "-q", "-A", "-t", "-h", catalog.pg["host"], "-p", catalog.pg["port"], "-U",
                                   catalog.schema, "-d", catalog.pg["database"]],
                                  env=dict(os.environ, PGPASSWORD=catalog.owner_password), stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(lambda: holder.poll() is None and holder.kill())
        keys = ", ".join(f"pg_advisory_lock({0x5159}, hashtext('{stored(e)}'))" for e in executions)
        holder.stdin.write(f"SELECT 'held', {keys};\n")
        holder.stdin.flush()
        self.assertTrue(holder.stdout.readline().startswith("held"))

        def refused():
            for log in glob.glob(os.path.join(self.folder, "workspace", "**", "out_1.log"), recursive=True):
                with open(log) as f:
                    if "reported Done: 500 " in f.read():
                        return True
            return False
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not refused():
            time.sleep(0.1)
        self.assertTrue(refused())
        self.assertIn("ConnectionError::5001", self.server.log())
        holder.stdin.close()
        holder.wait(timeout=30)
        # The refused report is sent again and goes through: nothing ends Failed.
        for execution in executions:
            self.wait_for_transactions(execution, {"C"})
            self.assertEqual(self.attempts(execution), [["D", "t", "t", "D"]])
            self.assertEqual(self.run_statuses(execution), [["C"]])

    def test_reports_that_meet_a_server_that_is_down_are_sent_again_until_it_answers(self):
        internal = f"127.0.0.1:{server_test.held_port(self)}"
        self.restart_server(internal)
        workspace = os.path.join(self.folder, "workspace")
        cases = [
            # The worker's own Done, while the server is down.
            ("done", ("--delay", "3"), False, ["D", "t", "t", "D"], "C"),
            # The worker dies while the server is down: the supervisor's Failed waits for it too.
            ("failed", ("--delay", "60"), True, ["F", "t", "t", "F"], "F"),
        ]
        for name, knobs, kill_worker, attempt, run in cases:
            with self.subTest(name):
                watched = self.watched(*knobs)
                self.register(name, tables=[f"t_{name}"])
                execution = self.execute(name, {"function_only": True})["id"]
                pid = int(watched.wait_for(r"started function \S+ cast \d+ \(pid (\d+)\)").group(1))
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline and self.attempts(execution) != [["R", "t", "f", "R"]]:
                    time.sleep(0.1)
                self.assertEqual(self.attempts(execution), [["R", "t", "f", "R"]])
                self.server.kill()
                if kill_worker:
                    os.kill(pid, signal.SIGKILL)
                    watched.wait_for(r"report Failed of function \S+ not answered")
                else:
                    def not_answered():
                        for log in glob.glob(os.path.join(workspace, "**", "out_1.log"), recursive=True):
                            with open(log) as f:
                                if "reported Done: 0 " in f.read():
                                    return True
                        return False
                    deadline = time.monotonic() + 30
                    while time.monotonic() < deadline and not not_answered():
                        time.sleep(0.1)
                    self.assertTrue(not_answered())
                time.sleep(2)  # down a little longer: the report is sent again meanwhile
                self.restart_server(internal)
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline and self.attempts(execution) != [attempt]:
                    time.sleep(0.2)
                self.assertEqual(self.attempts(execution), [attempt])
                if run == "C":
                    self.wait_for_transactions(execution, {"C"})
                self.assertEqual(self.run_statuses(execution), [[run]])
                self.supervise_stop_all()
